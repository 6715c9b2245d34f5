# Hostile service input: deep or huge JSON through every reader, serialiser and copier (core), and
# the WebSocket client's inbox bound against a flooding peer (Beast: not in the sanitizer pass).
virel_test(virel_hostile_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bounds_test.cpp
  DEPS virel_shell virel_stt_core virel_coach_records virel_auth_signin virel_http
  LABELS core)
virel_test(virel_websocket_inbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_inbox_test.cpp
  DEPS virel_websocket OpenSSL::Crypto)
target_include_directories(virel_websocket_inbox_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
