# The coach's screenshot wired into the program (GUI builds: it needs the overlay's protection).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
if(TARGET virel_app_wiring AND TARGET virel_overlay_host AND TARGET virel_coach_screen_x11)
  virel_library(virel_app_screenshot
    SOURCES ${_dir}/screenshot_wiring.cpp
    DEPS virel_app_shell virel_overlay_host virel_coach_screen_x11)
  target_link_libraries(virel_app_wiring PUBLIC virel_app_screenshot)
  target_compile_definitions(virel_app_wiring PRIVATE VIREL_HAVE_SCREENSHOT=1)
endif()
