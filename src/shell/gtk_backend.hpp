// The program's window back end: GTK 3 on X11 (forced, before GTK starts) with one WebKitGTK
// view per window. All four pages share one web process (each later view is related to the first)
// and render without hardware acceleration. Pages come only from the "app" scheme (secure, CORS
// enabled); navigation elsewhere and bridge messages from other origins are refused; developer
// extras are on only in debug builds. The tray is an Ayatana application indicator. Exclusion
// from screen capture has no X11 equivalent: it is recorded on the window as the X property
// _VIREL_CAPTURE_EXCLUDED (CARDINAL, 1 or 0) so it can be checked.
#pragma once
#include <memory>

#include "shell/backend.hpp"

namespace virel::shell {

// Null when the display cannot be opened.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace virel::shell
