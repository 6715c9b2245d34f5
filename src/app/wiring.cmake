# The subsystems this build carries, wired into the program's dispatcher and set-up.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET virel-assistant)
  virel_library(virel_app_wiring
    SOURCES ${_dir}/wiring.cpp ${_dir}/meeting_wiring.cpp ${_dir}/coach_wiring.cpp
    DEPS virel_app_shell virel_settings virel_stealth_file virel_auth virel_backend virel_prewarm
         virel_journal virel_journal_session virel_meeting virel_meeting_program virel_app_update_wiring)
  target_link_libraries(virel_app_wiring PUBLIC virel_audio_commands)  # audio devices and the capture session
  target_link_libraries(virel_app_wiring PUBLIC virel_app_signin)
  target_link_libraries(virel_app_wiring PUBLIC virel_app_records)  # meetings proxy, attachments, deletion, knowledge base
  target_link_libraries(virel_app_wiring PUBLIC virel_stt)  # live transcription
  target_link_libraries(virel_app_wiring PUBLIC virel_coach_program)  # coach questions
  target_link_libraries(virel-assistant PRIVATE virel_app_wiring)
  target_compile_definitions(virel-assistant PRIVATE VIREL_HAVE_WIRING=1)
endif()
