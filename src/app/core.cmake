# Application core: client session id, AppState, update gate, log sink and the start of logging.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_app_core
  SOURCES ${_dir}/session_id.cpp ${_dir}/app_state.cpp ${_dir}/update_gate.cpp ${_dir}/log_sink.cpp
          ${_dir}/start_logging.cpp
  DEPS virel_runtime virel_http nlohmann_json::nlohmann_json)
