# The program's shell side: dispatcher, set-up, shell commands, home window, tray, window events,
# main-thread helpers and the run sequence; and, with the GUI, the executable.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_app_shell
  SOURCES ${_dir}/dispatcher.cpp ${_dir}/shell_commands.cpp ${_dir}/neighbours.cpp
          ${_dir}/window_helpers.cpp ${_dir}/test_ops.cpp ${_dir}/tray_test_ops.cpp ${_dir}/home_window.cpp ${_dir}/tray.cpp ${_dir}/window_events.cpp
          ${_dir}/setup.cpp ${_dir}/run.cpp
  DEPS virel_shell virel_core virel_logging virel_updater virel_app_icons virel_config_assets virel_config virel_runtime
       virel_shortcuts)
if(VIREL_BUILD_GUI AND TARGET virel_shell_gtk)
  add_executable(virel-assistant ${_dir}/main.cpp)
  virel_defaults(virel-assistant)
  target_link_libraries(virel-assistant PRIVATE virel_app_shell virel_shell_gtk)
  set_target_properties(virel-assistant PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/app)
  # The program looks for the voice model beside itself first: building the program alone (as
  # scripts/run.sh does) must bring the model along, or every meeting runs without voice detection.
  if(TARGET virel_vad_model_copy)
    add_dependencies(virel-assistant virel_vad_model_copy)
  endif()
endif()
