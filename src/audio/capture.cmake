# Audio capture and the capture session: the hand-off to speech-to-text, capture threads on the
# platform audio layer, devices, chime, level test, capture status, start/stop, pipelines.
set(_audio_capture_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_audio_capture
  SOURCES ${_audio_capture_dir}/stt_feed.cpp ${_audio_capture_dir}/mic_capture.cpp
          ${_audio_capture_dir}/loopback_capture.cpp ${_audio_capture_dir}/devices.cpp
          ${_audio_capture_dir}/capture_status.cpp ${_audio_capture_dir}/pipeline.cpp
          ${_audio_capture_dir}/audio_test.cpp ${_audio_capture_dir}/stt_scripted.cpp
          ${_audio_capture_dir}/capture_session.cpp
  DEPS virel_audio_core virel_platform_audio virel_core virel_shell virel_runtime)

# The voice model goes where the program's first model candidate (its own folder) finds it.
if(EXISTS ${VIREL_VAD_MODEL})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/src/app/silero_vad.onnx
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VIREL_VAD_MODEL} ${CMAKE_BINARY_DIR}/src/app/silero_vad.onnx
    DEPENDS ${VIREL_VAD_MODEL})
  add_custom_target(virel_vad_model_copy ALL DEPENDS ${CMAKE_BINARY_DIR}/src/app/silero_vad.onnx)
endif()

# The commands, wired into the program's dispatcher.
virel_library(virel_audio_commands
  SOURCES ${_audio_capture_dir}/audio_commands.cpp
  DEPS virel_audio_capture virel_app_shell virel_settings)
