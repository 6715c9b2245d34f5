# Unit tests of the capture side: multi-source waits, the speech-to-text hand-off, capture
# threads on the scripted audio system, the capture session and its pipelines.
set(_audio_capture_tests_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_audio_capture_tests
  SOURCES ${_audio_capture_tests_dir}/waker_test.cpp ${_audio_capture_tests_dir}/stt_feed_test.cpp
  DEPS virel_audio_capture
  LABELS core)
target_include_directories(virel_audio_capture_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
