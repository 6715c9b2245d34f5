# The meeting-records commands in the program.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET virel_meeting_program)
  virel_library(virel_app_records
    SOURCES ${_dir}/records_wiring.cpp
    DEPS virel_coach_records virel_coach_program virel_meeting_program virel_meeting virel_core virel_auth virel_backend)
endif()
