# The persisted stealth mode file (stealth.json).
virel_library(virel_stealth_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stealth_file.cpp
  DEPS virel_platform virel_runtime)
