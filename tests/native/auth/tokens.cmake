virel_test(virel_auth_tokens_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_bundle_test.cpp ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
  DEPS virel_auth
  LABELS core)
# Refresh and session command against the service stand-in (tests/service, /usr/bin/python3).
virel_test(virel_auth_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS virel_auth virel_test_standin
  LABELS core)
