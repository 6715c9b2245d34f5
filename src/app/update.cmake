# The updater's wiring into the program (command, start-up task).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_app_update_wiring
  SOURCES ${_dir}/update_wiring.cpp
  DEPS virel_updater virel_app_shell)

# The installed form: <build>/update/versions/<version>/ (bin/ with RPATH $ORIGIN/../lib, lib/ the
# pinned ONNX Runtime, share/ the voice-activity model, VERSION), made with every build; and the
# update package, that folder as a gzip tar archive (target update_package, signed separately with
# minisign by the release process).
if(TARGET virel-assistant)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/config/app_config.cpp _version_line REGEX "c\\.version = SemVer\\{")
  string(REGEX MATCH "SemVer\\{([0-9]+), ([0-9]+), ([0-9]+)" _ "${_version_line}")
  set(VIREL_APP_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/config/app_config.cpp)
  set_target_properties(virel-assistant PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  file(WRITE ${CMAKE_BINARY_DIR}/update-version/VERSION "${VIREL_APP_VERSION}\n")
  install(TARGETS virel-assistant RUNTIME DESTINATION bin COMPONENT update)
  install(FILES ${CMAKE_BINARY_DIR}/update-version/VERSION DESTINATION . COMPONENT update)
  if(VIREL_HAVE_ORT)
    get_filename_component(_ort_real ${VIREL_ORT_DIR}/lib/libonnxruntime.so.1 REALPATH)
    install(FILES ${_ort_real} DESTINATION lib RENAME libonnxruntime.so.1 COMPONENT update)
  endif()
  if(EXISTS ${VIREL_VAD_MODEL})
    install(FILES ${VIREL_VAD_MODEL} DESTINATION share/models COMPONENT update)
  endif()
  set(_stage ${CMAKE_BINARY_DIR}/update/versions/${VIREL_APP_VERSION})
  add_custom_target(update_folder ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${_stage} --component update
    DEPENDS virel-assistant
    COMMENT "Installed form in ${_stage}"
    VERBATIM)
  set(_package ${CMAKE_BINARY_DIR}/update/virel-assistant-${VIREL_APP_VERSION}.tar.gz)
  add_custom_target(update_package
    COMMAND ${CMAKE_COMMAND} -E chdir ${_stage} ${CMAKE_COMMAND} -E tar czf ${_package} VERSION bin lib share
    DEPENDS update_folder
    COMMENT "Update package ${_package}"
    VERBATIM)
endif()
