# The Debian package: vyr_<version>_amd64.deb with both programs, the panel's desktop entry and
# icon, the two services and their settings, manual pages and the package's own documents.
# Built with `cpack -G DEB` in the build directory (or the `deb` target).
include(GNUInstallDirs)
set(VYR_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VYR_PKG_BUILD ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${VYR_PKG_BUILD})

install(TARGETS vyr_core RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vyr_gui)
  install(TARGETS vyr_gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${VYR_PKG_DIR}/vyr.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${VYR_PKG_DIR}/vyr.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# Debian keeps unit files in /lib/systemd/system (bookworm); the settings are configuration
# files readable by root only, since they hold the secret.
install(FILES ${VYR_PKG_DIR}/vyr-tracker.service ${VYR_PKG_DIR}/vyr-host.service
  DESTINATION /lib/systemd/system)
install(FILES ${VYR_PKG_DIR}/tracker.env ${VYR_PKG_DIR}/host.env
  DESTINATION /etc/vyr PERMISSIONS OWNER_READ OWNER_WRITE)

# Manual pages and the changelog, compressed as Debian wants them (no name, no time stamp), at
# configure time so that any build directory can be packaged.
find_program(VYR_GZIP gzip REQUIRED)
foreach(src vyr_core.1 vyr_gui.1 changelog)
  execute_process(COMMAND ${VYR_GZIP} -9nc ${VYR_PKG_DIR}/${src}
    OUTPUT_FILE ${VYR_PKG_BUILD}/${src}.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VYR_PKG_DIR}/${src})
endforeach()
install(FILES ${VYR_PKG_BUILD}/vyr_core.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET vyr_gui)
  install(FILES ${VYR_PKG_BUILD}/vyr_gui.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${VYR_PKG_BUILD}/changelog.gz ${VYR_PKG_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VYR_PKG_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME vyr)

# The configuration files and maintainer scripts of the package.
file(WRITE ${VYR_PKG_BUILD}/conffiles "/etc/vyr/tracker.env\n/etc/vyr/host.env\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VYR developers")
set(CPACK_PACKAGE_CONTACT "VYR developers <vyr@vyr.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer NAT-traversal tunnel with a desktop panel")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VYR lets one computer behind a home router or a carrier-grade NAT
reach another such computer directly, and use it as its exit to the network.

This package holds vyr_core, one node (host, guest or tracker), the desktop
panel vyr_gui, and the services vyr-tracker and vyr-host.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vyr.example/")
# The libraries come from dpkg-shlibdeps; the panel's fonts are read by path; libcurl is opened
# by vyr_core when it first talks to a tracker, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VYR_PKG_BUILD}/conffiles ${VYR_PKG_DIR}/postinst ${VYR_PKG_DIR}/prerm ${VYR_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the Debian package" VERBATIM)

# The package is made of the normal build with the panel; a sanitizer build is not shipped.
if(VYR_BUILD_TESTS AND TARGET vyr_gui AND NOT VYR_SANITIZE)
  # Installs the package into a clean Debian 12 root and starts the tracker as its unit would;
  # lintian on the package. Both need root and skip (77) without it.
  add_test(NAME package_deb
    COMMAND bash ${VYR_PKG_DIR}/package_test.sh install ${CMAKE_BINARY_DIR})
  add_test(NAME package_lintian
    COMMAND bash ${VYR_PKG_DIR}/package_test.sh lintian ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb package_lintian PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 1200 RESOURCE_LOCK vyr_package)
endif()
