# The coach's screenshot: resampling, JPEG encoding and the command's flow (any build), and the
# X11 screen source (GUI builds).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
virel_library(virel_coach_screenshot
  SOURCES ${_dir}/screenshot.cpp
  DEPS virel_runtime PkgConfig::LIBJPEG)
if(VIREL_BUILD_GUI)
  if(NOT TARGET PkgConfig::XRANDR)
    pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET xrandr)
  endif()
  if(NOT TARGET PkgConfig::XEXT)
    pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
  endif()
  virel_library(virel_coach_screen_x11
    SOURCES ${_dir}/screen_x11.cpp
    DEPS virel_coach_screenshot PkgConfig::X11 PkgConfig::XRANDR PkgConfig::XEXT)
endif()
# The resampler's loops are the command's hot path: let the compiler vectorise them.
set_source_files_properties(${_dir}/screenshot.cpp PROPERTIES COMPILE_OPTIONS "-O3")
