# Async runtime, channels, clock and the HTTP client (the latter against the service stand-in).
virel_test(virel_async_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/async_test.cpp
  DEPS virel_runtime
  LABELS core)
virel_test(virel_http_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  DEPS virel_http virel_test_standin
  LABELS core)
