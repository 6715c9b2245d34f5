set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_runtime
  SOURCES ${_dir}/env.cpp ${_dir}/utf8.cpp ${_dir}/crypto.cpp ${_dir}/uuid.cpp ${_dir}/json.cpp ${_dir}/log.cpp
  DEPS nlohmann_json::nlohmann_json fmt::fmt OpenSSL::Crypto Threads::Threads)
