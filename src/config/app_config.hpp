// The program's fixed, build-time description: identity and version, the one window the shell
// creates by itself (the overlay "main"), the content security policy, the settings of the shell
// and updater plugins, the package description, the default window icon, the embedded front end
// and the command access table. Built once at start-up by build_app_context and never changed.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/assets.hpp"
#include "config/capabilities.hpp"

namespace virel::config {

inline constexpr const char* kProductName = "Вирел Ассистент";
inline constexpr const char* kIdentifier = "com.lumavexion.virel-assistant";
inline constexpr const char* kMainBinaryName = "virel-assistant";
inline constexpr const char* kContentSecurityPolicy =
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, without the "-"
  std::string build;  // build metadata, without the "+"
  std::string text() const;
};

// Attributes of a window as the shell builds it. Sizes are logical pixels of the content area.
struct WindowSettings {
  std::string label;
  std::string url;  // page inside the embedded front end, e.g. "index.html"
  std::string title;
  bool create = true;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool focus = true;       // takes focus when created
  bool focusable = true;   // can take focus at all
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct ApplicationConfig {
  std::string product_name;
  std::string main_binary_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string csp;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  // Plugin name -> its settings object ("shell": {open}, "updater": {endpoints, pubkey}).
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageDescription {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ApplicationContext {
  ApplicationConfig config;
  PackageDescription package;
  RgbaImage default_window_icon;
  const EmbeddedAssetTable* assets = nullptr;
  CommandAccessTable access;
};

// Pure construction from constants; cannot fail.
ApplicationContext build_app_context(const EmbeddedAssetTable& assets);

// The open-validation pattern of the shell plugin (whole-text match, case-sensitive).
std::string open_pattern();
// The longest target the open check lets through.
inline constexpr std::size_t kMaxOpenTargetBytes = 8 * 1024;
// True when the whole target matches the open pattern (built by open_pattern(); a pattern of
// another shape allows nothing) and is at most kMaxOpenTargetBytes of valid UTF-8.
bool open_target_allowed(const std::string& pattern, const std::string& target);

// The 16x16 default window icon (a simple brand glyph; the artwork is the build's choice).
RgbaImage default_window_icon();

}  // namespace virel::config
