# Browser sign-in, re-authentication, sign-out and the account API proxy.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_auth_signin
  SOURCES ${_dir}/signin_parts.cpp ${_dir}/loopback_server.cpp ${_dir}/signin.cpp ${_dir}/signout.cpp
          ${_dir}/account_api.cpp
  DEPS virel_auth PkgConfig::CPP_HTTPLIB)
