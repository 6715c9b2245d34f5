# Quick settings, global shortcut bindings and accelerators, native localisation.
set(_settings_dir ${CMAKE_CURRENT_LIST_DIR})
set(_settings_catalogues_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/settings/embedded_catalogues.cpp)

# The front end's locale catalogues are embedded at build time. The generator runs on every build
# (it is cheap) and rewrites its output only when a catalogue changed or appeared.
add_custom_target(virel_settings_catalogues
  COMMAND ${CMAKE_COMMAND} -DLOCALES_DIR=${PROJECT_SOURCE_DIR}/web/src/locales -DOUT=${_settings_catalogues_cpp}
          -P ${_settings_dir}/tools/embed_catalogues.cmake
  BYPRODUCTS ${_settings_catalogues_cpp}
  COMMENT "Embedding locale catalogues"
  VERBATIM)

virel_library(virel_settings
  SOURCES ${_settings_dir}/text_util.cpp ${_settings_dir}/global_shortcuts.cpp ${_settings_dir}/quick_settings.cpp
          ${_settings_dir}/quick_settings_commands.cpp ${_settings_dir}/native_localization.cpp
          ${_settings_catalogues_cpp}
  DEPS virel_platform virel_runtime)

# The shortcut runtime and worker, and the assistant surfaces toggle.
virel_library(virel_shortcuts
  SOURCES ${_settings_dir}/shortcut_runtime.cpp ${_settings_dir}/shortcut_worker.cpp ${_settings_dir}/visibility.cpp
  DEPS virel_settings virel_overlay_motion virel_platform virel_runtime)
add_dependencies(virel_settings virel_settings_catalogues)
# Catalogues are longer than the 64 KiB string literals the standard promises; g++ has no limit.
set_source_files_properties(${_settings_catalogues_cpp} PROPERTIES GENERATED TRUE COMPILE_OPTIONS -Wno-overlength-strings)
