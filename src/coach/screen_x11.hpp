// The screen through the program's own Xlib connection (opened on the calling thread, closed
// when the source is destroyed): monitors from XRandR in device pixels, pixels by shared memory
// with a plain image read as the fallback. X errors on this connection become texts.
#pragma once
#include <memory>

#include "coach/screenshot.hpp"

namespace virel::coach {

Result<std::unique_ptr<ScreenSource>> open_x11_screen();

}  // namespace virel::coach
