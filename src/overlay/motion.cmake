# The overlay's motion: runtime (mailbox, generations), geometry and monitors, the worker.
virel_library(virel_overlay_motion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_runtime.cpp
          ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
          ${CMAKE_CURRENT_LIST_DIR}/motion_worker.cpp
          ${CMAKE_CURRENT_LIST_DIR}/geometry_apply.cpp
  DEPS virel_runtime)

# Stealth mode and capture protection.
virel_library(virel_overlay_protection
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protection.cpp
  DEPS virel_stealth_file virel_runtime)

# The subsystem inside the program: runtimes, worker thread, guide, drag, reveals, commands.
virel_library(virel_overlay_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host.cpp
  DEPS virel_overlay_motion virel_overlay_protection virel_platform_guard virel_shell virel_runtime)
if(VIREL_BUILD_GUI)
  virel_library(virel_overlay_x11
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_x11_port.cpp
    DEPS virel_overlay_host virel_platform_x11)
  target_compile_options(virel_overlay_x11 PRIVATE -Wno-pedantic -Wno-deprecated-declarations)
endif()
