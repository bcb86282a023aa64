# The sources of the component's own layers, for every build (CMakeLists.txt
# and cmake/windows.cmake), so that both compile the same files. The
# platform layers' sources are in cmake/platform_sources.cmake.

# vocabulary: values, errors and the rows that engines fill.
set(quenlor_vocabulary_sources
  vocabulary/value.cpp
  vocabulary/row_store.cpp
  # vocabulary sources end
)

# The component's logic: encodings, locator, data access, accounts.
set(quenlor_core_sources
  dll/Quenlor/data/recordset.cpp
  dll/Quenlor/data/recordset_view.cpp
  dll/Quenlor/encoding/int16_array.cpp
  dll/Quenlor/users.cpp
  dll/Quenlor/cxx_api.cpp
  dll/Quenlor/encoding/scrambled_array.cpp
  dll/Quenlor/locator/locator_file.cpp
  dll/Quenlor/data/connection_text.cpp
  dll/Quenlor/data/connection_settings.cpp
  dll/Quenlor/data/command.cpp
  dll/Quenlor/data/pool.cpp
  dll/Quenlor/accounts/accounts.cpp
  dll/Quenlor/accounts/maintenance.cpp
  dll/Quenlor/accounts/password_hash.cpp
  dll/Quenlor/accounts/parallel_hash.cpp
  # core sources end
)

# The admin command: the sources every system's quenlor shares; each build
# adds its system's own (tools/quenlor/posix/, tools/quenlor/win32/ and the
# commands only one system has).
set(quenlor_cli_shared_sources
  tools/quenlor/main.cpp
  tools/quenlor/cli_util.cpp
  tools/quenlor/database_password.cpp
  tools/quenlor/cmd_init.cpp
  tools/quenlor/cmd_locator.cpp
  tools/quenlor/cmd_migrate.cpp
  tools/quenlor/cmd_regsvr.cpp
  tools/quenlor/cmd_rekey.cpp
  tools/quenlor/cmd_backup.cpp
  tools/quenlor/cmd_restore.cpp
  tools/quenlor/cmd_copy.cpp
  tools/quenlor/cmd_typelib.cpp
  tools/quenlor/cmd_user.cpp
  tools/quenlor/cmd_user_import.cpp
  tools/quenlor/account_export.cpp
  tools/quenlor/doctor_report.cpp
  tools/quenlor/progress.cpp
)
