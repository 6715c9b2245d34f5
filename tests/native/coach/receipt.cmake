set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_coach_receipt_test
  SOURCES ${_dir}/receipt_test.cpp
  DEPS virel_coach_receipt
  LABELS core)
