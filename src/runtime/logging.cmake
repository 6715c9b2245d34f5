# Logging back end: target-prefix filter, console formatter (spdlog), record layers.
target_sources(virel_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/log_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_console.cpp)
target_link_libraries(virel_runtime PUBLIC spdlog::spdlog)
