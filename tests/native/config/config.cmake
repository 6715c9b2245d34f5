virel_test(virel_config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  DEPS virel_config virel_config_assets virel_runtime PkgConfig::BROTLI
  LABELS core)
