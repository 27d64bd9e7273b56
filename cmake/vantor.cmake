# Helpers shared by every subsystem's CMakeLists.

# Our own code: strict warnings, errors on any warning.
add_library(vantor_warnings INTERFACE)
target_compile_options(vantor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Werror
  # GCC 12 reports impossible overlaps inside std::string at -O3 (GCC bug 105329).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

add_library(vantor_options INTERFACE)
target_include_directories(vantor_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantor_options INTERFACE vantor_warnings Threads::Threads)
if(WIN32)
  target_compile_definitions(vantor_options INTERFACE
    WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00 BOOST_ALL_NO_LIB)
  target_link_options(vantor_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()
if(VANTOR_LIBFUZZER)
  # libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts;
  # clang 16 implements what it needs but reports an older value.
  target_compile_options(vantor_options INTERFACE -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  # Every library carries coverage and the sanitizers: libFuzzer then sees the edges of the
  # code a harness calls, and an overflow in it stops the run. Only a fuzz target links
  # libFuzzer itself (vantor_fuzz).
  target_compile_options(vantor_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantor_options INTERFACE -fsanitize=address,undefined)
endif()
if(VANTOR_SANITIZE)
  target_compile_options(vantor_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vantor_options INTERFACE -fsanitize=address,undefined)
endif()

if(VANTOR_TSAN)
  target_compile_options(vantor_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vantor_options INTERFACE -fsanitize=thread)
endif()

# A platform-selected source list: foo_win.cpp on Windows, foo_posix.cpp elsewhere.
function(vantor_platform_sources out)
  set(result)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_win\\.cpp$")
      if(WIN32)
        list(APPEND result ${src})
      endif()
    elseif(src MATCHES "_posix\\.cpp$")
      if(NOT WIN32)
        list(APPEND result ${src})
      endif()
    else()
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A GoogleTest executable registered with CTest (through Wine when cross-compiling).
function(vantor_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantor_options GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VANTOR_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data"
    LABELS "${T_LABELS}")
endfunction()

# Every fuzz target (what the fuzz build preset builds).
add_custom_target(fuzzers)

# A fuzz target (LLVMFuzzerTestOneInput). With libFuzzer it is a fuzzer; otherwise it is
# a regression test replaying its corpus folder and a fixed set of generated inputs.
function(vantor_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;ROUNDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_ROUNDS)
    set(F_ROUNDS 20000)
  endif()
  # scripts/fuzz.sh reads the targets and their corpora from the build tree.
  set_property(GLOBAL APPEND PROPERTY VANTOR_FUZZ_TARGETS "${name} $<TARGET_FILE:${name}> ${F_CORPUS}")
  if(VANTOR_LIBFUZZER)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} vantor_options)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS} vantor_options)
    add_test(NAME ${name} COMMAND ${name} -rounds=${F_ROUNDS} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# Writes build/<preset>/fuzz-targets.txt: "name executable corpus" per line.
function(vantor_fuzz_list)
  get_property(targets GLOBAL PROPERTY VANTOR_FUZZ_TARGETS)
  list(JOIN targets "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}\n")
endfunction()
