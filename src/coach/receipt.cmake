# The coach's context receipt check, shared by the coach stream and the meetings proxy.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_coach_receipt
  SOURCES ${_dir}/context_receipt.cpp
  DEPS nlohmann_json::nlohmann_json)
