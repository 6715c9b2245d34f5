# The meeting lifecycle on top of the journal: start state, checkpoints and transcript frames, the
# finalisation with the backend, the finish and clear commands, the hand-off and the repair task.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_meeting_frames
  SOURCES ${_dir}/transcript_frames.cpp ${_dir}/finishing_meetings.cpp
  DEPS virel_journal)
virel_library(virel_meeting
  SOURCES ${_dir}/start_state.cpp ${_dir}/start_commands.cpp ${_dir}/checkpoint.cpp ${_dir}/recovery_backend.cpp ${_dir}/recovery_upload.cpp
          ${_dir}/recovery_finalize.cpp ${_dir}/meeting_finish.cpp ${_dir}/recovery_repair.cpp
  DEPS virel_meeting_frames virel_journal virel_audio_capture virel_core virel_auth virel_http virel_runtime)
# The program's services: the sign-in layer, the shell and the backend origin.
if(TARGET virel_journal_session)
  virel_library(virel_meeting_program
    SOURCES ${_dir}/program_services.cpp
    DEPS virel_meeting virel_journal_session virel_auth virel_backend virel_shell)
endif()
