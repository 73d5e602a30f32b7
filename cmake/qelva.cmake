# Helpers shared by the folders' CMakeLists.

# qelva_test(NAME name SOURCES ... [LABELS ...] [LIBS ...])
# A GoogleTest executable over the library's objects, registered with CTest.
# Label "concurrency" marks the suites that also run under the thread sanitizer.
function(qelva_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE qelva_objects qelva_host_exports qelva_warnings GTest::gtest_main
    ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  qelva_require_gtest_summary(${T_NAME})
endfunction()

# Under Wine a program that dies of an unhandled fault can still end with
# status 0, so a Windows test passes only when GoogleTest printed its summary
# of success and no failure.
function(qelva_require_gtest_summary test)
  if(WIN32)
    set_tests_properties(${test} PROPERTIES
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\]"
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in
# name order: each is one group of the folder.
function(qelva_add_groups)
  file(GLOB groups LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT groups)
  foreach(group ${groups})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${group}/CMakeLists.txt)
      add_subdirectory(${group})
    endif()
  endforeach()
endfunction()
