/*
 * Produces the base64 JPEG and pairs the windows' capture exclusion with its restoration.
 * capture_screen_base64 takes the hold, waits for it to settle, posts a task and blocks until that
 * task object is gone. The task opens the screen and runs capture_screen_blocking, which picks a
 * monitor, grabs it, blackens the held frames, shrinks and encodes. Both threads meet in an
 * Outcome under its mutex; destructors of objects owned by the task signal the end and release the
 * hold, even when it never runs.
 */
#include "coach/screenshot.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include <jpeglib.h>

#include "runtime/crypto.hpp"
#include "runtime/log.hpp"

namespace virel::coach {
namespace {

constexpr const char* kTarget = "virel_assistant_lib::commands";
constexpr const char* kStealthTarget = "virel_assistant_lib::stealth";

void log_error(std::string_view message, const std::string& error) {
  log::emit_with(log::Level::error, kTarget, {log::field("error", error)}, "{}", message);
}

// ---- Lanczos-3 ----

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  if (x == 0) return 1;
  const double px = kPi * x;
  return std::sin(px) / px;
}

// The sinc curve faded out by a second sinc three times as wide, which reaches zero exactly where
// the cut at 3 falls.
double lanczos3(double x) {
  if (x <= -3 || x >= 3) return 0;
  return sinc(x) * sinc(x / 3);
}

// For every output coordinate: the first source index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::uint32_t count = 0;          // weights per output coordinate (padded with zeros)
  std::vector<float> weights;       // out * count
};

// Maps each output centre back into source coordinates and weighs the source pixels around it.
// When shrinking, the kernel widens with the scale so that pixels between the centres are not
// skipped: 3072 to 1536 gives scale 2, support 6 and 13 slots, and output 10 has its centre at 21
// and reads source pixels 15 to 26. When enlarging, the support stays 3. Both sizes must be above
// zero.
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double filter_scale = std::max(1.0, scale);
  const double support = 3 * filter_scale;
  t.count = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(dst);
  t.weights.assign(static_cast<std::size_t>(dst) * t.count, 0.0f);
  std::vector<double> w(t.count);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src, std::ceil(center + support)));
    double sum = 0;
    std::uint32_t n = 0;
    for (std::int64_t s = lo; s < hi && n < t.count; ++s, ++n) {
      w[n] = lanczos3((s + 0.5 - center) / filter_scale);
      sum += w[n];
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    // Dividing by the sum keeps a flat colour unchanged, also at the borders, where part of the
    // kernel falls outside the source and fewer taps remain.
    for (std::uint32_t k = 0; k < n; ++k)
      t.weights[static_cast<std::size_t>(i) * t.count + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return t;
}

std::uint8_t to_byte(float v) {
  // Clamped first, so adding a half and truncating rounds to nearest.
  const float c = v < 0 ? 0 : v > 255 ? 255 : v;
  return static_cast<std::uint8_t>(static_cast<int>(c + 0.5f));
}

// ---- JPEG with our own error manager ----

struct JpegError {
  // Must stay the first member: jpeg_error_exit gets a pointer to mgr and casts it back to the
  // whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's default handler ends the process, and a replacement may not return to the library, so
// the text is saved first and control jumps back to the setjmp in encode_jpeg_c.
extern "C" void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void jpeg_quiet(j_common_ptr, int) {}

// Only plain C objects live here: the jump back on an error skips no destructor.
// Returns 0 on success; *out is malloc'ed (free with std::free).
int encode_jpeg_c(const std::uint8_t* rgb, unsigned width, unsigned height, unsigned char** out, unsigned long* out_size,
                  char* message) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = 0;
  unsigned char* initial = static_cast<unsigned char*>(std::malloc(1u << 20));  // starts at 1 MiB
  if (!initial) {
    std::snprintf(message, JMSG_LENGTH_MAX, "out of memory");
    return 1;
  }
  *out = initial;
  *out_size = 1u << 20;
  // Zero on the direct call, 1 when jpeg_error_exit jumps back. It has to be set before the first
  // libjpeg call that can fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
    if (*out != initial) std::free(*out);
    std::free(initial);
    *out = nullptr;
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // JFIF, YCbCr, the standard Huffman tables, baseline
  // Has to follow jpeg_set_defaults, which writes its own quantisation tables and sampling
  // factors.
  jpeg_set_quality(&cinfo, kScreenshotJpegQuality, TRUE);
  cinfo.optimize_coding = FALSE;
  // The defaults store colour at half resolution in both directions; equal factors keep it full,
  // so coloured text edges stay sharper.
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // If the JPEG outgrew the first buffer, libjpeg has switched *out to a larger one and leaves the
  // first to its caller.
  if (*out != initial) std::free(initial);
  return 0;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kScreenshotMaxWidth) return {width, height};
  // Computed in double and rounded: 3440x1440 gives 642.98 and so 1536x643. A very flat image such
  // as 4000x1 would round to height 0, which the maximum lifts to 1.
  const auto h = static_cast<std::uint32_t>(std::llround(static_cast<double>(height) * kScreenshotMaxWidth / width));
  return {kScreenshotMaxWidth, std::max<std::uint32_t>(1, h)};
}

// Resamples in two passes, with an intermediate image of the new width and the old height. An
// empty source or target returns early with a zeroed image, as make_taps divides by the target
// size.
RgbImage resize_lanczos3(const RgbImage& src, std::uint32_t width, std::uint32_t height) {
  RgbImage out{width, height, {}};
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) {
    out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  // Rows first (each source row read once, contiguously), then columns as whole-row sums, so
  // both passes walk memory in order.
  const Taps tx = make_taps(src.width, width);
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 3);
  std::vector<float> rowf(static_cast<std::size_t>(src.width) * 3);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    // Bytes to floats once per row, not once per tap.
    const std::uint8_t* row = src.pixels.data() + static_cast<std::size_t>(y) * src.width * 3;
    for (std::size_t i = 0; i < rowf.size(); ++i) rowf[i] = row[i];
    float* dst = mid.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = tx.weights.data() + static_cast<std::size_t>(x) * tx.count;
      const std::uint32_t first = tx.first[x];
      // Near the right edge fewer than count source pixels are left; the slots beyond them hold
      // zero weights, and reading on would leave the row.
      const std::uint32_t n = std::min(tx.count, src.width - first);
      float r = 0, g = 0, b = 0;
      const float* p = rowf.data() + static_cast<std::size_t>(first) * 3;
      for (std::uint32_t k = 0; k < n; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  const Taps ty = make_taps(src.height, height);
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const std::size_t row_len = static_cast<std::size_t>(width) * 3;
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weights.data() + static_cast<std::size_t>(y) * ty.count;
    const std::uint32_t first = ty.first[y];
    const std::uint32_t n = std::min(ty.count, src.height - first);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (w[k] == 0) continue;
      const float* in = mid.data() + static_cast<std::size_t>(first + k) * row_len;
      const float wk = w[k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * in[i];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * row_len;
    // Rounding waits until here because the kernel has negative weights: sums in mid may lie below
    // 0 or above 255, and clamping them there would distort the second pass.
    for (std::size_t i = 0; i < row_len; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

// Each frame is cut to the monitor and shifted to image coordinates, since the monitor need not
// start at 0. With the area at x 1920 and 1920 wide, a frame at x 1900 and 100 wide covers columns
// 0 to 79. The image size is a bound too, so a grab smaller than the area is not written past its
// end.
void blacken_frames(RgbImage& image, const ScreenRect& area, const std::vector<ScreenRect>& frames) {
  for (const auto& f : frames) {
    const std::int64_t x0 = std::max(f.x, area.x) - area.x;
    const std::int64_t y0 = std::max(f.y, area.y) - area.y;
    const std::int64_t x1 = std::min({f.x + f.width, area.x + area.width, area.x + std::int64_t{image.width}}) - area.x;
    const std::int64_t y1 = std::min({f.y + f.height, area.y + area.height, area.y + std::int64_t{image.height}}) - area.y;
    if (x0 >= x1 || y0 >= y1) continue;
    for (std::int64_t y = y0; y < y1; ++y) {
      auto* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
      std::fill(row + x0 * 3, row + x1 * 3, std::uint8_t{0});
    }
  }
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return fail("image size " + std::to_string(image.width) + "x" + std::to_string(image.height) + " cannot be encoded");
  // encode_jpeg_c walks the rows by pointer arithmetic alone, so the buffer length has to be
  // checked here.
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return fail("image buffer does not match its size");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {0};
  if (encode_jpeg_c(image.pixels.data(), image.width, image.height, &out, &size, message) != 0) return fail(message);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

Result<std::string> capture_screen_blocking(ScreenSource& source, const std::vector<ScreenRect>& frames) {
  auto monitors = source.monitors();
  if (!monitors) {
    log_error("capture_screen_base64: Monitor::all failed", monitors.error());
    return fail("monitors enum: " + monitors.error());
  }
  // The first monitor flagged primary; when none is flagged (a virtual screen flags none), the
  // first one, as the rest of the program counts it.
  const ScreenMonitor* primary = nullptr;
  for (const auto& m : *monitors)
    if (m.primary) {
      primary = &m;
      break;
    }
  if (!primary && !monitors->empty()) primary = &monitors->front();
  if (!primary || primary->bounds.width <= 0 || primary->bounds.height <= 0) {
    log::error(kTarget, "capture_screen_base64: no primary monitor (RDP without console?)");
    return fail("no primary monitor (headless? RDP without console session?)");
  }
  auto image = source.grab(primary->bounds);
  if (!image) {
    log_error("capture_screen_base64: capture_image failed", image.error());
    return fail("capture: " + image.error());
  }
  // Done before the resize because the frames are in device pixels, as the grabbed image still is,
  // and because the filter would blend window pixels into their surroundings.
  blacken_frames(*image, primary->bounds, frames);
  const auto [w, h] = screenshot_size(image->width, image->height);
  if (w != image->width || h != image->height) *image = resize_lanczos3(*image, w, h);
  auto jpeg = encode_jpeg(*image);
  if (!jpeg) {
    log_error("capture_screen_base64: jpeg encode failed", jpeg.error());
    return fail("jpeg encode: " + jpeg.error());
  }
  std::string b64 = crypto::base64_encode(std::span<const std::uint8_t>(*jpeg));
  log::emit_with(log::Level::info, kTarget, {log::field("jpeg_bytes", jpeg->size()), log::field("b64_len", b64.size())},
                 "capture_screen_base64: OK");
  return b64;
}

Result<std::string> capture_screen_base64(const ScreenshotEnv& env) {
  auto hold = env.exclude();
  if (!hold) return fail(hold.error());
  auto restore = env.restore;
  // From here on each way out gives the hold back; a failed restore is only logged, since a
  // destructor cannot return it.
  auto guard = std::make_shared<CaptureExclusionGuard>(hold->id, [restore](std::uint64_t id) {
    if (auto r = restore(id); !r)
      log::emit_with(log::Level::warn, kStealthTarget, {log::field("error", r.error())},
                     "capture: protection restore failed");
  });
  env.sleep(kScreenshotSettle);

  // The task's answer; `finished` is set when the task object goes away, run or not.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<std::string>> value;
    bool finished = false;
  };
  // Its destructor marks the moment when the task object is gone, so a finished run and a dropped
  // task give the same signal.
  struct Completion {
    explicit Completion(std::shared_ptr<Outcome> o) : outcome(std::move(o)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    std::shared_ptr<Outcome> outcome;
    ~Completion() {
      std::lock_guard lock(outcome->mutex);
      outcome->finished = true;
      outcome->cv.notify_all();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  // A shared pointer because std::function needs a copyable callable, which Completion is not. It
  // is moved into the task: a reference kept here would leave finished false and the wait below
  // would never end.
  auto completion = std::make_shared<Completion>(outcome);
  auto open = env.open_screen;
  std::vector<ScreenRect> frames = std::move(hold->frames);
  // The guard moves into the task: it is dropped (and the windows restored) after the encoding,
  // or with the task when the pool drops it unrun.
  env.spawn_blocking([completion = std::move(completion), guard = std::move(guard), open, frames = std::move(frames)]() mutable {
    Result<std::string> result = fail("monitors enum: screen not available");
    if (auto screen = open(); !screen) {
      log_error("capture_screen_base64: Monitor::all failed", screen.error());
      result = fail("monitors enum: " + screen.error());
    } else {
      result = capture_screen_blocking(**screen, frames);
    }
    // Let go before the answer is published, so that the restore does not wait for the task object
    // to be destroyed.
    guard.reset();
    std::lock_guard lock(completion->outcome->mutex);
    completion->outcome->value = std::move(result);
  });
  std::unique_lock lock(outcome->mutex);
  // The predicate also covers a task that ended or was dropped before this wait began, whose
  // notification has already passed.
  outcome->cv.wait(lock, [&] { return outcome->finished; });
  if (!outcome->value) {
    const std::string error = "the blocking task was dropped before it ran";
    log_error("capture_screen_base64: spawn_blocking join failed", error);
    return fail("spawn_blocking join: " + error);
  }
  return std::move(*outcome->value);
}

}  // namespace virel::coach
