virel_test(virel_app_signout_drain_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signout_drain_test.cpp
  DEPS virel_app_signout_drain
  LABELS core)
# The shell's oauth commands on the sign-in's loopback server.
virel_test(virel_app_signin_oauth_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_oauth_test.cpp
  DEPS virel_app_signin PkgConfig::CPP_HTTPLIB
  LABELS core)
