# Speech-to-text building blocks without the socket: relay addresses and frames, results and
# deltas, back-off, usage reports and attempt receipts.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_stt_core
  SOURCES ${_dir}/relay_protocol.cpp ${_dir}/results.cpp ${_dir}/backoff.cpp ${_dir}/usage_report.cpp
          ${_dir}/receipts.cpp
  DEPS virel_runtime virel_http nlohmann_json::nlohmann_json)
# The program's wiring of the sign-in layer into the STT code.
if(TARGET virel_auth)
  virel_library(virel_stt_backend SOURCES ${_dir}/backend_access.cpp DEPS virel_stt_core virel_auth)
endif()
