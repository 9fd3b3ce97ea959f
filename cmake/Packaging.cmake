# The release packages, made by CPack from the install rules (scripts/package):
#   Windows (the MinGW-w64 build): quillon-<version>-win64.zip with quillon.exe, kestrelhost.exe, an example
#     configuration and INSTALL.txt;
#   Linux: quillon_<version>_amd64.deb with the programs in /usr/bin, the recorder's unit, and the example
#     configuration and tree in /usr/share/doc/quillon/examples.
include_guard(GLOBAL)

# Packaging builds the programs it packs (scripts/package), not every test and benchmark of the build folder.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "quillon")
set(CPACK_PACKAGE_CONTACT "quillon developers <quillon@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup change scanner: finds what changed on a volume since the last backup")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/out/packages)

if(QUILLON_PLATFORM STREQUAL "windows")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/standalone.yaml
                ${PROJECT_SOURCE_DIR}/packaging/windows/INSTALL.txt
          DESTINATION . COMPONENT examples)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quillon-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES OFF)  # the cross build's programs carry no debug information; strip is the host's
else()
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillon)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/standalone.yaml DESTINATION ${doc}/examples COMPONENT examples)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/tree DESTINATION ${doc}/examples COMPONENT examples)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_FILE_NAME quillon_${PROJECT_VERSION}_amd64.deb)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: from the shared libraries the programs link, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "quillon scans one file set, compares it with a SQLite state map of the last backup and hands every\ndifference to the backup client's uploader, or writes it to a results file. quillon-recorder keeps a\nchange journal of a Linux file system for quillon's journal scans.")
endif()

include(CPack)
