virel_test(virel_app_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_core_test.cpp ${CMAKE_CURRENT_LIST_DIR}/log_sink_test.cpp
  DEPS virel_app_core
  LABELS core)

# The log sink against the Python service stand-in.
virel_test(virel_app_log_sink_standin_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sink_standin_test.cpp
  DEPS virel_app_core virel_test_standin
  LABELS core)
