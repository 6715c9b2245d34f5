# Browser sign-in, sign-out and the account API proxy.
virel_test(virel_auth_signin_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_parts_test.cpp ${CMAKE_CURRENT_LIST_DIR}/account_api_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/loopback_bound_test.cpp
  DEPS virel_auth_signin
  LABELS core)
target_include_directories(virel_auth_signin_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
# The flows against the service stand-in (tests/service, /usr/bin/python3).
virel_test(virel_auth_signin_flow_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_flow_test.cpp
  DEPS virel_auth_signin virel_test_standin
  LABELS core)
