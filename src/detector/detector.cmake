# The meeting detector and the meeting prompt: the scan and its decision, the detector loop, the
# prompt's rules and commands (any build); the program's desktop for the prompt (GUI builds).
set(_detector_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(DETECTOR_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
virel_library(virel_detector
  SOURCES ${_detector_dir}/known_apps.cpp ${_detector_dir}/detection.cpp ${_detector_dir}/prompt.cpp
          ${_detector_dir}/detector_loop.cpp ${_detector_dir}/prompt_state.cpp
  DEPS virel_platform_detector virel_runtime virel_shell PkgConfig::DETECTOR_GLIB)
