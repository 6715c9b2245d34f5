# The webview application shell: builder, managed state, plugins, bridge, asset scheme, the
# in-memory back end (unit tests) and, with the GUI, the GTK 3 + WebKitGTK back end.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_shell
  SOURCES ${_dir}/app.cpp ${_dir}/asset_protocol.cpp ${_dir}/bridge_script.cpp
          ${_dir}/headless_backend.cpp ${_dir}/plugins_builtin.cpp ${_dir}/plugins_system.cpp
          ${_dir}/single_instance.cpp ${_dir}/desktop.cpp ${_dir}/main_thread.cpp
          ${_dir}/test_control.cpp ${_dir}/bridge_message.cpp ${_dir}/window_geometry.cpp ${_dir}/job_queue.cpp
  DEPS virel_config virel_platform virel_runtime Threads::Threads)

if(VIREL_BUILD_GUI)
  virel_library(virel_shell_gtk
    SOURCES ${_dir}/gtk_backend.cpp
    DEPS virel_shell virel_platform_guard PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11)
  if(TARGET PkgConfig::APPINDICATOR)
    target_link_libraries(virel_shell_gtk PUBLIC PkgConfig::APPINDICATOR)
    target_compile_definitions(virel_shell_gtk PRIVATE VIREL_HAVE_APPINDICATOR=1)
  endif()
  # GTK's and WebKit's headers trip the strict warnings of the project's own code.
  target_compile_options(virel_shell_gtk PRIVATE -Wno-pedantic -Wno-deprecated-declarations)
endif()
