# The log sink (records batched to the service's log endpoint) and the start of logging.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_logging
  SOURCES ${_dir}/log_sink.cpp ${_dir}/start_logging.cpp
  DEPS virel_core virel_runtime virel_http nlohmann_json::nlohmann_json)
