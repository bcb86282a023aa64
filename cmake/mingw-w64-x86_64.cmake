# Cross-compiles for 64-bit Windows with Debian's mingw-w64, using the
# -posix compilers (std::thread and std::mutex on winpthreads). The runtime
# (libgcc, libstdc++, winpthreads) is linked statically, so what we build
# imports only system DLLs and needs nothing installed beside it.
#
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake \
#         -DQUENLOR_WINDOWS_DEPS=build-windows/windows-deps.cmake
set(CMAKE_SYSTEM_NAME Windows)
# (cmake/mingw-w64-i686.cmake sets both first, for 32-bit x86.)
if(NOT QUENLOR_MINGW_TRIPLET)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(QUENLOR_MINGW_TRIPLET x86_64-w64-mingw32)
endif()

set(CMAKE_C_COMPILER ${QUENLOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENLOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENLOR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUENLOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine; the caller provides its prefix and wineserver. The
# loader of the target's bitness is named by its path (as in
# scripts/wine-programs): Debian's `wine` starts the 32-bit loader whenever
# 32-bit Wine is installed.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
  if(EXISTS /usr/lib/wine/wine64)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
  endif()
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
  if(EXISTS /usr/lib/wine/wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine)
  endif()
endif()
