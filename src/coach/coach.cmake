# Coach questions: body, event-stream reader, error codes, context upload, recovery and the call.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_coach
  SOURCES ${_dir}/coach_codes.cpp ${_dir}/sse_reader.cpp ${_dir}/coach_body.cpp ${_dir}/coach_transport.cpp
          ${_dir}/coach_recovery.cpp ${_dir}/context_upload.cpp ${_dir}/coach_stream.cpp
  DEPS virel_runtime virel_http virel_coach_receipt nlohmann_json::nlohmann_json)
# The program's transport and sign-in access.
virel_library(virel_coach_program
  SOURCES ${_dir}/coach_program.cpp
  DEPS virel_coach virel_auth)
