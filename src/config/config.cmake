# Application configuration, command access table and the embedded front end.
set(_dir ${CMAKE_CURRENT_LIST_DIR})

set(VIREL_OPEN_HOSTS "id.lumavexion.com;app.lumavexion.com;checkout.paylane.com;pay.paylane.com;mail.google.com;outlook.live.com"
    CACHE STRING "The six hosts the shell's open pattern allows (identity, service, two payment, two web-mail)")
set(VIREL_OPEN_HOSTS_CXX "")
foreach(_host IN LISTS VIREL_OPEN_HOSTS)
  if(VIREL_OPEN_HOSTS_CXX)
    string(APPEND VIREL_OPEN_HOSTS_CXX ", ")
  endif()
  string(APPEND VIREL_OPEN_HOSTS_CXX "\"${_host}\"")
endforeach()
configure_file(${_dir}/build_info.hpp.in ${CMAKE_BINARY_DIR}/generated/config/build_info.hpp @ONLY)

virel_library(virel_config
  SOURCES ${_dir}/app_config.cpp ${_dir}/capabilities.cpp ${_dir}/assets.cpp
  DEPS virel_runtime nlohmann_json::nlohmann_json PkgConfig::BROTLI)
target_include_directories(virel_config PUBLIC ${CMAKE_BINARY_DIR}/generated)

# Host tool that compresses the front-end build into a generated source.
add_executable(virel_asset_pack ${_dir}/tools/asset_pack.cpp)
virel_defaults(virel_asset_pack)
target_link_libraries(virel_asset_pack PRIVATE virel_runtime PkgConfig::BROTLI)

# The front end comes from web/dist; without it (configure before the front-end build) a tiny
# page set keeps the program buildable and runnable.
set(_web_dist ${PROJECT_SOURCE_DIR}/web/dist)
file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${_web_dist}/*)
if(EXISTS ${_web_dist}/index.html)
  set(VIREL_ASSET_SOURCE ${_web_dist})
else()
  set(VIREL_ASSET_SOURCE ${_dir}/fallback_pages)
  file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${_dir}/fallback_pages/*)
  message(STATUS "web/dist not built: embedding the fallback pages")
endif()
set(_assets_cpp ${CMAKE_BINARY_DIR}/generated/config/assets_generated.cpp)
set(_assets_bin ${CMAKE_BINARY_DIR}/generated/config/assets_generated.bin)
add_custom_command(OUTPUT ${_assets_cpp} ${_assets_bin}
  COMMAND virel_asset_pack ${VIREL_ASSET_SOURCE} ${_assets_cpp} ${_assets_bin}
  DEPENDS virel_asset_pack ${_dist_files}
  COMMENT "Packing the front end into the program"
  VERBATIM)
set_source_files_properties(${_assets_cpp} PROPERTIES OBJECT_DEPENDS ${_assets_bin})
add_library(virel_config_assets STATIC ${_assets_cpp})
target_link_libraries(virel_config_assets PUBLIC virel_config)
target_include_directories(virel_config_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
