# Install locations and helpers, included before the folders so that each
# folder can install what it builds. The rules for the library, the tool and
# the documents are in qelva_package.cmake, included after the folders.
include(GNUInstallDirs)

# The release number comes from the one place the library itself reads it:
# LIBRARY_VERSION 0x5009 in qelva.h is 5.0.9.
file(STRINGS ${PROJECT_SOURCE_DIR}/lib/qelva/include/qelva.h QELVA_VERSION_LINE
  REGEX "^#define LIBRARY_VERSION 0x")
string(REGEX MATCH "0x([0-9A-Fa-f])([0-9A-Fa-f])([0-9A-Fa-f][0-9A-Fa-f])" _ "${QELVA_VERSION_LINE}")
math(EXPR QELVA_VERSION_PATCH "0x${CMAKE_MATCH_3}")
set(QELVA_VERSION_MAJOR ${CMAKE_MATCH_1})
set(QELVA_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${QELVA_VERSION_PATCH}")

# Plug-ins are loaded by the bare file name their registry subkey gives:
# on Windows from the application's folder, so they go next to qelva.dll and
# qelva.exe; elsewhere from the loader's search path, so they go beside the
# library.
set(QELVA_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR})
if(WIN32)
  set(QELVA_INSTALL_PLUGINDIR ${CMAKE_INSTALL_BINDIR})
endif()

# qelva_install_plugin(target [HEADERS header...])
# Installs a plug-in library (once, however often it is named) and the
# public headers it offers applications.
function(qelva_install_plugin target)
  cmake_parse_arguments(P "" "" "HEADERS" ${ARGN})
  get_property(done GLOBAL PROPERTY QELVA_INSTALLED_PLUGINS)
  if(target IN_LIST done)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QELVA_INSTALLED_PLUGINS ${target})
  install(TARGETS ${target}
    RUNTIME DESTINATION ${QELVA_INSTALL_PLUGINDIR}
    LIBRARY DESTINATION ${QELVA_INSTALL_PLUGINDIR}
    # A plug-in has no import library: nothing links against it.
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} EXCLUDE_FROM_ALL)
  if(P_HEADERS)
    install(FILES ${P_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endif()
endfunction()

# Makes the import library for Microsoft's linker (qelva_msvc_import.cmake).
if(WIN32)
  find_program(QELVA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
endif()
