# The Windows build, configured with cmake/mingw-w64-x86_64.cmake by
# scripts/build-windows. Its libraries come from QUENLOR_WINDOWS_DEPS, the
# windows-deps.cmake that scripts/windows-deps writes: SQLCipher on
# libtomcrypt, libsodium, libmdb, and libpq on OpenSSL, built from Debian's
# source packages, under the target names the Linux build gets from pkg-config.
#
# The component's libraries are built from the same sources as on Linux,
# with the Win32 backends of platform/ (the system's registry, system
# directory, code pages, files and generator). Their tests run
# under Wine through CTest (CMAKE_CROSSCOMPILING_EMULATOR); scripts/test-windows
# runs them.
set(QUENLOR_WINDOWS_DEPS "" CACHE FILEPATH "windows-deps.cmake written by scripts/windows-deps")
if(NOT EXISTS "${QUENLOR_WINDOWS_DEPS}")
  message(FATAL_ERROR "QUENLOR_WINDOWS_DEPS must name the windows-deps.cmake that scripts/windows-deps "
                      "writes; scripts/build-windows does both steps")
endif()
include(${QUENLOR_WINDOWS_DEPS})

add_executable(libraries_check tests/windows/libraries_check.cpp)
target_link_libraries(libraries_check PRIVATE PkgConfig::SQLCIPHER PkgConfig::SODIUM bcrypt)

# ---- the component's libraries ---------------------------------------------------
# The same layers and sources as on Linux (CMakeLists.txt,
# cmake/component_sources.cmake), with the Win32 backends of
# cmake/platform_sources.cmake. Windows 7 and later; 64-bit file offsets in
# the C runtime's types.
add_compile_definitions(_WIN32_WINNT=0x0601 _FILE_OFFSET_BITS=64 UNICODE _UNICODE)
find_package(Threads REQUIRED)

add_library(quenlor_vocabulary STATIC ${quenlor_vocabulary_sources})
target_link_libraries(quenlor_vocabulary PUBLIC quenlor_public_headers)
quenlor_layer_includes(quenlor_vocabulary PUBLIC vocabulary)

quenlor_platform_sources(quenlor_platform_sources secret codepage fs process random settings sysdir registry)
add_library(quenlor_platform STATIC ${quenlor_platform_sources})
quenlor_layer_includes(quenlor_platform PUBLIC platform)
target_link_libraries(quenlor_platform PUBLIC quenlor_public_headers Threads::Threads
                      PRIVATE PkgConfig::SODIUM advapi32 bcrypt crypt32 shell32 ole32 uuid)

quenlor_platform_sources(quenlor_engine_sources engines)
add_library(quenlor_engines STATIC ${quenlor_engine_sources})
target_link_libraries(quenlor_engines PUBLIC quenlor_vocabulary quenlor_platform
                      PRIVATE PkgConfig::SQLCIPHER PkgConfig::PQ ws2_32)

add_library(quenlor_core STATIC ${quenlor_core_sources})
quenlor_layer_includes(quenlor_core PUBLIC dll)
target_link_libraries(quenlor_core PUBLIC quenlor_vocabulary quenlor_engines quenlor_platform PRIVATE PkgConfig::SODIUM)

# Legacy Jet files and bulk imports, for quenlor.exe only.
quenlor_platform_sources(quenlor_jet_sources jet)
add_library(quenlor_jet STATIC ${quenlor_jet_sources})
target_link_libraries(quenlor_jet PUBLIC quenlor_platform PRIVATE PkgConfig::MDB)
add_library(quenlor_bulk STATIC dll/Quenlor/accounts/bulk_import.cpp)
target_link_libraries(quenlor_bulk PUBLIC quenlor_core quenlor_jet PRIVATE PkgConfig::SODIUM)
# windows core targets end

# ---- tests, under Wine ------------------------------------------------------------
# The portable unit tests, built against googletest's sources and run through
# CMAKE_CROSSCOMPILING_EMULATOR (wine) by CTest. scripts/test-windows gives
# them a private Wine prefix and one persistent wineserver. Tests that are
# POSIX by nature (fork, user ids, mode bits, FIFOs, the file-backed
# registry and machine root) are left out by name below, each with why.
if(QUENLOR_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # quenlor_windows_test(NAME SOURCES... [EXCLUDE gtest-pattern...]): one test
  # program, each of its tests registered with CTest except those EXCLUDE names.
  function(quenlor_windows_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCLUDE")
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS} tests/test_main.cpp)
    quenlor_layer_includes(${name} PRIVATE tests)
    target_link_libraries(${name} PRIVATE quenlor_core GTest::gtest GTest::gmock PkgConfig::SODIUM)
    target_compile_definitions(${name} PRIVATE QUENLOR_BINARY_DIR="${PROJECT_BINARY_DIR}"
                               QUENLOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(filter "*")
    if(arg_EXCLUDE)
      list(JOIN arg_EXCLUDE ":" excluded)
      set(filter "*-${excluded}")
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=${filter} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 240)
  endfunction()
  # Wine has no GB18030 (code page 54936); Windows has.
  quenlor_windows_test(codepage_test platform/codepage/codepage_test.cpp EXCLUDE CodePageTest.RoundTripsInGb18030)
  quenlor_windows_test(coding_test platform/coding/coding_test.cpp)
  quenlor_windows_test(secret_test platform/secret/secret_test.cpp)
  quenlor_windows_test(connection_text_test dll/Quenlor/data/connection_text_test.cpp)
  quenlor_windows_test(value_test vocabulary/value_test.cpp)
  quenlor_windows_test(recordset_test dll/Quenlor/data/recordset_test.cpp)
  quenlor_windows_test(row_store_test vocabulary/row_store_test.cpp)
  quenlor_windows_test(password_hash_test dll/Quenlor/accounts/password_hash_test.cpp)
  # (scrambled_array_fork_test.cpp: Windows has no fork.)
  quenlor_windows_test(scrambled_array_test dll/Quenlor/encoding/scrambled_array_test.cpp)
  # Mode bits: Windows files have security descriptors instead.
  quenlor_windows_test(locator_file_test dll/Quenlor/locator/locator_file_test.cpp
                       EXCLUDE LocatorFileTest.WrittenFileHasTheExactLayout)
  # Mode bits; renaming a database while it is open, which Windows refuses.
  quenlor_windows_test(sqlcipher_engine_test platform/engines/sqlcipher_engine_test.cpp
                       EXCLUDE SqlCipherEngineTest.CreateMakesAPrivateKeyedWalFileAndNeverReplacesOne
                               SqlCipherEngineTest.StillCurrentFollowsTheFileBehindThePath
                               SqlCipherEngineTest.StillCurrentNoticesEachWayThePathCanChange
                               SqlCipherEngineTest.ClosingAStaleHandleKeepsTheNewDatabasesJournal)
  target_link_libraries(sqlcipher_engine_test PRIVATE PkgConfig::SQLCIPHER)
  # The Win32 backends against the system itself.
  quenlor_windows_test(win32_platform_test tests/windows/win32_platform_test.cpp tests/windows/win32_support.cpp)
  quenlor_windows_test(console_output_test tests/windows/console_output_test.cpp
                       tools/quenlor/win32/console_output.cpp)
  quenlor_layer_includes(console_output_test PRIVATE tools)
  # Reading legacy files through the reader, which is this test program
  # started again (test_main.cpp serves it).
  quenlor_windows_test(jet_read_test tests/jet_read_test.cpp tests/support/jet_writer.cpp)
  target_link_libraries(jet_read_test PRIVATE quenlor_bulk)
  target_compile_definitions(jet_read_test PRIVATE QUENLOR_TEST_SERVES_JET_READER)
  # windows tests end
endif()

# The shipped binaries (quenlor.exe, Quenlor.dll) are stripped after linking;
# their debug information and symbols go to <file>.debug beside them, which
# the stripped file names in a debug link (gdb finds it there).
function(quenlor_split_debug target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping $<TARGET_FILE_NAME:${target}> (debug information in $<TARGET_FILE_NAME:${target}>.debug)"
    VERBATIM)
endfunction()

# ---- quenlor.exe ------------------------------------------------------------------
# CLI11 and nlohmann/json are header-only: the cross build reads Debian's
# headers through links of its own, so that nothing else of the machine's
# /usr/include (which is for Linux) is on its path.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/host-headers)
foreach(dir CLI nlohmann)
  file(CREATE_LINK /usr/include/${dir} ${PROJECT_BINARY_DIR}/host-headers/${dir} SYMBOLIC)
endforeach()
add_executable(quenlor_cli
  ${quenlor_cli_shared_sources}
  tools/quenlor/win32/init_root.cpp
  tools/quenlor/win32/cmd_uninit.cpp
  tools/quenlor/win32/entry.cpp
  tools/quenlor/win32/console_output.cpp
  tools/quenlor/win32/secret_input.cpp
  tools/quenlor/win32/help_texts.cpp
  tools/quenlor/win32/file_access.cpp
  tools/quenlor/win32/cmd_doctor.cpp
  tools/quenlor/win32/component_library.cpp
  tools/quenlor/win32/typelib_reader.cpp
  tools/quenlor/win32/commands_unavailable.cpp
  tools/quenlor/cmd_import.cpp
)
set_target_properties(quenlor_cli PROPERTIES OUTPUT_NAME quenlor)
quenlor_split_debug(quenlor_cli)
target_include_directories(quenlor_cli SYSTEM PRIVATE ${PROJECT_BINARY_DIR}/host-headers)
quenlor_layer_includes(quenlor_cli PRIVATE tools)
target_link_libraries(quenlor_cli PRIVATE quenlor_core quenlor_bulk PkgConfig::SODIUM oleaut32 ole32 uuid)
# The entry point is wmain, which gets the command line in UTF-16.
target_link_options(quenlor_cli PRIVATE -municode)
if(QUENLOR_BUILD_TESTS)
  add_test(NAME cli_test COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/cli_test.sh $<TARGET_FILE:quenlor_cli>)
  set_tests_properties(cli_test PROPERTIES TIMEOUT 240 RESOURCE_LOCK system_directory_locator)
  # The legacy files of the Linux command tests, written by the same code.
  add_executable(legacy_files tests/windows/legacy_files.cpp tests/support/jet_writer.cpp)
  quenlor_layer_includes(legacy_files PRIVATE tests)
  target_link_libraries(legacy_files PRIVATE quenlor_jet)
  add_test(NAME cli_commands_test COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/cli_commands_test.sh
           $<TARGET_FILE:quenlor_cli> $<TARGET_FILE:Quenlor> $<TARGET_FILE:legacy_files>)
  set_tests_properties(cli_commands_test PROPERTIES TIMEOUT 240 RESOURCE_LOCK system_directory_locator)
  # On a PostgreSQL primary and standby of its own; skipped (77) without a
  # test server at hand.
  add_test(NAME cli_postgres_test COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/postgres_test.sh
           $<TARGET_FILE:quenlor_cli> $<TARGET_FILE:Quenlor>)
  set_tests_properties(cli_postgres_test PROPERTIES TIMEOUT 240 RESOURCE_LOCK system_directory_locator
                       SKIP_RETURN_CODE 77)
endif()

# ---- the COM server ---------------------------------------------------------------
include(cmake/windows-com.cmake)
