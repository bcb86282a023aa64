# The platform layers' sources, one list per facility and backend, for every
# build (CMakeLists.txt and cmake/windows.cmake).
#
# A facility is its interface header, platform/<facility>/<facility>.h,
# with the code every backend shares beside it (text formats, parsing,
# conversions) and one backend's system calls in platform/<facility>/<backend>/.
# QUENLOR_PLATFORM_BACKEND picks the backend for the whole build.
#
#   quenlor_<facility>_shared   sources of every backend
#   quenlor_<facility>_posix    the POSIX backend (Linux)
#   quenlor_<facility>_win32    the Win32 backend
#
# quenlor_platform_sources(<var> <facility>...) sets <var> to the shared and
# the chosen backend's sources of the facilities named.
if(WIN32)
  set(quenlor_default_backend win32)
else()
  set(quenlor_default_backend posix)
endif()
set(QUENLOR_PLATFORM_BACKEND ${quenlor_default_backend} CACHE STRING "Platform backend (posix | win32)")
set_property(CACHE QUENLOR_PLATFORM_BACKEND PROPERTY STRINGS posix win32)
if(NOT QUENLOR_PLATFORM_BACKEND MATCHES "^(posix|win32)$")
  message(FATAL_ERROR "QUENLOR_PLATFORM_BACKEND must be posix or win32, not '${QUENLOR_PLATFORM_BACKEND}'")
endif()

# secret: wiped storage for passwords and keys (libsodium).
set(quenlor_secret_shared platform/secret/secret.cpp)
set(quenlor_secret_posix)
set(quenlor_secret_win32)

# codepage: UTF-8, UTF-16 and the system code pages.
set(quenlor_codepage_shared platform/codepage/codepage.cpp)
set(quenlor_codepage_posix platform/codepage/posix/codepage.cpp)
set(quenlor_codepage_win32 platform/codepage/win32/codepage.cpp)

# fs: descriptors, bounded reads, atomic replacement, trust checks.
set(quenlor_fs_shared platform/fs/fs.cpp)
set(quenlor_fs_posix platform/fs/posix/fs.cpp platform/fs/posix/path_watch.cpp)
set(quenlor_fs_win32 platform/fs/win32/fs.cpp)

# process: fork handlers, the process id, usable CPUs, the module's path.
set(quenlor_process_shared)
set(quenlor_process_posix platform/process/posix/process.cpp)
set(quenlor_process_win32 platform/process/win32/process.cpp)

# random: the system's generator.
set(quenlor_random_shared)
set(quenlor_random_posix platform/random/posix/random.cpp)
set(quenlor_random_win32 platform/random/win32/random.cpp)

# settings: the machine root and quenlor.conf.
set(quenlor_settings_shared platform/settings/settings.cpp)
set(quenlor_settings_posix platform/settings/posix/settings.cpp platform/settings/posix/environment.cpp)
set(quenlor_settings_win32 platform/settings/win32/settings.cpp platform/settings/win32/environment.cpp)

# sysdir: the system directory, where the locator file lives.
set(quenlor_sysdir_shared)
set(quenlor_sysdir_posix platform/sysdir/posix/sysdir.cpp)
set(quenlor_sysdir_win32 platform/sysdir/win32/sysdir.cpp platform/sysdir/win32/client_views.cpp)

# registry: the .reg text format (shared); the hive files that stand in for
# the registry (posix); the machine's own registry (win32).
set(quenlor_registry_shared platform/registry/hive.cpp platform/registry/reg_text.cpp)
set(quenlor_registry_posix platform/registry/posix/registry.cpp platform/registry/posix/hive_file.cpp)
set(quenlor_registry_win32 platform/registry/win32/registry.cpp platform/registry/win32/advapi.cpp)

# engines: SQLCipher and PostgreSQL (through libpq) behind one connection
# interface; the backends hold what the PostgreSQL engine asks of the system.
set(quenlor_engines_shared
  platform/engines/engine.cpp
  platform/engines/sqlcipher_engine.cpp
  platform/engines/sqlcipher_guard.cpp
  platform/engines/postgres_engine.cpp
  platform/engines/postgres_uri.cpp
  platform/engines/postgres_placeholders.cpp
  platform/engines/postgres_checks.cpp
  # engine sources end
)
set(quenlor_engines_posix platform/engines/posix/postgres_system.cpp)
set(quenlor_engines_win32 platform/engines/win32/postgres_system.cpp)

# com: the COM-style runtime of include/quenlor/com_runtime.h (BSTR, VARIANT,
# SAFEARRAY, type descriptions, activation through the registry). Windows
# has its own, so the win32 backend is empty.
set(quenlor_com_shared)
set(quenlor_com_posix
  platform/com/posix/types.cpp
  platform/com/posix/safearray.cpp
  platform/com/posix/typelib.cpp
  platform/com/posix/elf_section.cpp
  platform/com/posix/activation.cpp
)
set(quenlor_com_win32)

# jet: legacy Jet files through libmdb, for the admin command's imports.
set(quenlor_jet_shared platform/jet/jet_header.cpp platform/jet/jet_row.cpp platform/jet/jet_reader.cpp)
set(quenlor_jet_posix platform/jet/posix/jet_file.cpp)
set(quenlor_jet_win32 platform/jet/win32/jet_file.cpp)

set(quenlor_platform_facilities secret codepage fs process random settings sysdir registry engines com jet)

function(quenlor_platform_sources var)
  set(sources)
  foreach(facility IN LISTS ARGN)
    if(NOT facility IN_LIST quenlor_platform_facilities)
      message(FATAL_ERROR "no platform facility '${facility}'")
    endif()
    list(APPEND sources ${quenlor_${facility}_shared} ${quenlor_${facility}_${QUENLOR_PLATFORM_BACKEND}})
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
