# What `cmake --install` puts where, and the packages CPack makes of it:
# a Debian package on Linux, an SDK zip on Windows. Included after every
# folder, so that every target exists.
include(CMakePackageConfigHelpers)

set(QELVA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/qelva)
set(QELVA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Qelva)

# The library: libqelva.so.5.0.9 with the soname libqelva.so.5 (the name
# applications record) and libqelva.so for the linker; on Windows qelva.dll
# and its import library.
if(NOT WIN32)
  set_target_properties(qelva PROPERTIES VERSION ${QELVA_VERSION} SOVERSION ${QELVA_VERSION_MAJOR})
endif()
install(TARGETS qelva EXPORT QelvaTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/qelva/include/qelva.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  # The overlapped calls of the POSIX build.
  install(FILES ${PROJECT_SOURCE_DIR}/lib/os/include/qelva_emu.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The tool.
install(TARGETS qelva_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT WIN32)
  # The library's default configuration (the virtual bus on nets 0 to 3, so
  # that a net opens right after installation); the package puts it at
  # /etc/qelva/registry.reg when none is there (packaging/debian/postinst).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/registry.reg DESTINATION ${CMAKE_INSTALL_DATADIR}/qelva)
endif()

# The plug-ins that exist in this tree; a new one is one more line here (or
# a qelva_install_plugin call in its own folder).
if(TARGET qelva_loopback)
  qelva_install_plugin(qelva_loopback)
endif()
if(TARGET qelva_virtual)
  qelva_install_plugin(qelva_virtual HEADERS ${PROJECT_SOURCE_DIR}/plugins/virtual/include/qelva_virtual.h)
endif()
if(TARGET qelva_remote)
  qelva_install_plugin(qelva_remote)
endif()

# The Wireshark extcap program.
include(${PROJECT_SOURCE_DIR}/packaging/qelva_extcap_install.cmake)

# Manual pages and documents.
file(GLOB QELVA_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.1
  ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(page ${QELVA_MAN_PAGES})
  get_filename_component(section ${page} EXT)
  string(SUBSTRING ${section} 1 -1 section)
  if(WIN32)
    install(FILES ${page} DESTINATION ${QELVA_INSTALL_DOCDIR}/man)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
file(GLOB QELVA_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${QELVA_DOCS} DESTINATION ${QELVA_INSTALL_DOCDIR})
file(GLOB QELVA_EXAMPLE_REGISTRIES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/demo/*.reg)
install(FILES ${QELVA_EXAMPLE_REGISTRIES} DESTINATION ${QELVA_INSTALL_DOCDIR}/examples)
# The API reference and its section 3 manual pages, when they were built
# (target qelva_api_reference).
install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/api/html/ DESTINATION ${QELVA_INSTALL_DOCDIR}/api
  OPTIONAL)
if(NOT WIN32)
  # The pages of the two headers and one per function ("man canOpen"); the
  # pages Doxygen also makes for each record and field have names too
  # common to go into the system's manual.
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/api/man/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    OPTIONAL FILES_MATCHING PATTERN "qelva*.3" PATTERN "can*.3" PATTERN "qelvaos_*.3")
endif()

# pkg-config: paths relative to the file itself, so that an installed tree
# can be moved (and installed with another prefix than configured).
if(NOT WIN32)
  set(QELVA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH QELVA_PC_TO_PREFIX /${QELVA_PC_DIR} /)
  string(REGEX REPLACE "/$" "" QELVA_PC_TO_PREFIX "${QELVA_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/qelva.pc.in ${PROJECT_BINARY_DIR}/packaging/qelva.pc
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/qelva.pc DESTINATION ${QELVA_PC_DIR})
endif()

# The CMake package: find_package(Qelva) gives Qelva::qelva.
install(EXPORT QelvaTargets NAMESPACE Qelva:: DESTINATION ${QELVA_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/QelvaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/QelvaConfig.cmake INSTALL_DESTINATION ${QELVA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/QelvaConfigVersion.cmake
  VERSION ${QELVA_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/QelvaConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/QelvaConfigVersion.cmake DESTINATION ${QELVA_INSTALL_CMAKEDIR})

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/qelva_msvc_import.cmake)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/qelva_docs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/qelva_cpack.cmake)
