set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_journal_tests
  SOURCES ${_dir}/recovery_state_test.cpp ${_dir}/recovery_journal_test.cpp ${_dir}/recovery_registry_test.cpp
          ${_dir}/journal_crash_test.cpp
  DEPS virel_journal
  LABELS core)
if(TARGET virel_journal_session)
  virel_test(virel_journal_session_tests SOURCES ${_dir}/recovery_session_test.cpp DEPS virel_journal_session LABELS core)
endif()
