set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_coach_screenshot_test
  SOURCES ${_dir}/screenshot_test.cpp
  DEPS virel_coach_screenshot virel_overlay_protection PkgConfig::LIBJPEG
  LABELS core)
target_include_directories(virel_coach_screenshot_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
