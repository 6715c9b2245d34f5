# The sign-in subsystem's commands in the program, and the meeting drain of sign-out.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_app_signout_drain
  SOURCES ${_dir}/signout_drain.cpp
  DEPS virel_core)
virel_library(virel_app_signin
  SOURCES ${_dir}/signin_wiring.cpp
  DEPS virel_app_shell virel_app_signout_drain virel_auth_signin virel_settings)
