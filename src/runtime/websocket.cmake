# WebSocket client (Boost.Beast, kept to one translation unit: it is slow and heavy to compile).
virel_library(virel_websocket
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_beast.cpp
  DEPS virel_runtime OpenSSL::SSL OpenSSL::Crypto)
