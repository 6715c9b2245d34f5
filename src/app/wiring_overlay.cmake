# The overlay subsystem wired into the program (GUI builds, beside the other wiring).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET virel_app_wiring AND TARGET virel_overlay_x11)
  virel_library(virel_app_overlay
    SOURCES ${_dir}/overlay_wiring.cpp
    DEPS virel_app_shell virel_overlay_x11 virel_overlay_host)
  target_link_libraries(virel_app_wiring PUBLIC virel_app_overlay)
endif()
