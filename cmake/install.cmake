# What `cmake --install` puts on a machine, in four components that the
# Debian packages follow: `runtime` (the shared libraries and the component),
# `development` (headers, the CMake package, pkg-config files), `cli` (the
# admin command, its manual pages and bash completion, and /etc/quenlor) and
# `pam` (the PAM module and its manual page).
#
# Installed files carry no build-tree RUNPATH: the libraries live in the
# system's library directory, and the component library in a `quenlor`
# directory below it, where `quenlor regsvr` finds it by default.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUENLOR_INSTALL_COMPONENTDIR "${CMAKE_INSTALL_LIBDIR}/quenlor")
set(QUENLOR_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quenlor")

# The installed quenlor looks for the component relative to itself, so that
# an installation under any prefix (or a DESTDIR) stays consistent.
file(RELATIVE_PATH quenlor_component_from_bin "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_PREFIX}/${QUENLOR_INSTALL_COMPONENTDIR}")
set_property(SOURCE tools/quenlor/posix/component_library.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             QUENLOR_INSTALLED_COMPONENT_DIR="${quenlor_component_from_bin}")

# The exported names: Quenlor::quenlor (the C++ API) and Quenlor::com (the
# COM-style runtime). The C++ headers need C++17; the C header C99.
set_target_properties(quenlor_cxx PROPERTIES EXPORT_NAME quenlor)
set_target_properties(quenlor_com PROPERTIES EXPORT_NAME com)
foreach(target quenlor_cxx quenlor_com)
  target_include_directories(${target} INTERFACE
                             $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
target_compile_features(quenlor_cxx INTERFACE cxx_std_17)
# Inside the build tree the component finds libquenlor_com.so beside it; once
# installed, in the library directory the loader searches anyway.
set_target_properties(Quenlor PROPERTIES INSTALL_RPATH "")

install(TARGETS quenlor_cxx quenlor_com EXPORT QuenlorTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS Quenlor LIBRARY DESTINATION ${QUENLOR_INSTALL_COMPONENTDIR} COMPONENT runtime)
install(DIRECTORY include/quenlor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/include/quenlor/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenlor
        COMPONENT development)

install(EXPORT QuenlorTargets NAMESPACE Quenlor:: DESTINATION ${QUENLOR_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(cmake/QuenlorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuenlorConfig.cmake
                              INSTALL_DESTINATION ${QUENLOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuenlorConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuenlorConfig.cmake ${PROJECT_BINARY_DIR}/QuenlorConfigVersion.cmake
        DESTINATION ${QUENLOR_INSTALL_CMAKEDIR} COMPONENT development)
foreach(pc quenlor quenlor-com)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endforeach()

install(TARGETS quenlor_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
# The PAM module, by default in <libdir>/security under the prefix: with the
# prefix /usr (the packages) that is where libpam looks for a module named
# without a path. An installation under another prefix names libpam's
# directory here (Debian's: /usr/lib/<arch>/security), or its service files
# name the module by its full path. Empty means the default, so that it
# follows a change of prefix.
set(QUENLOR_INSTALL_PAMDIR "" CACHE PATH
    "Where the PAM module is installed (default: <libdir>/security under the prefix)")
if(QUENLOR_INSTALL_PAMDIR)
  set(quenlor_pamdir "${QUENLOR_INSTALL_PAMDIR}")
else()
  set(quenlor_pamdir "${CMAKE_INSTALL_LIBDIR}/security")
endif()
install(TARGETS pam_quenlor LIBRARY DESTINATION ${quenlor_pamdir} COMPONENT pam)
# The default machine root (/etc/quenlor, which quenlor uses whatever the
# prefix), empty: `quenlor init` fills it. Group members may enter it (a
# service group that reads quenlor.conf), others may not. Only a system
# installation (prefix /usr, as the packages) creates it.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  install(DIRECTORY DESTINATION /etc/quenlor COMPONENT cli
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endif()

# ---- manual pages and bash completion, from docs/man/*.md -------------------
# The manual's Markdown is the one source: pandoc turns it into man pages, and
# docs/man/completion.py reads the subcommands and options of quenlor(1) from
# it for the completion script. A build without them (QUENLOR_BUILD_DOCS off,
# as scripts/demo's) installs neither.
if(NOT QUENLOR_BUILD_DOCS)
  return()
endif()
find_program(PANDOC pandoc REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(quenlor_man_outputs)
foreach(page quenlor.1 quenlor.conf.5 pam_quenlor.8)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(component cli)
  if(page MATCHES "^pam_")
    set(component pam)
  endif()
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${PANDOC} --standalone --from markdown-smart --to man
            "--metadata=footer:Quenlor ${PROJECT_VERSION}" --output ${out} ${PROJECT_SOURCE_DIR}/docs/man/${page}.md
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.md
    COMMENT "Generating man page ${page}" VERBATIM)
  list(APPEND quenlor_man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
set(quenlor_completion ${PROJECT_BINARY_DIR}/completion/quenlor)
add_custom_command(OUTPUT ${quenlor_completion}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/docs/man/completion.py
          ${PROJECT_SOURCE_DIR}/docs/man/quenlor.1.md ${quenlor_completion}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/quenlor.1.md ${PROJECT_SOURCE_DIR}/docs/man/completion.py
  COMMENT "Generating bash completion" VERBATIM)
add_custom_target(quenlor_docs ALL DEPENDS ${quenlor_man_outputs} ${quenlor_completion})
install(FILES ${quenlor_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT cli)
