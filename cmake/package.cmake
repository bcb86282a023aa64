# Debian packages from the install components (`scripts/package` runs CPack):
#   libquenlor1     runtime      libquenlor.so.1, libquenlor_com.so.1, the component
#   libquenlor-dev  development  headers, the CMake package, pkg-config files
#   quenlor         cli          the admin command, manual pages, completion, /etc/quenlor
#   libpam-quenlor  pam          pam_quenlor.so and pam_quenlor(8)
# Depends are computed from the shared libraries by dpkg-shlibdeps; the two
# packages built on the libraries also name libquenlor1 of the same version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlor)
set(CPACK_PACKAGE_VENDOR Quenlor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "user accounts for the programs that load it")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quenlor developers <quenlor@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development cli pam)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libquenlor1, so that packages built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# dpkg-shlibdeps must find libquenlor_com.so.1, which no installed package
# provides yet, when it looks at quenlor: it is in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(quenlor_same_library "libquenlor1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquenlor1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Quenlor user accounts: shared libraries
 libquenlor.so (the C++ API), libquenlor_com.so (the COM-style runtime) and
 the component library that `quenlor regsvr` registers.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquenlor-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${quenlor_same_library}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Quenlor user accounts: development files
 Headers of the C++ API (C++17) and of the COM-style binary interface (C99),
 the CMake package (find_package(Quenlor)) and pkg-config files (quenlor,
 quenlor-com).")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quenlor)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${quenlor_same_library}")
set(CPACK_DEBIAN_CLI_DESCRIPTION "Quenlor user accounts: the admin command
 quenlor sets up a machine root, explains the component's database lookup
 and adds, changes, lists, checks and deletes accounts.")

set(CPACK_DEBIAN_PAM_PACKAGE_NAME libpam-quenlor)
set(CPACK_DEBIAN_PAM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PAM_PACKAGE_DEPENDS "${quenlor_same_library}")
set(CPACK_DEBIAN_PAM_DESCRIPTION "Quenlor user accounts: PAM module
 pam_quenlor.so lets PAM-aware services check names and passwords against
 the accounts of a Quenlor machine root.")

include(CPack)
