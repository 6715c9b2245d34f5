# What the meeting detector reads of the system: the process table (/proc) and the audio streams
# of all applications (libpulse).
set(_platform_detector_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_platform_detector
  SOURCES ${_platform_detector_dir}/processes_proc.cpp ${_platform_detector_dir}/audio_sessions_pulse.cpp
  DEPS virel_runtime PkgConfig::LIBPULSE)
