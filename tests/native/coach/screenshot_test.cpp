// The screenshot: output sizes, resampling, the JPEG's tables and sampling, the blocking body on a
// fake screen, the command's hold and restore on every path, and capture holds on fake windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <thread>

#include <jpeglib.h>

#include "coach/screenshot.hpp"
#include "log_capture.hpp"
#include "overlay/protection.hpp"
#include "runtime/crypto.hpp"

namespace virel::coach {
namespace {

// Builds an image of one colour in the layout the helpers here assume: three bytes per pixel, rows
// from the top, no padding between rows. The cast to size_t comes before the multiplication, so w
// * h * 3 is not computed in 32 bits.
RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

// Four quadrants: red, green / blue, white.
RgbImage quadrants(std::uint32_t w, std::uint32_t h) {
  // The black fill only sets the size; the loops below overwrite every pixel.
  RgbImage img = solid(w, h, 0, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      // With an odd size the middle column or row goes to the right or bottom half: for w = 5, w /
      // 2 is 2, so columns 0 and 1 are left and 2 to 4 are right.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const std::uint8_t c[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      const auto& q = c[(bottom ? 2 : 0) + (right ? 1 : 0)];
      p[0] = q[0], p[1] = q[1], p[2] = q[2];
    }
  return img;
}

// Widens the channels to int so that gtest prints them as numbers and differences can be negative.
// There is no bounds check, so x and y must lie inside the image.
std::array<int, 3> at(const RgbImage& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, int tolerance, const std::string& where) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << where << " channel " << i;
}

// Decodes with libjpeg's stock error manager, whose fatal handler exits the process: a JPEG that
// libjpeg cannot read ends the whole test program instead of failing one test.
RgbImage decode(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_decompress, which already reports its
  // own failures through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // Must stand between the two calls: jpeg_read_header fills in the default output settings, and
  // jpeg_start_decompress fixes them together with the output size read below.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  RgbImage out{cinfo.output_width, cinfo.output_height, std::vector<std::uint8_t>(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 3)};
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline moves on with each jpeg_read_scanlines call, so the row's address is worked
    // out before the call and the loop needs no counter of its own.
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  // libjpeg accepts this only after every scanline has been read, which the loop above guarantees.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

TEST(ScreenshotSize, WiderThan1536ScalesDownOthersKeepTheirSize) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // Heights follow the width's ratio: 1440 * 1536 / 2560 = 864. For 3000x1001 the exact value is
  // 512.512 and 513 is wanted, so plain truncation would fail; for 100000x10 it is 0.15 and the
  // height must still be 1.
  const Case cases[] = {
      {1536, 864, 1536, 864},   {2560, 1440, 1536, 864}, {3840, 1080, 1536, 432}, {1537, 1, 1536, 1},
      {1920, 1080, 1536, 864},  {800, 600, 800, 600},    {100000, 10, 1536, 1},   {3000, 1001, 1536, 513},
  };
  for (const auto& c : cases) {
    auto [w, h] = screenshot_size(c.w, c.h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(ScreenshotResize, KeepsFlatColourAndQuadrants) {
  // Both sides shrink by 0.6 (2560 to 1536, 40 to 24), so the proportions hold and only the filter
  // can change the colour.
  auto grey = resize_lanczos3(solid(2560, 40, 90, 140, 200), 1536, 24);
  ASSERT_EQ(grey.pixels.size(), 1536u * 24 * 3);
  // Columns 0, 1 and 1535 matter most: there the filter reaches past the image, and a flat colour
  // survives only if the weights that remain still add up to one.
  for (std::uint32_t x : {0u, 1u, 767u, 1535u}) expect_near(at(grey, x, 12), {90, 140, 200}, 1, "flat x=" + std::to_string(x));
  expect_near(at(grey, 0, 0), {90, 140, 200}, 1, "corner");

  auto q = resize_lanczos3(quadrants(2560, 1440), 1536, 864);
  // The four points are the centres of the quadrants, such as 1536 / 4 = 384 and 864 / 4 = 216,
  // far from any edge, hence the tolerance of 1.
  expect_near(at(q, 384, 216), {255, 0, 0}, 1, "top left");
  expect_near(at(q, 1152, 216), {0, 255, 0}, 1, "top right");
  expect_near(at(q, 384, 648), {0, 0, 255}, 1, "bottom left");
  expect_near(at(q, 1152, 648), {255, 255, 255}, 1, "bottom right");
  // The edge stays where it was: a few pixels of ringing, no shift.
  expect_near(at(q, 760, 216), {255, 0, 0}, 12, "left of the edge");
  // The source edge at column 1280 lands on 1280 * 0.6 = 768, so 760 and 776 lie eight pixels to
  // either side of it.
  expect_near(at(q, 776, 216), {0, 255, 0}, 12, "right of the edge");
}

TEST(ScreenshotBlacken, PaintsOnlyTheOverlapWithTheMonitor) {
  auto img = solid(100, 50, 200, 200, 200);
  // The monitor starts at (1000, 20); one frame straddles its left edge, one lies elsewhere.
  blacken_frames(img, ScreenRect{1000, 20, 100, 50}, {ScreenRect{990, 30, 20, 10}, ScreenRect{0, 0, 50, 50}, ScreenRect{1090, 60, 50, 50}});
  // In monitor coordinates the first frame covers columns -10 to 9 and rows 10 to 19. The first
  // two points are corners of its visible part, the next two lie one pixel outside it to the right
  // and below.
  EXPECT_EQ(at(img, 0, 10), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(at(img, 9, 19), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(at(img, 10, 10), (std::array<int, 3>{200, 200, 200}));
  EXPECT_EQ(at(img, 0, 20), (std::array<int, 3>{200, 200, 200}));
  // The third frame starts at column 90 and row 40 and runs past the right and bottom edges, so
  // the painting has to stop at 99 and 49. Column 89 is the last one it must leave alone.
  EXPECT_EQ(at(img, 95, 45), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(at(img, 89, 45), (std::array<int, 3>{200, 200, 200}));
}

// ---- The JPEG's layout ----

struct Segment {
  // The second byte of the marker; the 0xFF before it is checked and dropped.
  std::uint8_t marker;
  // The payload without the two length bytes, so offsets in the tests count from the first byte
  // after the length.
  std::vector<std::uint8_t> body;
};

// Walks the marker segments from the start of the file up to and including the scan header. Each
// length leads to the next marker, so a wrong length shows up as a missing 0xFF at the following
// step.
std::vector<Segment> segments_until_scan(const std::vector<std::uint8_t>& j) {
  std::vector<Segment> out;
  EXPECT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  std::size_t i = 2;
  while (i + 4 <= j.size()) {
    EXPECT_EQ(j[i], 0xFF);
    const std::uint8_t marker = j[i + 1];
    // Big-endian, and it counts its own two bytes but not the marker. One 65-byte quantisation
    // table gives 67: the body then runs from i + 4 to i + 69, where the next segment begins.
    const std::size_t len = (j[i + 2] << 8) | j[i + 3];
    out.push_back({marker, std::vector<std::uint8_t>(j.begin() + static_cast<long>(i) + 4, j.begin() + static_cast<long>(i + 2 + len))});
    // Compressed data without a length follows the scan header, so the walk cannot go on past it.
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

// The standard tables, natural order.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Gives the natural index for each position in the file's order: kZigzag[2] is 8, so the third
// stored value belongs to the first column of the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Counts of codes per length (1..16) of the four standard Huffman tables.
const std::map<int, std::vector<int>> kHuffmanBits = {
    {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
    {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
    {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
};

TEST(ScreenshotJpeg, BaselineJfifQuality95Full444StandardHuffman) {
  // At 64x32 the colour edges fall on x = 32 and y = 16, both multiples of 8, so every 8x8 block
  // holds one flat colour and the decoded colours below stay close to the originals.
  auto jpeg = encode_jpeg(quadrants(64, 32));
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto segs = segments_until_scan(*jpeg);
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs.front().marker, 0xE0);
  // The explicit length of 5 keeps the closing zero byte in the comparison; a string built from
  // the bare literal would end before it.
  EXPECT_EQ(std::string(segs.front().body.begin(), segs.front().body.begin() + 5), std::string("JFIF\0", 5));

  // Keyed by table id, because a JPEG may put several tables into one segment or spread them over
  // several.
  std::map<int, std::vector<int>> quant;  // table id -> natural order
  std::map<int, std::vector<int>> huff_bits;
  std::map<int, std::size_t> huff_values;
  std::vector<std::uint8_t> sof;
  for (const auto& s : segs) {
    if (s.marker == 0xDB) {
      // A table takes 65 bytes: one for precision and id, then 64 values.
      for (std::size_t i = 0; i < s.body.size(); i += 65) {
        // The upper four bits give the precision. Anything but 0 means two-byte values, and the
        // step of 65 would then land in the middle of a table.
        ASSERT_EQ(s.body[i] >> 4, 0) << "8-bit tables";
        std::vector<int> natural(64);
        for (int k = 0; k < 64; ++k) natural[kZigzag[k]] = s.body[i + 1 + k];
        quant[s.body[i] & 15] = natural;
      }
    } else if (s.marker == 0xC4) {
      // The tables differ in length, so the step is taken at the end of the body, once the number
      // of symbols is known.
      for (std::size_t i = 0; i < s.body.size();) {
        // The upper four bits tell DC (0) from AC (1), the lower four are the table number: 0x10
        // is AC table 0.
        const int id = s.body[i];
        std::vector<int> bits(s.body.begin() + static_cast<long>(i) + 1, s.body.begin() + static_cast<long>(i) + 17);
        std::size_t n = 0;
        // The sixteen counts add up to the number of symbols that follow them: 12 for the table
        // with id 0x00, 162 for 0x10.
        for (int b : bits) n += static_cast<std::size_t>(b);
        huff_bits[id] = bits;
        huff_values[id] = n;
        if (id == 0x00 || id == 0x01) {
          for (std::size_t v = 0; v < n; ++v) EXPECT_EQ(s.body[i + 17 + v], v) << "DC symbols in order";
        }
        // One id byte, sixteen counts and n symbols.
        i += 17 + n;
      }
    } else if (s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC) {
      // 0xC4, 0xC8 and 0xCC lie in the same range without being frame headers, so the condition
      // leaves them out.
      ADD_FAILURE() << "a frame other than baseline: " << std::hex << int(s.marker);
    } else if (s.marker == 0xC0) {
      sof = s.body;
    }
  }
  ASSERT_EQ(quant.size(), 2u);
  for (int k = 0; k < 64; ++k) {
    // Quality 95 scales the standard tables to 200 - 2 * 95 = 10 percent, rounded: 16 becomes (160
    // + 50) / 100 = 2 and 121 becomes 12. A step of 0 is not allowed, hence the lower limit of 1.
    EXPECT_EQ(quant[0][k], std::max(1, (kLuma[k] * 10 + 50) / 100)) << "luma " << k;
    EXPECT_EQ(quant[1][k], std::max(1, (kChroma[k] * 10 + 50) / 100)) << "chroma " << k;
  }
  EXPECT_EQ(huff_bits, kHuffmanBits);
  EXPECT_EQ(huff_values[0x10], 162u);
  EXPECT_EQ(huff_values[0x11], 162u);
  // Baseline frame: 8-bit, 32 high, 64 wide, Y Cb Cr all 1x1, tables 0, 1, 1.
  ASSERT_EQ(sof.size(), 6u + 9u);
  EXPECT_EQ(sof[0], 8);
  // The height comes before the width in a frame header, both big-endian; unequal sides in the
  // test image would expose a swap.
  EXPECT_EQ((sof[1] << 8) | sof[2], 32);
  EXPECT_EQ((sof[3] << 8) | sof[4], 64);
  EXPECT_EQ(sof[5], 3);
  const int tables[3] = {0, 1, 1};
  for (int c = 0; c < 3; ++c) {
    // Each component takes three bytes from offset 6: id, sampling, quantisation table. 0x11 means
    // a factor of 1 both ways; for c = 1 the sampling is at offset 10 and the table at 11.
    EXPECT_EQ(sof[6 + c * 3 + 1], 0x11) << "component " << c << " unsubsampled";
    EXPECT_EQ(sof[6 + c * 3 + 2], tables[c]) << "component " << c;
  }
  // The header checks say nothing about the pixels, so the picture is also decoded; the tolerance
  // of 6 leaves room for the losses of quantisation and colour conversion.
  auto back = decode(*jpeg);
  expect_near(at(back, 8, 8), {255, 0, 0}, 6, "red");
  expect_near(at(back, 56, 24), {255, 255, 255}, 6, "white");
}

TEST(ScreenshotJpeg, EncoderErrorsAreTexts) {
  auto empty = encode_jpeg(RgbImage{});
  ASSERT_FALSE(empty);
  // 4x4 pixels need 48 bytes and only 10 are there, so the size has to be checked before rows are
  // read from the buffer.
  RgbImage short_buffer{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(encode_jpeg(short_buffer));
  // The buffer has the right size here, so the width alone is the reason to refuse: JPEG stores
  // each side in 16 bits, at most 65535.
  EXPECT_FALSE(encode_jpeg(RgbImage{70000, 1, std::vector<std::uint8_t>(70000 * 3)}));
}

// ---- The blocking body on a fake screen ----

struct FakeScreen final : ScreenSource {
  // Holds either a list or an error, so a test can make the enumeration itself fail.
  Result<std::vector<ScreenMonitor>> mons = std::vector<ScreenMonitor>{};
  std::optional<std::string> grab_error;
  std::vector<ScreenRect> grabbed;
  Result<std::vector<ScreenMonitor>> monitors() override { return mons; }
  Result<RgbImage> grab(const ScreenRect& area) override {
    // Recorded before the error is returned, so a failed grab is counted too.
    grabbed.push_back(area);
    if (grab_error) return fail(*grab_error);
    // The picture takes the size of the requested area, which lets a test tell from the output
    // size and colours which monitor was grabbed.
    return quadrants(static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height));
  }
};

// Undoes both encodings of the result, base64 outside and JPEG inside, so that tests look at the
// pixels a receiver would get.
RgbImage decode_b64(const std::string& b64) {
  auto bytes = crypto::base64_decode(b64);
  EXPECT_TRUE(bytes);
  return decode(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

TEST(ScreenshotCapture, PicksThePrimaryOrElseTheFirstMonitor) {
  struct Case {
    std::vector<ScreenMonitor> monitors;
    ScreenRect want;
    std::uint32_t out_w, out_h;
  };
  // In turn: a primary monitor wins although it comes second, the first one is taken when none is
  // primary, and of two primaries the first is taken. The output sizes follow the same scaling as
  // screenshot_size.
  const Case cases[] = {
      {{{{0, 0, 1536, 864}, false}, {{1536, 0, 2560, 1440}, true}}, {1536, 0, 2560, 1440}, 1536, 864},
      {{{{0, 0, 3840, 1080}, false}, {{3840, 0, 800, 600}, false}}, {0, 0, 3840, 1080}, 1536, 432},
      {{{{0, 0, 1536, 864}, true}, {{1536, 0, 1920, 1080}, true}}, {0, 0, 1536, 864}, 1536, 864},
  };
  for (const auto& c : cases) {
    FakeScreen screen;
    screen.mons = c.monitors;
    auto b64 = capture_screen_blocking(screen, {});
    ASSERT_TRUE(b64) << b64.error();
    // Exactly one grab, so no other monitor is read along the way.
    ASSERT_EQ(screen.grabbed.size(), 1u);
    EXPECT_EQ(screen.grabbed[0], c.want);
    auto img = decode_b64(*b64);
    EXPECT_EQ(img.width, c.out_w);
    EXPECT_EQ(img.height, c.out_h);
  }
}

TEST(ScreenshotCapture, ProgramWindowsArePaintedBlackBeforeTheResize) {
  // Has to exist before the call, since the log record is written during it.
  testing::LogCapture logs;
  FakeScreen screen;
  // The monitor starts at x = 100, so a frame painted without subtracting that origin would end up
  // shifted.
  screen.mons = std::vector<ScreenMonitor>{{{100, 0, 2560, 1440}, true}};
  // A window over the top-left quadrant's middle and one on another monitor.
  auto b64 = capture_screen_blocking(screen, {ScreenRect{100 + 400, 200, 480, 320}, ScreenRect{-900, 0, 800, 600}});
  ASSERT_TRUE(b64) << b64.error();
  auto img = decode_b64(*b64);
  ASSERT_EQ(img.width, 1536u);
  // The window covers columns 400 to 879 and rows 200 to 519 of the monitor. Its centre (640, 360)
  // times 0.6 is (384, 216), the point tested here.
  expect_near(at(img, 384, 216), {0, 0, 0}, 8, "the window");
  expect_near(at(img, 100, 50), {255, 0, 0}, 8, "outside the window");
  expect_near(at(img, 1152, 648), {255, 255, 255}, 8, "white quadrant");
  auto ok = logs.with_message("capture_screen_base64: OK");
  ASSERT_EQ(ok.size(), 1u);
  // The log carries the length of the base64 text, not of the JPEG inside it.
  EXPECT_EQ(ok[0].field("b64_len"), std::to_string(b64->size()));
  EXPECT_EQ(ok[0].target, "virel_assistant_lib::commands");
}

TEST(ScreenshotCapture, FailuresCarryTheirTexts) {
  struct Case {
    Result<std::vector<ScreenMonitor>> monitors;
    std::optional<std::string> grab_error;
    std::string want, log;
  };
  // The three ways to fail, in the order the steps run: listing the monitors, finding one among
  // them, grabbing it. Each has one text for the caller and a different one for the log.
  const Case cases[] = {
      {fail("XRandR is not available"), {}, "monitors enum: XRandR is not available", "capture_screen_base64: Monitor::all failed"},
      {std::vector<ScreenMonitor>{}, {}, "no primary monitor (headless? RDP without console session?)",
       "capture_screen_base64: no primary monitor (RDP without console?)"},
      {std::vector<ScreenMonitor>{{{0, 0, 800, 600}, true}}, "BadMatch", "capture: BadMatch", "capture_screen_base64: capture_image failed"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    FakeScreen screen;
    screen.mons = c.monitors;
    screen.grab_error = c.grab_error;
    auto r = capture_screen_blocking(screen, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    auto rec = logs.with_message(c.log);
    ASSERT_EQ(rec.size(), 1u) << c.log;
    EXPECT_EQ(rec[0].level, log::Level::error);
  }
}

// ---- The command: hold, settle, blocking task, restore ----

struct FakeEnv {
  // Kept without a lock. In the pool-thread case the worker adds "open" while the command waits
  // for its result, so the order of entries depends on that wait.
  std::vector<std::string> events;
  // The number 7 comes back in "restore 7", which shows that the id taken is the id released.
  Result<CaptureHold> hold = CaptureHold{7, {}};
  Status restore_status;
  // Lets the task be destroyed without having run, as when a pool shuts down.
  bool drop_task = false;
  bool later_on_another_thread = false;
  std::thread worker;
  std::optional<std::string> open_error;
  ~FakeEnv() {
    // A std::thread destroyed while joinable ends the program. Joining in the destructor's body
    // also keeps the members alive until the task, which uses them, is done.
    if (worker.joinable()) worker.join();
  }
  std::vector<ScreenMonitor> monitors{{{0, 0, 1536, 864}, true}};

  // The callbacks hold a pointer to this object, so it must outlive the returned environment and
  // any task spawned from it. Each one notes its event before it can fail, so the list shows
  // attempts as well as successes.
  ScreenshotEnv env() {
    ScreenshotEnv e;
    e.exclude = [this] {
      events.push_back("exclude");
      return hold;
    };
    e.restore = [this](std::uint64_t id) {
      events.push_back("restore " + std::to_string(id));
      return restore_status;
    };
    // Only records the delay, so the settle time is checked without being waited for.
    e.sleep = [this](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); };
    e.spawn_blocking = [this](std::function<void()> task) {
      events.push_back("spawn");
      if (later_on_another_thread) {
        worker = std::thread([task = std::move(task)] {
          // The delay lets spawn_blocking return well before the task finishes, so the command has
          // to wait for the result instead of finding it ready.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          task();
        });
      } else if (!drop_task) {
        // Runs inside spawn_blocking itself, so the result is there before the command starts to
        // wait for it.
        task();
      }
    };
    // The return type is spelled out because the two returns have different types, an error and a
    // pointer.
    e.open_screen = [this]() -> Result<std::unique_ptr<ScreenSource>> {
      events.push_back("open");
      if (open_error) return fail(*open_error);
      auto s = std::make_unique<FakeScreen>();
      s->mons = monitors;
      return std::unique_ptr<ScreenSource>(std::move(s));
    };
    return e;
  }
};

TEST(ScreenshotCommand, RestoresOnceOnEveryPathAfterTheHold) {
  using Events = std::vector<std::string>;
  // The lists are compared whole, so this also demands that the restore comes after the grab and
  // happens exactly once.
  const Events full{"exclude", "sleep 50", "spawn", "open", "restore 7"};
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> setup;
    std::optional<std::string> error;  // nothing: a picture
    Events events;
  };
  // Once the hold is taken, every ending restores it, even a dropped task. When the hold itself is
  // refused there is nothing to give back, and the list ends at "exclude". A failed restore does
  // not cost the user the picture.
  const Case cases[] = {
      {"good", [](FakeEnv&) {}, {}, full},
      {"pool thread", [](FakeEnv& f) { f.later_on_another_thread = true; }, {}, full},
      {"restore fails", [](FakeEnv& f) { f.restore_status = fail("BadWindow"); }, {}, full},
      {"no monitor", [](FakeEnv& f) { f.monitors.clear(); }, "no primary monitor (headless? RDP without console session?)", full},
      {"no display", [](FakeEnv& f) { f.open_error = "cannot open the X display"; }, "monitors enum: cannot open the X display", full},
      {"task dropped", [](FakeEnv& f) { f.drop_task = true; }, "spawn_blocking join: ", {"exclude", "sleep 50", "spawn", "restore 7"}},
      {"exclusion refused", [](FakeEnv& f) { f.hold = fail("capture: window `main` not found"); }, "capture: window `main` not found", {"exclude"}},
      {"worker gone", [](FakeEnv& f) { f.hold = fail("protection UI worker disconnected"); }, "protection UI worker disconnected", {"exclude"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    FakeEnv f;
    c.setup(f);
    auto r = capture_screen_base64(f.env());
    EXPECT_EQ(f.events, c.events) << c.name;
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(r->empty());
    } else {
      ASSERT_FALSE(r) << c.name;
      // rfind with position 0 tests for a prefix. The dropped task needs that, as only the start
      // of its text is fixed here.
      EXPECT_EQ(r.error().rfind(*c.error, 0), 0u) << c.name << ": " << r.error();
    }
    if (c.name == "restore fails") {
      // The failure is not returned to the caller, so this warning is the only trace of it that
      // the test can check.
      auto warned = logs.with_message("capture: protection restore failed");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].target, "virel_assistant_lib::stealth");
      EXPECT_EQ(warned[0].field("error"), "BadWindow");
    }
    if (c.name == "task dropped") {
      EXPECT_EQ(logs.with_message("capture_screen_base64: spawn_blocking join failed").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace virel::coach

// ---- Capture holds on fake windows ----

namespace virel::overlay {
namespace {

// An in-memory set of windows that records what the hold code does to them. It goes through the
// same port interface as real windows, and faults make single calls fail by direction and label.
struct FakeWindows final : ProtectionPort {
  struct Win {
    bool visible = true;
    bool excluded = false;
    // Counts successful changes, so a window that was switched on and back off can be told from
    // one left alone.
    int changes = 0;
  };
  std::map<std::string, Win> windows{{"main", {}}, {"home", {}}, {"meeting-prompt", {}}};
  std::map<std::string, std::string> faults;  // "on:home", "off:main"
  bool has_window(const std::string& l) override { return windows.contains(l); }
  Result<bool> is_visible(const std::string& l) override { return windows.at(l).visible; }
  Status set_capture_exclusion(const std::string& l, bool on) override {
    // Checked before anything is written, so a refused call leaves both the state and the count as
    // they were.
    if (auto it = faults.find((on ? "on:" : "off:") + l); it != faults.end()) return fail(it->second);
    windows.at(l).excluded = on;
    ++windows.at(l).changes;
    return {};
  }
  Status set_skip_taskbar(const std::string&, bool) override { return {}; }
  bool has_tray() override { return false; }
  Status set_tray_visible(bool) override { return {}; }
  // Skips hidden windows: they may keep any state without changing the answer.
  bool all_excluded(bool want) const {
    for (const auto& [label, w] : windows)
      if (w.visible && w.excluded != want) return false;
    return true;
  }
};

TEST(ScreenshotHolds, OverlappingShotsKeepWindowsExcludedUntilTheLastPerStealthMode) {
  for (bool stealth : {false, true}) {
    ProtectionRuntime rt(stealth);
    FakeWindows port;
    // Starts from the state the mode implies: visible windows are excluded in stealth mode and
    // open to capture otherwise.
    port.windows["main"].excluded = port.windows["home"].excluded = port.windows["meeting-prompt"].excluded = stealth;
    port.windows["home"].visible = false;
    // Set against the mode when stealth is on, so that any attempt to bring this hidden window
    // into line would show.
    port.windows["home"].excluded = false;
    // The lock is held across all the take and release calls of one round and is let go at the end
    // of the loop body.
    std::lock_guard lock(rt.apply_lock);
    auto first = take_capture_hold(rt, port);
    auto second = take_capture_hold(rt, port);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(port.all_excluded(true));
    ASSERT_TRUE(release_capture_hold(rt, port, *first));
    EXPECT_TRUE(port.all_excluded(true)) << "the second shot still holds, stealth " << stealth;
    ASSERT_TRUE(release_capture_hold(rt, port, *second));
    // In stealth mode the windows stay excluded even after the last release; in the other mode
    // this is the moment they become capturable again.
    EXPECT_TRUE(port.all_excluded(stealth)) << "back to the mode, stealth " << stealth;
    EXPECT_EQ(port.windows["home"].changes, 0) << "a hidden window is neither excluded nor restored";
    EXPECT_FALSE(port.windows["home"].excluded);
    EXPECT_EQ(rt.hold_count(), 0u);
  }
}

TEST(ScreenshotHolds, IdsWrapPastZeroAndAFailedExclusionRollsBackWithItsText) {
  ProtectionRuntime rt(false);
  FakeWindows port;
  // The id is advanced before use: from max - 1 the first hold gets max, the second would wrap to
  // 0 and gets 1 instead.
  rt.next_hold_id = std::numeric_limits<std::uint64_t>::max() - 1;
  std::lock_guard lock(rt.apply_lock);
  auto a = take_capture_hold(rt, port);
  auto b = take_capture_hold(rt, port);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*b, 1u) << "0 is skipped";
  ASSERT_TRUE(release_capture_hold(rt, port, *a));
  ASSERT_TRUE(release_capture_hold(rt, port, *b));

  // The second window refuses; rolling the first back fails too: both texts, in order.
  port.faults["on:home"] = "BadAccess";
  // Makes the way back fail as well, so that the error has to carry the cause first and the
  // roll-back's failure after it.
  port.faults["off:main"] = "BadWindow";
  auto failed = take_capture_hold(rt, port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "BadAccess; restore protection failed: BadWindow")
      << "every window of the roll-back is set to the target, its failures appended";
  // A take that fails must not leave a hold counted, since its caller gets no id with which to
  // release it.
  EXPECT_EQ(rt.hold_count(), 0u);
  EXPECT_FALSE(port.windows["meeting-prompt"].excluded);
}

}  // namespace
}  // namespace virel::overlay
