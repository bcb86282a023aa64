# Debian packages from the install components (`scripts/package` runs CPack):
#   libquenlor1     runtime      libquenlor.so.1, libquenlor_com.so.1, the component
#   libquenlor-dev  development  headers, the CMake package, pkg-config files
#   quenlor         cli          the admin command, manual pages, completion, /etc/quenlor
#   libpam-quenlor  pam          pam_quenlor.so and pam_quenlor(8)
#   python3-quenlor python       the Python client quenlor_dispatch
# Depends are computed from the shared libraries by dpkg-shlibdeps; the two
# packages built on the libraries also name libquenlor1 of the same version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlor)
set(CPACK_PACKAGE_VENDOR Quenlor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No common summary: each package's description starts with its own.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# QUENLOR_PACKAGE_MAINTAINER (cmake/install.cmake) is a setting: a build for
# a distribution names its own maintainer.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENLOR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quenlor.org/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUENLOR_DEB_RELEASE})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development cli pam python)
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
# A library package runs ldconfig when it is installed or removed.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/runtime/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/without-ldconfig-scripts.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "shared libraries of the Quenlor account store
libquenlor.so (the C++ API), libquenlor_com.so (the COM-style runtime) and
the component library that `quenlor regsvr` registers, which keep user
accounts (check a name and password, list, add, change and delete) for the
programs that load them.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquenlor-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${quenlor_same_library}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files for the Quenlor account store
Headers of the C++ API (C++17) and of the COM-style binary interface (C99),
the CMake package (find_package(Quenlor)) and pkg-config files (quenlor,
quenlor-com).")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME quenlor)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${quenlor_same_library}")
# A purge says what it leaves: the machine root and the database.
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/cli/postrm)
set(CPACK_DEBIAN_CLI_DESCRIPTION "admin command of the Quenlor account store
The command quenlor sets up a machine root (optionally shared read-only
with a service group), explains the component's database lookup, and adds,
changes, lists, checks, locks, imports and deletes accounts.")

set(CPACK_DEBIAN_PAM_PACKAGE_NAME libpam-quenlor)
set(CPACK_DEBIAN_PAM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PAM_PACKAGE_DEPENDS "${quenlor_same_library}")
set(CPACK_DEBIAN_PAM_DESCRIPTION "PAM module checking logins against Quenlor accounts
pam_quenlor.so lets PAM-aware services check names and passwords against
the accounts of a Quenlor machine root.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quenlor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${quenlor_same_library}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client of the Quenlor account store
quenlor_dispatch creates Quenlor.Users and the result sets it hands out by
ProgID through the COM-style runtime of libquenlor1 and calls them
late-bound, with nothing but the Python standard library.")

include(CPack)
