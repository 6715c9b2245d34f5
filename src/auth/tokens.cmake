# Tokens, token bundle in the credential store, identity records and the session command.
set(VIREL_IDENTITY_REALM_URL "http://127.0.0.1:8787/realms/virel" CACHE STRING
    "Identity server realm URL (the ID token issuer; https, or http on a loopback host)")
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_auth
  SOURCES ${_dir}/http_text.cpp ${_dir}/identity_config.cpp ${_dir}/background.cpp ${_dir}/token_bundle.cpp
          ${_dir}/identity.cpp ${_dir}/auth_context.cpp ${_dir}/access_token.cpp ${_dir}/session.cpp
  DEPS virel_runtime virel_platform virel_http virel_backend)
target_compile_definitions(virel_auth PRIVATE VIREL_IDENTITY_REALM_URL="${VIREL_IDENTITY_REALM_URL}")
