# The log sink and the start of logging.
virel_test(virel_log_sink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sink_test.cpp
  DEPS virel_logging
  LABELS core)

# The log sink against the Python service stand-in.
virel_test(virel_log_sink_standin_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sink_standin_test.cpp
  DEPS virel_logging virel_test_standin
  LABELS core)
