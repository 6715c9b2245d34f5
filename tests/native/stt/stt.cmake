# Speech-to-text: the WebSocket client, the relay protocol, results, buffers, receipts and sessions.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_websocket_test
  SOURCES ${_dir}/websocket_test.cpp
  DEPS virel_websocket virel_test_standin)
virel_test(virel_stt_core_test
  SOURCES ${_dir}/protocol_test.cpp ${_dir}/results_test.cpp ${_dir}/receipts_test.cpp
  DEPS virel_stt_core virel_test_standin
  LABELS core)
virel_test(virel_stt_session_test
  SOURCES ${_dir}/session_test.cpp ${_dir}/buffers_test.cpp ${_dir}/transport_test.cpp
  DEPS virel_stt virel_test_standin
  LABELS core)
target_compile_options(virel_stt_session_test PRIVATE -Wno-maybe-uninitialized)
