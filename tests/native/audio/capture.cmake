# Unit tests of the capture side: multi-source waits, the speech-to-text hand-off, capture
# threads on the scripted audio system, the capture session and its pipelines.
set(_audio_capture_tests_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_audio_capture_tests
  SOURCES ${_audio_capture_tests_dir}/waker_test.cpp ${_audio_capture_tests_dir}/stt_feed_test.cpp
          ${_audio_capture_tests_dir}/capture_threads_test.cpp ${_audio_capture_tests_dir}/capture_session_test.cpp
          ${_audio_capture_tests_dir}/audio_test_test.cpp ${_audio_capture_tests_dir}/pipeline_test.cpp
  DEPS virel_audio_capture
  LABELS core)
target_include_directories(virel_audio_capture_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)

# The private sound server for tests that need a real PulseAudio or PipeWire pulse server.
add_library(virel_test_pulse STATIC ${PROJECT_SOURCE_DIR}/tests/native/support/pulse_harness.cpp)
virel_defaults(virel_test_pulse)
target_include_directories(virel_test_pulse PUBLIC ${PROJECT_SOURCE_DIR}/tests/native/support)
target_link_libraries(virel_test_pulse PUBLIC virel_runtime)
target_compile_definitions(virel_test_pulse PRIVATE
  VIREL_PULSE_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/e2e/pulse_server.py")

virel_test(virel_audio_pulse_tests
  SOURCES ${_audio_capture_tests_dir}/pulse_harness_test.cpp
  DEPS virel_audio_capture virel_test_pulse)
