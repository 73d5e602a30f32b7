# Packages of what the install rules install: `cpack` in a build folder
# makes qelva_<version>_<arch>.deb on Linux and
# qelva-sdk-<version>-<win32|win64>.zip for Windows.
set(CPACK_PACKAGE_NAME qelva)
set(CPACK_PACKAGE_VERSION ${QELVA_VERSION})
set(CPACK_PACKAGE_VENDOR "Qelva")
set(CPACK_PACKAGE_CONTACT "Qelva maintainers <qelva@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "C interface of the QELVA CAN bus interface devices, plug-in nets and the qelva tool")
set(CPACK_PACKAGE_DESCRIPTION
  "The QELVA library (libqelva.so.5) opens logical CAN nets, sends and receives frames and events,\n\
queries status and formats result codes, events and frames. Nets without hardware are served by\n\
plug-in libraries named in /etc/qelva/registry.reg (or the file QELVA_REGISTRY names); as installed\n\
the virtual bus serves qelva0 to qelva3. The loopback and virtual bus plug-ins, the qelva\n\
command-line tool, the headers, pkg-config and CMake files are included.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QELVA_WINDOWS_ARCH win64)
  else()
    set(QELVA_WINDOWS_ARCH win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME qelva-sdk-${QELVA_VERSION}-${QELVA_WINDOWS_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies from the libraries the programs and plug-ins need, as
  # dpkg-shlibdeps finds them; the shlibs file and the ldconfig trigger for
  # the shared library.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  # The default configuration at the library's default path, made once and
  # then the user's (kept on upgrade, removed on purge).
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
