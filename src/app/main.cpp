// The process entry: names the main thread and hands over to run(), which never returns.
#include <string>
#include <vector>

#include "app/run.hpp"
#include "runtime/async_runtime.hpp"
#include "shell/desktop.hpp"
#include "shell/gtk_backend.hpp"
#ifdef VIREL_HAVE_WIRING
#include "app/wiring.hpp"
#endif

int main(int argc, char** argv) {
  // First, while this is the only thread: it changes the environment that GTK and WebKit read.
  virel::shell::desktop::prepare_web_rendering_environment();
  virel::runtime::set_current_thread_name("main");
  virel::app::RunOptions options;
  options.args.assign(argv, argv + argc);
  options.make_backend = [] { return virel::shell::make_gtk_backend(); };
  // The pages take the same paths as on Windows: the overlay moves through the native motion
  // commands, the stealth mode is native, and meeting starts are suggested by the detector.
  options.platform.windows_compatible = true;
  options.platform.features = {"tray", "autostart", "native-motion", "stealth", "meeting-detector"};
#ifdef VIREL_HAVE_WIRING
  virel::app::wire_run_options(options);
#endif
  virel::app::run(std::move(options));
}
