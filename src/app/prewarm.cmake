# Start-up network prewarm of the backend and identity-server connections.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_prewarm
  SOURCES ${_dir}/prewarm.cpp
  DEPS virel_backend virel_http virel_runtime)
