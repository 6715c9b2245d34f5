// Builds the application context from the constants of this build.
#include "config/app_config.hpp"

#include <string_view>

#include "config/build_info.hpp"
#include "runtime/utf8.hpp"

namespace virel::config {

// Builds major.minor.patch, then adds the pre-release before the build metadata. Empty parts bring
// no separator, so 0.1.567 with neither gives "0.1.567".
std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {

// Puts a backslash before each regex operator, so a host "a.b" becomes "a\.b" and its dot matches
// only a dot. pattern_hosts() undoes this when it reads the pattern back.
std::string regex_escape(const std::string& host) {
  std::string out;
  for (char c : host) {
    if (std::string_view(".^$|()[]{}*+?\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Fields not set here keep the WindowSettings defaults. Minimum and maximum width are both 560,
// which pins the width, while max_height stays unset, so the height has a lower limit of 400 and
// no upper one.
WindowSettings overlay_window() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Virel Assistant";
  w.create = true;
  w.width = 560;
  w.height = 400;
  w.min_width = 560;
  w.min_height = 400;
  w.max_width = 560;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = true;
  w.closable = true;
  // The window starts hidden, so it stays unseen until something shows it.
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.content_protected = true;
  w.skip_taskbar = false;
  // It does not take focus when created, but focusable below still lets it receive focus later.
  w.focus = false;
  w.focusable = true;
  w.drag_drop = false;
  w.zoom_hotkeys = false;
  return w;
}

}  // namespace

// Joins the escaped hosts with "|" inside fixed text. That text must stay identical to
// kPatternHead and kPatternTail: if they differ, pattern_hosts() returns nothing and every target
// is refused.
std::string open_pattern() {
  std::string hosts;
  for (const char* host : build::kOpenHosts) {
    if (!hosts.empty()) hosts += "|";
    hosts += regex_escape(host);
  }
  return "^((https://(" + hosts + ")(/.*)?)|(mailto:[^\\s<>\"]+))$";
}

namespace {

constexpr std::string_view kPatternHead = "^((https://(";
constexpr std::string_view kPatternTail = ")(/.*)?)|(mailto:[^\\s<>\"]+))$";

// The allowed hosts of a pattern in the shape open_pattern() builds; none when it has another
// shape (then nothing is allowed).
std::optional<std::vector<std::string>> pattern_hosts(std::string_view pattern) {
  // The length test keeps head and tail from overlapping and the subtraction below from wrapping
  // around.
  if (pattern.size() < kPatternHead.size() + kPatternTail.size() || !pattern.starts_with(kPatternHead) ||
      !pattern.ends_with(kPatternTail))
    return std::nullopt;
  std::string_view alternatives =
      pattern.substr(kPatternHead.size(), pattern.size() - kPatternHead.size() - kPatternTail.size());
  // Starts with one empty host that characters are added to; each unescaped "|" opens the next.
  // "a\.b|c" therefore yields "a.b" and "c".
  std::vector<std::string> hosts(1);
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    const char c = alternatives[i];
    if (c == '\\') {
      // A backslash at the very end has nothing to escape, so the pattern is rejected as a whole.
      if (++i == alternatives.size()) return std::nullopt;
      hosts.back() += alternatives[i];
    } else if (c == '|') {
      hosts.emplace_back();
    } else if (std::string_view(".^$()[]{}*+?/").find(c) != std::string_view::npos) {
      return std::nullopt;  // an unescaped operator: not a plain host list
    } else {
      hosts.back() += c;
    }
  }
  for (const auto& host : hosts)
    if (host.empty()) return std::nullopt;
  return hosts;
}

// A line terminator in the sense of the pattern's "." (LF, CR, U+2028, U+2029) or a NUL, which no
// argument vector can carry.
bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character. The two Unicode separators are searched as their three-byte UTF-8 forms.
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos;
}

}  // namespace

bool open_target_allowed(const std::string& pattern, const std::string& target) {
  // Checked by hand, in one pass: a backtracking matcher recurses per character and a long link
  // would overflow the caller's stack.
  if (target.size() > kMaxOpenTargetBytes || !utf8::is_valid(target)) return false;
  const auto hosts = pattern_hosts(pattern);
  if (!hosts) return false;
  const std::string_view t(target);
  if (t.starts_with("https://")) {
    const std::string_view rest = t.substr(8);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    bool listed = false;
    for (const auto& h : *hosts) listed = listed || host == h;
    if (!listed) return false;
    // Only the part from the slash on needs the character check, since the text before it already
    // equals a listed host.
    return slash == std::string_view::npos || !has_line_break_or_nul(rest.substr(slash));
  }
  if (t.starts_with("mailto:")) {
    const std::string_view address = t.substr(7);
    if (address.empty()) return false;
    // The pattern's "[^\\s<>\"]": no white space, angle brackets or double quotes.
    return address.find_first_of(std::string_view(" \t\n\v\f\r<>\"\0", 10)) == std::string_view::npos;
  }
  return false;
}

RgbaImage default_window_icon() {
  // All bytes start at zero, so the four corner pixels skipped below stay fully transparent.
  RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      // A filled rounded square in the brand's dark tone with a light "V".
      const bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      if (corner) continue;
      // Rows are stored top to bottom with four bytes per pixel: x = 3, y = 2 starts at byte (2 *
      // 16 + 3) * 4 = 140.
      std::uint8_t* p = &image.rgba[(y * 16 + x) * 4];
      // Integer division moves both strokes inward one column every three rows: columns 4 and 11
      // at y = 3, columns 7 and 8 at y = 12, where they meet.
      const int left = 3 + static_cast<int>(y) / 3, right = 12 - static_cast<int>(y) / 3;
      const bool stroke = y >= 3 && y <= 12 && (static_cast<int>(x) == left || static_cast<int>(x) == right);
      p[0] = stroke ? 0xF4 : 0x1E;
      p[1] = stroke ? 0xF4 : 0x22;
      p[2] = stroke ? 0xF5 : 0x2B;
      p[3] = 0xFF;
    }
  return image;
}

// The context keeps only the address of `assets`, so the table must outlive it. The version is set
// in the configuration before the package description copies it.
ApplicationContext build_app_context(const EmbeddedAssetTable& assets) {
  ApplicationContext ctx;
  auto& c = ctx.config;
  c.product_name = kProductName;
  c.main_binary_name = kMainBinaryName;
  c.version = SemVer{0, 1, 567, "", ""};
  c.identifier = kIdentifier;
  c.windows = {overlay_window()};
  c.csp = kContentSecurityPolicy;
  c.frontend_dist = "../dist";
  c.dev_url = build::kDevServerOrigin;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                    "icons/icon.icns"};
  c.plugins["shell"] = nlohmann::json{{"open", open_pattern()}};
  c.plugins["updater"] = nlohmann::json{{"endpoints", nlohmann::json::array({build::kUpdaterEndpoint})},
                                        {"pubkey", build::kUpdaterPubkey}};
  ctx.package = PackageDescription{kProductName, c.version, "Lumavexion", "Вирел Ассистент desktop overlay",
                                   "virel-assistant"};
  ctx.default_window_icon = default_window_icon();
  ctx.assets = &assets;
  ctx.access = build_command_access_table();
  return ctx;
}

}  // namespace virel::config
