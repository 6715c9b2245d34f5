# The overlay's motion: runtime (mailbox, generations), geometry and monitors, the worker.
virel_library(virel_overlay_motion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_runtime.cpp
          ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp
          ${CMAKE_CURRENT_LIST_DIR}/motion_worker.cpp
          ${CMAKE_CURRENT_LIST_DIR}/geometry_apply.cpp
  DEPS virel_runtime)
