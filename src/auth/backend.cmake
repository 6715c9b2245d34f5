# Backend origin, application secret, account API origin and the backend probes.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_backend
  SOURCES ${_dir}/backend.cpp
  DEPS virel_runtime virel_http)
target_compile_definitions(virel_backend PRIVATE
  VIREL_BUILTIN_BACKEND_ORIGIN="${VIREL_BACKEND_ORIGIN}"
  VIREL_BUILTIN_APP_SECRET="${VIREL_APP_SECRET}"
  VIREL_BUILTIN_ACCOUNT_API_ORIGIN="${VIREL_ACCOUNT_API_ORIGIN}")
