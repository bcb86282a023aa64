# The COM server Quenlor.dll of the Windows build (included by
# cmake/windows.cmake): the component's COM layer (dll/Quenlor/com/, the same
# sources as on Linux) over the core libraries, on the system's COM runtime
# (ole32, oleaut32). Its resources are the type library, compiled with widl
# from the IDL that write_idl generates from the member table on the build
# machine, and the version resource (from the version header); Quenlor.def
# exports exactly the four entry points. A C client (tests/com_c_client.c) is
# built beside it for scripts/test-windows.
enable_language(RC)
find_program(QUENLOR_HOST_CXX NAMES c++ g++ REQUIRED)
find_program(QUENLOR_WIDL NAMES ${QUENLOR_MINGW_TRIPLET}-widl REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(quenlor_widl_arch --win64)
else()
  set(quenlor_widl_arch --win32)
endif()

set(quenlor_com_out ${PROJECT_BINARY_DIR}/com)
file(MAKE_DIRECTORY ${quenlor_com_out})
add_custom_command(
  OUTPUT ${quenlor_com_out}/write_idl
  COMMAND ${QUENLOR_HOST_CXX} -std=c++20 -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_BINARY_DIR}/include
          -I${QUENLOR_INCLUDE_ROOTS}/platform -I${QUENLOR_INCLUDE_ROOTS}/dll
          ${PROJECT_SOURCE_DIR}/dll/Quenlor/com/win32/write_idl.cpp -o ${quenlor_com_out}/write_idl
  DEPENDS dll/Quenlor/com/win32/write_idl.cpp dll/Quenlor/com/users_interface.h dll/Quenlor/com/registration_entries.h
          platform/com/typelib_words.h include/quenlor/com_users.h include/quenlor/com_runtime.h
          ${PROJECT_BINARY_DIR}/include/quenlor/version.hpp
  COMMENT "Building write_idl for the build machine")
add_custom_command(
  OUTPUT ${quenlor_com_out}/Quenlor.idl ${quenlor_com_out}/system_types.idl
         ${quenlor_com_out}/data_access_types.idl ${quenlor_com_out}/data_access_2.1.idl
  COMMAND ${quenlor_com_out}/write_idl > ${quenlor_com_out}/Quenlor.idl
  COMMAND ${quenlor_com_out}/write_idl --system-types > ${quenlor_com_out}/system_types.idl
  COMMAND ${quenlor_com_out}/write_idl --data-access-types > ${quenlor_com_out}/data_access_types.idl
  COMMAND ${quenlor_com_out}/write_idl --data-access > ${quenlor_com_out}/data_access_2.1.idl
  DEPENDS ${quenlor_com_out}/write_idl
  COMMENT "Generating Quenlor.idl (and what it imports) from the member table")
# The standard type library that ours imports for IUnknown and IDispatch:
# Wine's (Debian's libwine, installed with wine64), read at build time only.
find_path(QUENLOR_STDOLE_DIR stdole2.tlb REQUIRED
          PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
# No Debian package carries the data-access library's type description, so
# the build makes a minimal one to import (write_idl --data-access); it is
# neither installed nor registered.
add_custom_command(
  OUTPUT ${quenlor_com_out}/data_access_2.1.tlb
  COMMAND ${QUENLOR_WIDL} ${quenlor_widl_arch} -I ${quenlor_com_out} -L ${QUENLOR_STDOLE_DIR} -t
          -o ${quenlor_com_out}/data_access_2.1.tlb ${quenlor_com_out}/data_access_2.1.idl
  DEPENDS ${quenlor_com_out}/data_access_2.1.idl ${quenlor_com_out}/system_types.idl
  COMMENT "Compiling the data-access library's minimal description for the build")
add_custom_command(
  OUTPUT ${quenlor_com_out}/Quenlor.tlb
  COMMAND ${QUENLOR_WIDL} ${quenlor_widl_arch} -I ${quenlor_com_out} -L ${QUENLOR_STDOLE_DIR}
          -L ${quenlor_com_out} -t
          -o ${quenlor_com_out}/Quenlor.tlb ${quenlor_com_out}/Quenlor.idl
  DEPENDS ${quenlor_com_out}/Quenlor.idl ${quenlor_com_out}/data_access_types.idl
          ${quenlor_com_out}/data_access_2.1.tlb
  COMMENT "Compiling the type library Quenlor.tlb")
set_source_files_properties(dll/Quenlor/com/win32/Quenlor.rc PROPERTIES
  OBJECT_DEPENDS ${quenlor_com_out}/Quenlor.tlb)

add_library(Quenlor SHARED
  dll/Quenlor/com/server.cpp
  dll/Quenlor/com/users_object.cpp
  dll/Quenlor/com/recordset_object.cpp
  dll/Quenlor/com/registration.cpp
  dll/Quenlor/com/users_guids.cpp
  dll/Quenlor/com/win32/dll_main.cpp
  dll/Quenlor/com/win32/Quenlor.rc
  dll/Quenlor/com/win32/Quenlor.def
)
# Quenlor.dll, no import library: clients reach it through COM only.
set_target_properties(Quenlor PROPERTIES PREFIX "" OUTPUT_NAME Quenlor IMPORT_PREFIX ""
                      IMPORT_SUFFIX ".unused.a")
target_include_directories(Quenlor PRIVATE ${quenlor_com_out})
target_link_libraries(Quenlor PRIVATE quenlor_core PkgConfig::SODIUM oleaut32 ole32 uuid advapi32)
# The entry point (dll_main.cpp) ends OpenSSL's state of each thread.
target_link_libraries(Quenlor PRIVATE quenlor_windows_openssl)
target_include_directories(Quenlor PRIVATE ${QUENLOR_WINDOWS_DEPS_PREFIX}/include)
quenlor_split_debug(Quenlor)
# 32-bit x86: the .def names the stdcall entry points undecorated.
target_link_options(Quenlor PRIVATE -Wl,--enable-stdcall-fixup)

# The C client of tests/com_c_client.c, through CoCreateInstance.
add_executable(com_c_client tests/com_c_client.c dll/Quenlor/com/users_guids.cpp)
set_target_properties(com_c_client PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
# The client sees the public headers; the component's identifiers beside it
# come from the member table.
quenlor_layer_includes(com_c_client PRIVATE platform dll)
target_link_libraries(com_c_client PRIVATE quenlor_public_headers oleaut32 ole32 uuid)
# A typed client of the result set: the recordset, Fields and Field tables
# as the system's adoint.h describes them, slot by slot.
add_executable(recordset_vtable_client tests/windows/recordset_vtable_client.c
  dll/Quenlor/com/users_guids.cpp)
set_target_properties(recordset_vtable_client PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
quenlor_layer_includes(recordset_vtable_client PRIVATE platform dll)
target_link_libraries(recordset_vtable_client PRIVATE quenlor_public_headers oleaut32 ole32 uuid)
# A host that starts and ends threads and unloads and reloads the library
# (tests/windows/postgres_test.sh runs it on a PostgreSQL root).
add_executable(thread_exit_client tests/windows/thread_exit_client.c dll/Quenlor/com/users_guids.cpp)
set_target_properties(thread_exit_client PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
quenlor_layer_includes(thread_exit_client PRIVATE platform dll)
target_link_libraries(thread_exit_client PRIVATE quenlor_public_headers oleaut32 ole32 uuid)
# com server targets end
