# Real proxy servers (dante, microsocks, tinyproxy, stunnel) on loopback for tests:
#   include(${PROJECT_SOURCE_DIR}/cmake/peers.cmake)
#   vantor_peers_fixture(<test name>)
# The first call adds the start/stop tests; each named test then requires them and finds
# the fixture folder in VANTOR_PEERS. A target of the same name (as vantor_test makes) gets
# tests/ on its include path for #include "support/peers.hpp".
include_guard(GLOBAL)

set(VANTOR_PEERS_DIR ${PROJECT_BINARY_DIR}/peers-fixture CACHE INTERNAL "Folder of the proxy peers fixture")

function(vantor_peers_fixture test)
  get_property(added GLOBAL PROPERTY vantor_peers_fixture_added)
  if(NOT added)
    set_property(GLOBAL PROPERTY vantor_peers_fixture_added TRUE)
    set(script ${PROJECT_SOURCE_DIR}/tests/support/peers.sh)
    add_test(NAME peers_start COMMAND ${script} start ${VANTOR_PEERS_DIR})
    add_test(NAME peers_stop COMMAND ${script} stop ${VANTOR_PEERS_DIR})
    set_tests_properties(peers_start PROPERTIES FIXTURES_SETUP vantor_peers TIMEOUT 120)
    set_tests_properties(peers_stop PROPERTIES FIXTURES_CLEANUP vantor_peers TIMEOUT 60)
  endif()
  if(TARGET ${test})
    target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endif()
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED vantor_peers)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT VANTOR_PEERS=${VANTOR_PEERS_DIR})
endfunction()
