virel_test(virel_logging_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
  DEPS virel_runtime
  LABELS core)
