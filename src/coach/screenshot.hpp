// The coach's screenshot: a JPEG of the primary monitor, at most 1536 pixels wide, in base64,
// taken while the program's own windows are held out of capture.
//
// The command runs on a task thread: it asks the event loop for a capture hold (which flags the
// windows and records their frames), waits for the flags to reach the screen, then captures,
// blackens the recorded frames, resizes and encodes on the blocking pool. The hold is given back
// exactly once on every path (the guard's destructor), including when the blocking task is
// dropped before it runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::coach {

inline constexpr std::uint32_t kScreenshotMaxWidth = 1536;
inline constexpr int kScreenshotJpegQuality = 95;
inline constexpr std::chrono::milliseconds kScreenshotSettle{50};

// Packed 8-bit RGB, rows top to bottom, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// A rectangle in device pixels, in root-window coordinates.
struct ScreenRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenMonitor {
  ScreenRect bounds;
  bool primary = false;
};

// The screen as the capture sees it (its own connection; blocking-pool thread).
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual Result<std::vector<ScreenMonitor>> monitors() = 0;
  virtual Result<RgbImage> grab(const ScreenRect& area) = 0;
};

// What the event loop answers for a hold: its id and the frames of the windows it flagged.
struct CaptureHold {
  std::uint64_t id = 0;
  std::vector<ScreenRect> frames;
};

// The output size: images wider than 1536 scale to 1536 wide, height rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height);

// Separable Lanczos resampling with a radius of 3 lobes (widened by the scale when shrinking).
RgbImage resize_lanczos3(const RgbImage& src, std::uint32_t width, std::uint32_t height);

// Paints the parts of `frames` that fall inside `area` black; `image` covers `area`.
void blacken_frames(RgbImage& image, const ScreenRect& area, const std::vector<ScreenRect>& frames);

// Baseline JFIF, quality 95, 4:4:4, standard Huffman tables. The error is libjpeg's own message.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image);

// The blocking body after the hold: primary monitor (the first flagged one, else the first one),
// grab, frames painted black, resize, encode, base64. Error texts are the command's.
Result<std::string> capture_screen_blocking(ScreenSource& source, const std::vector<ScreenRect>& frames);

// Gives the hold back once, when it is dropped.
class CaptureExclusionGuard {
 public:
  CaptureExclusionGuard(std::uint64_t id, std::function<void(std::uint64_t)> restore)
      : id_(id), restore_(std::move(restore)) {}
  CaptureExclusionGuard(const CaptureExclusionGuard&) = delete;
  CaptureExclusionGuard& operator=(const CaptureExclusionGuard&) = delete;
  ~CaptureExclusionGuard() {
    if (restore_) restore_(id_);
  }
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
  std::function<void(std::uint64_t)> restore_;
};

struct ScreenshotEnv {
  // The exclusion job on the event loop, posting failures and a closed reply channel included.
  std::function<Result<CaptureHold>()> exclude;
  // The restore job on the event loop; its failure is only logged.
  std::function<Status(std::uint64_t)> restore;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs a task on the blocking pool; may drop it (then the task object is destroyed unrun).
  std::function<void(std::function<void()>)> spawn_blocking;
  // Opens the screen on the blocking thread.
  std::function<Result<std::unique_ptr<ScreenSource>>()> open_screen;
};

Result<std::string> capture_screen_base64(const ScreenshotEnv& env);

}  // namespace virel::coach
