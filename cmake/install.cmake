# What `cmake --install` puts on a machine, in four components that the
# Debian packages follow: `runtime` (the shared libraries and the component),
# `development` (headers, the CMake package, pkg-config files), `cli` (the
# admin command, its manual pages, bash and zsh completion, /etc/quenlor and
# /var/lib/quenlor), `pam` (the PAM module and its manual page) and `python`
# (the late-bound Python client). Each component also installs the copyright
# and changelog of its package under <datadir>/doc/<package>.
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
# The database of a root made there goes to /var/lib/quenlor (mode 0755, as
# Debian wants it; the database in it is private itself).
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  install(DIRECTORY DESTINATION /etc/quenlor COMPONENT cli
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  install(DIRECTORY DESTINATION /var/lib/quenlor COMPONENT cli)
endif()

# The Python client, where Debian's python3 finds modules of the system
# (dist-packages under the prefix).
install(FILES clients/python/quenlor_dispatch.py DESTINATION lib/python3/dist-packages COMPONENT python)

# ---- package documents: copyright and changelog of each package ---------------
# Debian wants both under /usr/share/doc/<package>, the changelog compressed
# (gzip -n, so that the package is the same at every build).
set(QUENLOR_PACKAGE_MAINTAINER "Quenlor developers <developers@quenlor.org>" CACHE STRING
    "The maintainer the packages name (Name <address>)")
set(QUENLOR_RELEASE_DATE "Fri, 01 Jan 2027 00:00:00 +0000" CACHE STRING
    "The date of this release, in the form of the Debian changelog")
set(QUENLOR_DEB_SOURCE quenlor)
set(QUENLOR_DEB_RELEASE 1)
configure_file(cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${GZIP} -9n -f -k ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian VERBATIM)
add_custom_target(quenlor_package_documents ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(package_component libquenlor1:runtime libquenlor-dev:development quenlor:cli libpam-quenlor:pam
                          python3-quenlor:python)
  string(REPLACE ":" ";" pair ${package_component})
  list(GET pair 0 package)
  list(GET pair 1 component)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # These packages are not uploaded to Debian, so their first changelog
  # entry closes no bug that asked for them.
  set(overrides "# Not uploaded to Debian: there is no request for the package to close.\n"
                "${package}: initial-upload-closes-no-bugs\n")
  if(package STREQUAL "quenlor")
    # The machine root holds the database key: only its group may enter.
    string(APPEND overrides "# /etc/quenlor holds the database key: only root and its group may enter it.\n"
                            "quenlor: non-standard-dir-perm 0750 != 0755 [etc/quenlor/]\n")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/lintian/${package} ${overrides})
  install(FILES ${PROJECT_BINARY_DIR}/debian/lintian/${package} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT ${component})
endforeach()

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
  # Installed compressed, as Debian wants them (man reads either).
  add_custom_command(OUTPUT ${out}.gz
    COMMAND ${GZIP} -9n -f -k ${out}
    DEPENDS ${out} VERBATIM)
  list(APPEND quenlor_man_outputs ${out} ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
set(quenlor_completion ${PROJECT_BINARY_DIR}/completion/quenlor)
set(quenlor_zsh_completion ${PROJECT_BINARY_DIR}/completion/_quenlor)
add_custom_command(OUTPUT ${quenlor_completion} ${quenlor_zsh_completion}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/docs/man/completion.py
          ${PROJECT_SOURCE_DIR}/docs/man/quenlor.1.md ${quenlor_completion} ${quenlor_zsh_completion}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/quenlor.1.md ${PROJECT_SOURCE_DIR}/docs/man/completion.py
  COMMENT "Generating bash completion" VERBATIM)
add_custom_target(quenlor_docs ALL DEPENDS ${quenlor_man_outputs} ${quenlor_completion})
install(FILES ${quenlor_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        COMPONENT cli)
# Where Debian's zsh looks for the completions of packages.
install(FILES ${quenlor_zsh_completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
        COMPONENT cli)
