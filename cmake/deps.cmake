# Third-party dependencies, all from Debian. Natively they are the system packages;
# for Windows the header-only ones are exposed through a folder of symlinks (never the
# whole /usr/include), and GoogleTest and libyaml are built from Debian's sources.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(WIN32)
  set(VANTOR_HEADERS ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${VANTOR_HEADERS})
  foreach(dir boost nlohmann)
    if(NOT EXISTS ${VANTOR_HEADERS}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${VANTOR_HEADERS}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(vantor_headers INTERFACE)
  target_include_directories(vantor_headers SYSTEM INTERFACE ${VANTOR_HEADERS})

  # GoogleTest from /usr/src/googletest.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  # libyaml from Debian's source package (unpacked by scripts/setup.sh).
  set(yaml_src ${VANTOR_CACHE}/libyaml-src)
  if(NOT EXISTS ${yaml_src}/src/api.c)
    message(FATAL_ERROR "libyaml sources missing in ${yaml_src}: run scripts/setup.sh")
  endif()
  file(GLOB yaml_c ${yaml_src}/src/*.c)
  add_library(yaml STATIC ${yaml_c})
  target_include_directories(yaml SYSTEM PUBLIC ${yaml_src}/include)
  target_compile_definitions(yaml PUBLIC YAML_DECLARE_STATIC
    PRIVATE YAML_VERSION_MAJOR=0 YAML_VERSION_MINOR=2 YAML_VERSION_PATCH=5 YAML_VERSION_STRING="0.2.5")
  target_compile_options(yaml PRIVATE -w)
  add_library(vantor_yaml ALIAS yaml)

  add_library(vantor_tls_deps INTERFACE)
  target_link_libraries(vantor_tls_deps INTERFACE secur32 crypt32 ncrypt)
  add_library(vantor_crypto_deps INTERFACE)
  target_link_libraries(vantor_crypto_deps INTERFACE bcrypt)
  add_library(vantor_net_deps INTERFACE)
  target_link_libraries(vantor_net_deps INTERFACE ws2_32 mswsock)
else()
  add_library(vantor_headers INTERFACE)
  find_package(OpenSSL REQUIRED)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
  add_library(vantor_yaml ALIAS PkgConfig::YAML)

  add_library(vantor_tls_deps INTERFACE)
  target_link_libraries(vantor_tls_deps INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  add_library(vantor_crypto_deps INTERFACE)
  target_link_libraries(vantor_crypto_deps INTERFACE OpenSSL::Crypto)
  add_library(vantor_net_deps INTERFACE)
endif()
