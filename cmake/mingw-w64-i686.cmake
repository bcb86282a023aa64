# Cross-compiles for 32-bit x86 Windows (older clients load only a 32-bit
# server): the toolchain of cmake/mingw-w64-x86_64.cmake with the i686
# compilers. scripts/build-windows uses it when QUENLOR_WINDOWS_ARCH=i686.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QUENLOR_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
