/*
 * Reads monitors and pixels from the X server over a private connection and turns X errors, which
 * Xlib reports through a callback, into returned texts. open_x11_screen installs the shared error
 * handler and registers the connection. The monitor and image requests are then bracketed by
 * clear_error, XSync and take_error, so that an error reaches the call that caused it. grab tries
 * shared memory first and falls back to a plain read; both paths end in convert, which packs the
 * image as RGB.
 */
#include "coach/screen_x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <set>
#include <string>

namespace virel::coach {
namespace {

// Xlib's error handler is process-wide. Errors on the capture connections are recorded for them;
// every other connection's errors go to the handler that was there before (the toolkit's).
std::mutex g_errors_mutex;
std::set<Display*> g_ours;                        // guarded by g_errors_mutex
XErrorHandler g_previous = nullptr;
std::once_flag g_install_once;

// A slot that clear_error opens and take_error removes; an empty text means that no error has come
// in since.
struct OwnedError {
  Display* display;
  std::string text;
};
std::vector<OwnedError> g_errors;  // guarded by g_errors_mutex

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_errors_mutex);
    if (g_ours.contains(display)) {
      char text[256] = {0};
      XGetErrorText(display, event->error_code, text, sizeof text);
      // Only the first error fills the slot, since later ones may just follow from it. With no
      // slot open for the display, the error is dropped.
      for (auto& e : g_errors)
        if (e.display == display && e.text.empty())
          e.text = std::string(text) + " (request " + std::to_string(event->request_code) + "." +
                   std::to_string(event->minor_code) + ")";
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

class X11Screen final : public ScreenSource {
 public:
  explicit X11Screen(Display* d) : d_(d) {}
  ~X11Screen() override {
    {
      // Unregistered before the close: the freed address could be given to another connection,
      // whose errors would then be swallowed here.
      std::lock_guard lock(g_errors_mutex);
      g_ours.erase(d_);
      std::erase_if(g_errors, [this](const OwnedError& e) { return e.display == d_; });
    }
    XCloseDisplay(d_);
  }

  Result<std::vector<ScreenMonitor>> monitors() override {
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(d_, &event_base, &error_base)) return fail("XRandR is not available");
    clear_error();
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &count);
    // Xlib delivers errors when it reads them from the connection, so the sync makes sure an error
    // is recorded before take_error looks.
    XSync(d_, False);
    if (auto e = take_error(); !e.empty()) {
      if (info) XRRFreeMonitors(info);
      return fail(e);
    }
    if (!info) return fail("XRRGetMonitors failed");
    std::vector<ScreenMonitor> out;
    for (int i = 0; i < count; ++i)
      out.push_back({ScreenRect{info[i].x, info[i].y, info[i].width, info[i].height}, info[i].primary != 0});
    XRRFreeMonitors(info);
    return out;
  }

  Result<RgbImage> grab(const ScreenRect& area) override {
    // Checked before the casts below, where a negative size would turn into a huge unsigned one.
    if (area.width <= 0 || area.height <= 0 || area.width > 32767 || area.height > 32767)
      return fail("bad monitor area");
    const auto w = static_cast<unsigned>(area.width);
    const auto h = static_cast<unsigned>(area.height);
    // Whatever makes the shared-memory path fail, its error is dropped and the plain read decides
    // the outcome.
    if (auto shm = grab_shm(area, w, h)) return shm;
    return grab_plain(area, w, h);
  }

 private:
  void clear_error() {
    std::lock_guard lock(g_errors_mutex);
    std::erase_if(g_errors, [this](const OwnedError& e) { return e.display == d_; });
    g_errors.push_back({d_, {}});
  }
  std::string take_error() {
    std::lock_guard lock(g_errors_mutex);
    std::string text;
    for (auto& e : g_errors)
      if (e.display == d_) text = e.text;
    std::erase_if(g_errors, [this](const OwnedError& e) { return e.display == d_; });
    return text;
  }

  static Result<RgbImage> convert(XImage* img, unsigned w, unsigned h) {
    if (img->bits_per_pixel != 32 || img->depth < 24) return fail("unsupported pixel format (depth " + std::to_string(img->depth) + ")");
    RgbImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
    // In this layout pixel 0x112233 lies in memory as 33 22 11 and an unused byte, so the channels
    // can be copied in reverse without XGetPixel.
    const bool bgrx = rm == 0xff0000 && gm == 0xff00 && bm == 0xff && img->byte_order == LSBFirst;
    std::uint8_t* dst = out.pixels.data();
    for (unsigned y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
      if (bgrx) {
        for (unsigned x = 0; x < w; ++x, dst += 3) {
          dst[0] = row[x * 4 + 2];
          dst[1] = row[x * 4 + 1];
          dst[2] = row[x * 4];
        }
      } else {
        for (unsigned x = 0; x < w; ++x, dst += 3) {
          const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
          // Shifts the channel down to bit 0: mask 0xff00 on pixel 0x112233 gives a shift of 8 and
          // the value 0x22. A zero mask returns early because the loop needs a set bit to stop.
          auto channel = [p](unsigned long mask) {
            if (!mask) return std::uint8_t{0};
            int shift = 0;
            while (!((mask >> shift) & 1)) ++shift;
            return static_cast<std::uint8_t>(((p & mask) >> shift) & 0xff);
          };
          dst[0] = channel(rm);
          dst[1] = channel(gm);
          dst[2] = channel(bm);
        }
      }
    }
    return out;
  }

  Result<RgbImage> grab_shm(const ScreenRect& area, unsigned w, unsigned h) {
    if (!XShmQueryExtension(d_)) return fail("no shared memory");
    const int screen = DefaultScreen(d_);
    XShmSegmentInfo seg{};
    XImage* img = XShmCreateImage(d_, DefaultVisual(d_, screen), static_cast<unsigned>(DefaultDepth(d_, screen)), ZPixmap,
                                  nullptr, &seg, w, h);
    if (!img) return fail("XShmCreateImage failed");
    seg.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (seg.shmid < 0) {
      XDestroyImage(img);
      return fail("shmget failed");
    }
    seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
    seg.readOnly = False;
    Result<RgbImage> result = fail("XShmGetImage failed");
    // shmat reports failure as -1, not as a null pointer.
    if (seg.shmaddr != reinterpret_cast<char*>(-1)) {
      clear_error();
      const bool attached = XShmAttach(d_, &seg);
      // The server has to attach before the segment is marked for removal. Marking it this early
      // keeps it from outliving the processes if one of them dies.
      XSync(d_, False);
      shmctl(seg.shmid, IPC_RMID, nullptr);  // freed once both sides detach
      if (attached && take_error().empty()) {
        clear_error();
        const bool got = XShmGetImage(d_, DefaultRootWindow(d_), img, static_cast<int>(area.x), static_cast<int>(area.y), AllPlanes);
        XSync(d_, False);
        auto e = take_error();
        if (got && e.empty()) result = convert(img, w, h);
        XShmDetach(d_, &seg);
        XSync(d_, False);
      } else {
        take_error();
      }
      shmdt(seg.shmaddr);
    } else {
      shmctl(seg.shmid, IPC_RMID, nullptr);
    }
    // The pixels were in the segment just detached, so the image must not keep pointing at them.
    img->data = nullptr;
    XDestroyImage(img);
    return result;
  }

  Result<RgbImage> grab_plain(const ScreenRect& area, unsigned w, unsigned h) {
    clear_error();
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), static_cast<int>(area.x), static_cast<int>(area.y), w, h, AllPlanes, ZPixmap);
    XSync(d_, False);
    auto e = take_error();
    if (!img) return fail(e.empty() ? "XGetImage failed" : e);
    auto out = convert(img, w, h);
    XDestroyImage(img);
    if (!e.empty()) return fail(e);
    return out;
  }

  Display* d_;
};

}  // namespace

Result<std::unique_ptr<ScreenSource>> open_x11_screen() {
  // Once per process: a second installation would return on_x_error itself as the previous
  // handler, which would then call itself without end for foreign connections.
  std::call_once(g_install_once, [] {
    g_previous = XSetErrorHandler(on_x_error);
  });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the X display");
  {
    std::lock_guard lock(g_errors_mutex);
    g_ours.insert(d);
  }
  return std::unique_ptr<ScreenSource>(std::make_unique<X11Screen>(d));
}

}  // namespace virel::coach
