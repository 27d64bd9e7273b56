# The Windows packages: a per-user NSIS installer and a portable zip, both made by CPack
# from one install tree (Vantor.exe and its elevated policy step VantorPolicy.exe, the
# Chinese readme, the third-party licence notices).
# scripts/package.sh runs it, signs the installer and writes SHA256SUMS.
include_guard(GLOBAL)

set(pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(VANTOR_SIGN_SCRIPT ${pkg_dir}/sign.sh)

# The programs are signed in the staging tree, before either package takes them (a no-op
# without a certificate); the build's own exes stay as the linker wrote them.
install(TARGETS vantor vantor_policy RUNTIME DESTINATION .)
foreach(exe Vantor.exe VantorPolicy.exe)
  install(CODE "execute_process(COMMAND bash \"${VANTOR_SIGN_SCRIPT}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${exe}\" COMMAND_ERROR_IS_FATAL ANY)")
endforeach()

# Notepad-friendly readme: CRLF line ends (the source keeps its UTF-8 byte-order mark).
file(READ ${pkg_dir}/README.txt.in readme)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/README.txt CONTENT "${readme}" @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION .)

# Licence notices of everything linked into the exe besides our own code: the notices
# come from the packages the Windows build takes them from.
set(notices
  "${pkg_dir}/licenses/Boost.txt|Boost.txt"
  "/usr/share/doc/nlohmann-json3-dev/copyright|nlohmann-json.txt"
  "${VANTOR_CACHE}/libyaml-src/License|libyaml.txt"
  "/usr/share/doc/mingw-w64-x86-64-dev/copyright|mingw-w64-runtime-and-winpthreads.txt"
  "/usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright|gcc-runtime-libstdc++-libgcc.txt"
  "/usr/share/common-licenses/GPL-3|GPL-3.txt")
foreach(entry IN LISTS notices)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 from)
  list(GET parts 1 name)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "licence notice missing: ${from} (run scripts/setup.sh)")
  endif()
  install(FILES ${from} DESTINATION licenses RENAME ${name})
endforeach()
install(FILES ${pkg_dir}/licenses/README.txt DESTINATION licenses)

set(CPACK_PACKAGE_NAME Vantor)
set(CPACK_PACKAGE_VENDOR Vantor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Vantor)
set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_STRIP_FILES OFF)
# Our own NSIS.template.in (per-user, Chinese, running-copy and journal checks).
list(PREPEND CMAKE_MODULE_PATH ${pkg_dir})
# Names per generator, signing hook for the uninstaller.
set(VANTOR_PACKAGING_DIR ${pkg_dir})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/project-config.cmake)
configure_file(${pkg_dir}/project-config.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
include(CPack)
