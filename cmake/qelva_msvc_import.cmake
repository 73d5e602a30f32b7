# An import library of qelva.dll that Microsoft's linker takes (qelva.lib),
# made from the export list with llvm-dlltool, beside the mingw one
# (libqelva.dll.a). It names the plain functions; the 32-bit DLL's stdcall
# aliases are reached with GetProcAddress, as the header says.
if(NOT QELVA_LLVM_DLLTOOL)
  message(STATUS "llvm-dlltool not found: no qelva.lib for Microsoft's linker")
  return()
endif()

file(STRINGS ${PROJECT_SOURCE_DIR}/lib/qelva/handles/exports.txt QELVA_IMPORT_LINES REGEX "^[a-zA-Z]")
set(QELVA_IMPORT_DEF_TEXT "LIBRARY qelva.dll\nEXPORTS\n")
foreach(line ${QELVA_IMPORT_LINES})
  string(REGEX MATCH "^[A-Za-z0-9_]+" name ${line})
  string(APPEND QELVA_IMPORT_DEF_TEXT "  ${name}\n")
endforeach()
set(QELVA_IMPORT_DEF ${PROJECT_BINARY_DIR}/packaging/qelva.def)
file(WRITE ${QELVA_IMPORT_DEF} "${QELVA_IMPORT_DEF_TEXT}")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QELVA_DLLTOOL_MACHINE i386:x86-64)
else()
  set(QELVA_DLLTOOL_MACHINE i386)
endif()
set(QELVA_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/packaging/qelva.lib)
add_custom_command(OUTPUT ${QELVA_MSVC_IMPORT_LIB}
  COMMAND ${QELVA_LLVM_DLLTOOL} -m ${QELVA_DLLTOOL_MACHINE} -d ${QELVA_IMPORT_DEF}
    -l ${QELVA_MSVC_IMPORT_LIB}
  DEPENDS ${QELVA_IMPORT_DEF} ${PROJECT_SOURCE_DIR}/lib/qelva/handles/exports.txt
  COMMENT "Import library of qelva.dll for Microsoft's linker")
add_custom_target(qelva_msvc_import_library ALL DEPENDS ${QELVA_MSVC_IMPORT_LIB})
install(FILES ${QELVA_MSVC_IMPORT_LIB} ${QELVA_IMPORT_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
