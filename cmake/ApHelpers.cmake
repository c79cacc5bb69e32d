# ap_add_test(NAME name SOURCES a_test.cc ... LIBS lib ...)
# One test binary per directory; its cases are registered with CTest one by
# one so that a failure names the case.
function(ap_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT AP_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${ARG_NAME}."
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
