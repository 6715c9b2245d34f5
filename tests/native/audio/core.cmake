# Unit tests of the audio processing core (label core: also run under the sanitizers).
set(_audio_core_tests_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_audio_core_tests
  SOURCES ${_audio_core_tests_dir}/audio_frame_test.cpp ${_audio_core_tests_dir}/resample_test.cpp
          ${_audio_core_tests_dir}/vad_test.cpp ${_audio_core_tests_dir}/gain_test.cpp
  DEPS virel_audio_core
  LABELS core)
target_include_directories(virel_audio_core_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
target_compile_definitions(virel_audio_core_tests PRIVATE VIREL_VAD_MODEL_PATH="${VIREL_VAD_MODEL}")
if(VIREL_HAVE_ORT)
  target_compile_definitions(virel_audio_core_tests PRIVATE VIREL_HAVE_ORT=1)
endif()
