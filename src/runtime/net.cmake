# Async runtime, channels and the injectable clock join the runtime library; the HTTP client is
# its own library so that only code that talks HTTP links libcurl.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(virel_runtime PRIVATE ${_dir}/async_runtime.cpp ${_dir}/clock.cpp)
target_link_libraries(virel_runtime PUBLIC Boost::headers Threads::Threads)
virel_library(virel_http
  SOURCES ${_dir}/http_client.cpp
  DEPS virel_runtime CURL::libcurl)
# The shape check of service paths that pages ask the program to forward.
virel_library(virel_api_path
  SOURCES ${_dir}/api_path.cpp
  DEPS virel_runtime)
