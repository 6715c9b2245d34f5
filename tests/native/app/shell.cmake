virel_test(virel_app_shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_commands_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_events_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wiring_check_test.cpp
  DEPS virel_app_shell
  LABELS core)
target_include_directories(virel_app_shell_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)

# Building the program alone (as scripts/run.sh does) must bring the voice model beside it, where
# the program looks first; without it every meeting runs with voice detection off.
if(TARGET virel-assistant AND CMAKE_GENERATOR STREQUAL "Ninja" AND EXISTS ${VIREL_VAD_MODEL})
  add_test(NAME ProgramTarget.BringsTheVoiceModel
    COMMAND sh -c "${CMAKE_MAKE_PROGRAM} -C '${CMAKE_BINARY_DIR}' -t inputs virel-assistant | grep -q 'silero_vad[.]onnx$'")
endif()
