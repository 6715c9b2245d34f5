# The webview application shell: builder, managed state, plugins, bridge, asset scheme, the
# in-memory back end (unit tests) and, with the GUI, the GTK 3 + WebKitGTK back end.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_library(virel_shell
  SOURCES ${_dir}/app.cpp ${_dir}/asset_protocol.cpp ${_dir}/bridge_script.cpp
          ${_dir}/headless_backend.cpp ${_dir}/plugins_builtin.cpp ${_dir}/plugins_system.cpp
          ${_dir}/single_instance.cpp ${_dir}/desktop.cpp ${_dir}/main_thread.cpp
          ${_dir}/test_control.cpp
  DEPS virel_config virel_platform virel_runtime Threads::Threads)
