# The API reference (Doxygen, from qelva.h and qelva_emu.h), built with the
# native build so that CI builds it on every run; any Doxygen warning (an
# undocumented function, record, field or code) fails the build.
if(WIN32 OR QELVA_SANITIZE)
  return()
endif()
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no API reference")
  return()
endif()
set(QELVA_API_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QELVA_API_OUTPUT}/Doxyfile @ONLY)
set(QELVA_API_STAMP ${QELVA_API_OUTPUT}/html/index.html)
add_custom_command(OUTPUT ${QELVA_API_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QELVA_API_OUTPUT}/html ${QELVA_API_OUTPUT}/man
  COMMAND ${DOXYGEN_EXECUTABLE} ${QELVA_API_OUTPUT}/Doxyfile
  DEPENDS ${QELVA_API_OUTPUT}/Doxyfile ${PROJECT_SOURCE_DIR}/lib/qelva/include/qelva.h
    ${PROJECT_SOURCE_DIR}/lib/os/include/qelva_emu.h ${PROJECT_SOURCE_DIR}/docs/api/mainpage.md
  COMMENT "API reference (Doxygen)")
add_custom_target(qelva_api_reference ALL DEPENDS ${QELVA_API_STAMP})
