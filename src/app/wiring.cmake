# The subsystems this build carries, wired into the program's dispatcher and set-up.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET virel-assistant AND TARGET virel_settings AND TARGET virel_stealth_file)
  virel_library(virel_app_wiring
    SOURCES ${_dir}/wiring.cpp
    DEPS virel_app_shell virel_settings virel_stealth_file)
  if(TARGET virel_auth)
    target_link_libraries(virel_app_wiring PUBLIC virel_auth)
    target_compile_definitions(virel_app_wiring PRIVATE VIREL_WIRE_AUTH=1)
  endif()
  if(TARGET virel_journal)
    target_link_libraries(virel_app_wiring PUBLIC virel_journal)
    target_compile_definitions(virel_app_wiring PRIVATE VIREL_WIRE_JOURNAL=1)
  endif()
  target_link_libraries(virel-assistant PRIVATE virel_app_wiring)
  target_compile_definitions(virel-assistant PRIVATE VIREL_HAVE_WIRING=1)
endif()
