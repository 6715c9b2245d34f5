# The application's shared state below every subsystem: AppState and its cells, the update gate,
# the command table types, the client session id and the command argument decoder.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_core
  SOURCES ${_dir}/session_id.cpp ${_dir}/app_state.cpp ${_dir}/update_gate.cpp ${_dir}/arg_decoder.cpp
  DEPS virel_shell virel_runtime nlohmann_json::nlohmann_json)
