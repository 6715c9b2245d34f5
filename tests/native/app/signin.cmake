virel_test(virel_app_signout_drain_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signout_drain_test.cpp
  DEPS virel_app_signout_drain
  LABELS core)
