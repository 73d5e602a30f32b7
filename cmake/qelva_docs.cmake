# The API reference (Doxygen, from qelva.h, the result codes of its catalogue
# and, on Linux, qelva_emu.h), built with the native and the Windows builds
# so that CI builds it on every run and the SDK zip carries it; any Doxygen
# warning (an undocumented function, record, field or code) fails the build.
if(QELVA_SANITIZE)
  return()
endif()
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "doxygen not found: no API reference")
  return()
endif()
set(QELVA_API_OUTPUT ${PROJECT_BINARY_DIR}/docs/api)
set(QELVA_API_HEADER ${PROJECT_SOURCE_DIR}/lib/qelva/include/qelva.h)
set(QELVA_API_RESULTS ${QELVA_API_OUTPUT}/qelva_results.h)
# The Windows SDK has no qelva_emu.h: its reference leaves it out.
if(WIN32)
  set(QELVA_API_EMU_HEADER "")
else()
  set(QELVA_API_EMU_HEADER ${PROJECT_SOURCE_DIR}/lib/os/include/qelva_emu.h)
endif()
add_custom_command(OUTPUT ${QELVA_API_RESULTS}
  COMMAND ${CMAKE_COMMAND} -DHEADER=${QELVA_API_HEADER} -DOUTPUT=${QELVA_API_RESULTS}
    -P ${PROJECT_SOURCE_DIR}/cmake/qelva_result_docs.cmake
  DEPENDS ${QELVA_API_HEADER} ${PROJECT_SOURCE_DIR}/cmake/qelva_result_docs.cmake
  COMMENT "API reference: result codes from the catalogue")
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QELVA_API_OUTPUT}/Doxyfile @ONLY)
set(QELVA_API_STAMP ${QELVA_API_OUTPUT}/html/index.html)
add_custom_command(OUTPUT ${QELVA_API_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QELVA_API_OUTPUT}/html ${QELVA_API_OUTPUT}/man
  COMMAND ${DOXYGEN_EXECUTABLE} ${QELVA_API_OUTPUT}/Doxyfile
  DEPENDS ${QELVA_API_OUTPUT}/Doxyfile ${QELVA_API_HEADER} ${QELVA_API_RESULTS}
    ${PROJECT_SOURCE_DIR}/lib/os/include/qelva_emu.h ${PROJECT_SOURCE_DIR}/docs/api/mainpage.md
    ${PROJECT_SOURCE_DIR}/plugins/virtual/include/qelva_virtual.h
  COMMENT "API reference (Doxygen)")
add_custom_target(qelva_api_reference ALL DEPENDS ${QELVA_API_STAMP})
