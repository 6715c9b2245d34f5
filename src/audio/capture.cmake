# Audio capture and the capture session: the hand-off to speech-to-text, capture threads on the
# platform audio layer, devices, chime, level test, capture status, start/stop, pipelines.
set(_audio_capture_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_audio_capture
  SOURCES ${_audio_capture_dir}/stt_feed.cpp
  DEPS virel_audio_core virel_runtime)
