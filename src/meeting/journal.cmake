set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_journal
  SOURCES ${_dir}/journal_files.cpp ${_dir}/recovery_state.cpp ${_dir}/recovery_journal.cpp
          ${_dir}/recovery_owner.cpp ${_dir}/recovery_registry.cpp
  DEPS virel_platform virel_runtime nlohmann_json::nlohmann_json)
