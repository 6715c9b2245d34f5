# Settings tests: shortcut bindings and accelerators, quick settings file and commands, native
# localisation, and the stealth file.
set(_settings_tests ${CMAKE_CURRENT_LIST_DIR})

virel_test(settings_global_shortcuts_test
  SOURCES ${_settings_tests}/global_shortcuts_test.cpp
  DEPS virel_settings LABELS core)

virel_test(settings_quick_settings_test
  SOURCES ${_settings_tests}/quick_settings_test.cpp ${_settings_tests}/quick_settings_commands_test.cpp
  DEPS virel_settings LABELS core)

virel_test(settings_native_localization_test
  SOURCES ${_settings_tests}/native_localization_test.cpp
  DEPS virel_settings LABELS core)

# The catalogue embedding end to end: the build's generator turns small fixture catalogues into a
# source compiled into this test, whose definition of the embedded table stands in for the
# program's (the object file wins over the library's archive member).
set(_settings_fixture_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/settings/fixture_catalogues.cpp)
add_custom_command(OUTPUT ${_settings_fixture_cpp}
  COMMAND ${CMAKE_COMMAND} -DLOCALES_DIR=${_settings_tests}/fixtures/locales -DOUT=${_settings_fixture_cpp}
          -P ${PROJECT_SOURCE_DIR}/src/settings/tools/embed_catalogues.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/src/settings/tools/embed_catalogues.cmake
          ${_settings_tests}/fixtures/locales/ru.json ${_settings_tests}/fixtures/locales/en.json
          ${_settings_tests}/fixtures/locales/de.json ${_settings_tests}/fixtures/locales/fr.json
  VERBATIM)
virel_test(settings_embedded_catalogues_test
  SOURCES ${_settings_tests}/embedded_catalogues_test.cpp ${_settings_fixture_cpp}
  DEPS virel_settings LABELS core)

virel_test(settings_stealth_file_test
  SOURCES ${_settings_tests}/stealth_file_test.cpp
  DEPS virel_stealth_file LABELS core)

virel_test(settings_shortcuts_test
  SOURCES ${_settings_tests}/shortcut_worker_test.cpp ${_settings_tests}/shortcut_runtime_test.cpp
          ${_settings_tests}/visibility_test.cpp
  DEPS virel_shortcuts LABELS core)
