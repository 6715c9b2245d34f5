# The meeting detector and prompt wired into the program (GUI builds, beside the other wiring).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET virel_app_wiring AND TARGET virel_platform_x11 AND TARGET virel_overlay_host)
  virel_library(virel_app_detector
    SOURCES ${_dir}/detector_wiring.cpp
    DEPS virel_app_shell virel_detector virel_overlay_host virel_platform_x11 virel_platform_guard virel_settings virel_shortcuts)
  target_link_libraries(virel_app_wiring PUBLIC virel_app_detector)
endif()
