set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_journal
  SOURCES ${_dir}/journal_files.cpp ${_dir}/recovery_state.cpp ${_dir}/recovery_journal.cpp
          ${_dir}/recovery_owner.cpp ${_dir}/recovery_registry.cpp
  DEPS virel_platform virel_runtime nlohmann_json::nlohmann_json)
# The session owner comes from the sign-in layer; kept in its own library so the journal itself
# does not depend on it.
if(TARGET virel_auth)
  virel_library(virel_journal_session SOURCES ${_dir}/recovery_session.cpp DEPS virel_journal virel_auth)
endif()
