# Where the extcap program goes: Wireshark lists the programs of its extcap
# folder as capture interfaces. Debian's Wireshark looks in
# /usr/lib/<multiarch>/wireshark/extcap (`tshark -G folders` prints it); the
# Windows SDK zip carries an extcap folder to copy into Wireshark's, with
# qelva.dll and the plug-ins beside the program, where Windows loads them from.
if(WIN32)
  set(QELVA_INSTALL_EXTCAPDIR extcap CACHE STRING "extcap folder in the SDK")
  install(TARGETS qelva_extcap RUNTIME DESTINATION ${QELVA_INSTALL_EXTCAPDIR})
  install(FILES $<TARGET_FILE:qelva> DESTINATION ${QELVA_INSTALL_EXTCAPDIR})
  foreach(plugin qelva_loopback qelva_virtual qelva_remote)
    if(TARGET ${plugin})
      install(FILES $<TARGET_FILE:${plugin}> DESTINATION ${QELVA_INSTALL_EXTCAPDIR})
    endif()
  endforeach()
else()
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(QELVA_DEFAULT_EXTCAPDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/extcap)
  else()
    set(QELVA_DEFAULT_EXTCAPDIR lib/wireshark/extcap)
  endif()
  set(QELVA_INSTALL_EXTCAPDIR ${QELVA_DEFAULT_EXTCAPDIR} CACHE STRING
    "Wireshark's extcap folder, relative to the prefix")
  install(TARGETS qelva_extcap RUNTIME DESTINATION ${QELVA_INSTALL_EXTCAPDIR})
endif()
