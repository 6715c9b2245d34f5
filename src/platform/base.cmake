set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_platform
  SOURCES ${_dir}/folders.cpp ${_dir}/atomic_file.cpp ${_dir}/credential_store.cpp ${_dir}/credential_store_libsecret.cpp
          ${_dir}/hotkeys_fake.cpp
  DEPS virel_runtime PkgConfig::LIBSECRET)
