# Self-update: manifest and versions, minisign verification, the package and the updatable folder,
# the update run; and its wiring into the program (command, start-up task).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
virel_library(virel_app_updater
  SOURCES ${_dir}/updater_minisign.cpp ${_dir}/updater_manifest.cpp ${_dir}/updater_package.cpp
          ${_dir}/updater.cpp ${_dir}/update_check.cpp
  DEPS virel_app_core virel_http virel_runtime PkgConfig::SODIUM PkgConfig::LIBARCHIVE)
virel_library(virel_app_update_wiring
  SOURCES ${_dir}/update_wiring.cpp
  DEPS virel_app_updater virel_app_shell)
