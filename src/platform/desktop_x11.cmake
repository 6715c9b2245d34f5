# The activation guard (any build) and the X11 desktop layer of the overlay (GUI builds).
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_platform_guard
  SOURCES ${_dir}/activation_guard.cpp
  DEPS virel_runtime)
if(VIREL_BUILD_GUI)
  pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET xrandr)
  pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
  virel_library(virel_platform_x11
    SOURCES ${_dir}/desktop_x11.cpp ${_dir}/hotkeys_x11.cpp ${_dir}/foreground_x11.cpp
    DEPS virel_runtime PkgConfig::GTK3 PkgConfig::X11 PkgConfig::XRANDR PkgConfig::XEXT)
  target_compile_options(virel_platform_x11 PRIVATE -Wno-pedantic -Wno-deprecated-declarations)
endif()
