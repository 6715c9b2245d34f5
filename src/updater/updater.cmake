# Self-update: manifest and versions, minisign verification, the package and the updatable folder,
# the update run and the start-up update check.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
virel_library(virel_updater
  SOURCES ${_dir}/updater_minisign.cpp ${_dir}/updater_manifest.cpp ${_dir}/updater_package.cpp
          ${_dir}/updater.cpp ${_dir}/update_check.cpp
  DEPS virel_core virel_http virel_runtime PkgConfig::SODIUM PkgConfig::LIBARCHIVE)
