# The STT sessions on the relay socket and the capture's transport selection and attach tasks.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_stt
  SOURCES ${_dir}/audio_buffers.cpp ${_dir}/session.cpp ${_dir}/transport.cpp
  DEPS virel_stt_core virel_stt_backend virel_websocket virel_audio_capture virel_meeting_frames virel_journal_session
       virel_core virel_shell)
# GCC 12 reports false "maybe uninitialized" warnings when optional<variant<…>> audio messages are
# moved out of the queue at -O2.
target_compile_options(virel_stt PRIVATE -Wno-maybe-uninitialized)
