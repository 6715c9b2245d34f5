// Native localisation: the native side writes its user-facing texts in Russian and translates them
// when they are shown. The nine catalogues (the front end's locale catalogues, embedded at build
// time) map each Russian source text to its translation; a lookup falls back to English, then to
// the source text itself. apply_native_localization re-applies the interface language to the
// window titles and the tray menu through a small port that the shell implements.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace virel::settings {

// A parsed catalogue set: locale → (source text → translation). Read-only once built.
class NativeCatalogues {
 public:
  struct Source {
    std::string_view locale;
    std::string_view json_text;  // a flat JSON object whose values are strings
  };
  // Fails with "checked localization catalog must be valid JSON" (and the locale) on a catalogue
  // that is not such an object.
  static Result<NativeCatalogues> parse(const std::vector<Source>& sources);

  bool has_locale(std::string_view locale) const;
  std::string resolve(std::string_view locale) const;  // the locale when present, else "en"
  std::string lookup(std::string_view locale, std::string_view source) const;

 private:
  using Catalogue = std::unordered_map<std::string, std::string>;
  std::unordered_map<std::string, Catalogue> locales_;
};

// The embedded catalogues, parsed once on first use from any thread (a catalogue that does not
// parse is a broken build and stops the program).
const NativeCatalogues& native_catalogues();
std::string resolve_native_locale(std::string_view locale);
std::string lookup_native_text(std::string_view locale, std::string_view source);
// Locales embedded in this build, in catalogue order (empty when the build had no catalogues).
std::vector<std::string> embedded_catalogue_locales();

// Translates a Russian source text into the interface language of the quick settings file, read
// afresh on every call ("en" when nothing can be loaded). Never fails.
std::string localize_for_ui(std::string_view source);

// What re-applying the interface language needs of the shell. All calls come from the thread
// that runs apply_native_localization; the shell carries window work to its main thread.
class NativeLocalizationPort {
 public:
  struct TrayItem {
    std::string id;
    std::string text;
  };
  enum class TrayMenuStage { build, set };
  struct TrayMenuFailure {
    TrayMenuStage stage;
    std::string error;
  };

  virtual ~NativeLocalizationPort() = default;
  virtual std::vector<std::string> window_labels() = 0;  // every open webview window
  virtual Status set_window_title(const std::string& label, const std::string& title) = 0;
  virtual bool has_tray_icon() = 0;
  // Builds a menu of the items in order and sets it as the tray icon's menu.
  virtual std::optional<TrayMenuFailure> replace_tray_menu(const std::vector<TrayItem>& items) = 0;
  virtual bool recording() = 0;  // false before the application state exists
  // The window's current theme: true for dark, nothing when the window is missing or the theme
  // cannot be read.
  virtual std::optional<bool> window_theme_is_dark(const std::string& label) = 0;
  virtual void update_tray_state(bool dark_theme, bool recording) = 0;
};

using Localizer = std::function<std::string(std::string_view)>;

// Retitles every window with the product name, rebuilds the tray menu (tray_open, tray_quit) and
// refreshes the tray state. Failures are logged; nothing is returned.
void apply_native_localization(NativeLocalizationPort& port, const Localizer& localize = localize_for_ui);

}  // namespace virel::settings
