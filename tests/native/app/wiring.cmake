# The program's full wiring gives every neighbour operation and command body (builds with the
# program, where the wiring exists).
if(TARGET virel_app_wiring)
  virel_test(virel_app_wiring_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_wiring_test.cpp
    DEPS virel_app_wiring
    LABELS core)
endif()
