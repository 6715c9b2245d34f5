# AppState, the update gate and the client session id.
virel_test(virel_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp
  DEPS virel_core
  LABELS core)
