# Audio capture and the capture session: the hand-off to speech-to-text, capture threads on the
# platform audio layer, devices, chime, level test, capture status, start/stop, pipelines.
set(_audio_capture_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_audio_capture
  SOURCES ${_audio_capture_dir}/stt_feed.cpp ${_audio_capture_dir}/mic_capture.cpp
          ${_audio_capture_dir}/loopback_capture.cpp ${_audio_capture_dir}/devices.cpp
  DEPS virel_audio_core virel_platform_audio virel_runtime)

# The commands, wired into the program's dispatcher.
virel_library(virel_audio_commands
  SOURCES ${_audio_capture_dir}/audio_commands.cpp
  DEPS virel_audio_capture virel_app_shell)
