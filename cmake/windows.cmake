# The Windows build, configured with cmake/mingw-w64-x86_64.cmake by
# scripts/build-windows. Its libraries come from QUENLOR_WINDOWS_DEPS, the
# windows-deps.cmake that scripts/windows-deps writes: SQLCipher on
# libtomcrypt and libsodium, built from Debian's source packages, under the
# target names the Linux build gets from pkg-config.
#
# The component is not built for Windows yet. What is built is the check that
# those libraries work and agree with the Linux build's (scripts/test-windows).
set(QUENLOR_WINDOWS_DEPS "" CACHE FILEPATH "windows-deps.cmake written by scripts/windows-deps")
if(NOT EXISTS "${QUENLOR_WINDOWS_DEPS}")
  message(FATAL_ERROR "QUENLOR_WINDOWS_DEPS must name the windows-deps.cmake that scripts/windows-deps "
                      "writes; scripts/build-windows does both steps")
endif()
include(${QUENLOR_WINDOWS_DEPS})

add_executable(libraries_check tests/windows/libraries_check.cpp)
target_link_libraries(libraries_check PRIVATE PkgConfig::SQLCIPHER PkgConfig::SODIUM bcrypt)
