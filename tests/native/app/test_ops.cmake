# The test-build control-socket ops of the application (only in builds with the test hooks).
if(VIREL_TEST_HOOKS)
  virel_test(virel_app_test_ops_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ops_test.cpp
    DEPS virel_app_shell
    LABELS core)
endif()
