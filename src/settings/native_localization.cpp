// Native localisation: catalogue table, lookup with English fallback, and re-applying the
// interface language to window titles and the tray menu.
#include "settings/native_localization.hpp"

#include <cstdlib>
#include <exception>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "settings/embedded_catalogues.hpp"
#include "settings/quick_settings.hpp"

namespace virel::settings {
namespace {

// Translates Russian source texts with a table parsed from the embedded catalogues on first use
// and shared afterwards. A lookup moves from the requested locale to English and then to the
// source text itself, so a missing translation still gives something to show. localize_for_ui
// takes the locale from the quick settings file on each call. apply_native_localization uses a
// localizer to send the window title, then the tray labels, then the tray state through the port,
// logging failures instead of returning them.
constexpr std::string_view kTarget = "virel_assistant_lib";
constexpr std::string_view kProductName = "Вирел Ассистент";
constexpr std::string_view kBrokenCatalogue = "checked localization catalog must be valid JSON";

}  // namespace

// The table is returned complete or not at all: one catalogue that is not an object, or one value
// that is not a string, fails the whole call. If two sources name the same locale, the later one
// replaces the earlier.
Result<NativeCatalogues> NativeCatalogues::parse(const std::vector<Source>& sources) {
  NativeCatalogues table;
  for (const auto& source : sources) {
    auto parsed = json::parse_strict(source.json_text);
    if (!parsed || !parsed->is_object())
      return fail(std::string(kBrokenCatalogue) + " (" + std::string(source.locale) + ")");
    Catalogue catalogue;
    catalogue.reserve(parsed->size());
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it.value().is_string())
        return fail(std::string(kBrokenCatalogue) + " (" + std::string(source.locale) + ": " + it.key() + ")");
      catalogue.emplace(it.key(), it.value().get<std::string>());
    }
    table.locales_.insert_or_assign(std::string(source.locale), std::move(catalogue));
  }
  return table;
}

bool NativeCatalogues::has_locale(std::string_view locale) const { return locales_.contains(std::string(locale)); }

std::string NativeCatalogues::resolve(std::string_view locale) const {
  return has_locale(locale) ? std::string(locale) : std::string("en");
}

std::string NativeCatalogues::lookup(std::string_view locale, std::string_view source) const {
  const std::string key(source);
  // For an unknown locale resolve already gives "en", so both rounds search the same catalogue and
  // the second simply misses again. A known "de" without the key tries "de", then "en", then
  // returns the key.
  for (const std::string& name : {resolve(locale), std::string("en")}) {
    auto catalogue = locales_.find(name);
    // resolve answers "en" without checking that it exists, and a table built from no catalogues
    // has no "en" either.
    if (catalogue == locales_.end()) continue;
    auto entry = catalogue->second.find(key);
    if (entry != catalogue->second.end()) return entry->second;
  }
  return key;
}

const NativeCatalogues& native_catalogues() {
  // A function-local static is initialised once; a second thread waits for that initialisation.
  static const NativeCatalogues table = [] {
    std::vector<NativeCatalogues::Source> sources;
    for (const auto& c : embedded_catalogues()) sources.push_back({c.locale, c.json_text});
    auto parsed = NativeCatalogues::parse(sources);
    if (!parsed) {
      log::error(kTarget, "{}", parsed.error());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return table;
}

std::string resolve_native_locale(std::string_view locale) { return native_catalogues().resolve(locale); }

std::string lookup_native_text(std::string_view locale, std::string_view source) {
  return native_catalogues().lookup(locale, source);
}

std::vector<std::string> embedded_catalogue_locales() {
  std::vector<std::string> out;
  for (const auto& c : embedded_catalogues()) out.emplace_back(c.locale);
  return out;
}

std::string localize_for_ui(std::string_view source) {
  auto settings = load_quick_settings();
  // When the settings cannot be loaded this asks for English, which may in turn fall back to the
  // source text.
  return lookup_native_text(settings ? settings->ui_locale : std::string("en"), source);
}

void apply_native_localization(NativeLocalizationPort& port, const Localizer& localize) {
  try {
    // Translated once for all windows, because the default localizer reads the settings file on
    // each call.
    const std::string title = localize(kProductName);
    const auto labels = port.window_labels();
    for (const auto& label : labels) {
      if (auto ok = port.set_window_title(label, title); !ok)
        log::emit_with(log::Level::warn, kTarget, {log::field("error", ok.error())},
                       "native localization: window title update failed");
    }
    // Without a tray icon the tray state is not refreshed either, since update_tray_state comes
    // after this return.
    if (!port.has_tray_icon()) return;
    std::vector<NativeLocalizationPort::TrayItem> items = {{"tray_open", localize("Открыть")},
                                                           {"tray_quit", localize("Выход")}};
    if (auto failure = port.replace_tray_menu(items)) {
      if (failure->stage == NativeLocalizationPort::TrayMenuStage::build)
        log::emit_with(log::Level::warn, kTarget, {log::field("error", failure->error)},
                       "native localization: tray menu build failed");
      else
        log::emit_with(log::Level::warn, kTarget, {log::field("error", failure->error)},
                       "native localization: tray menu update failed");
    }
    // The tray's icon and tooltip follow the home window's theme, else the overlay's.
    auto has = [&labels](std::string_view label) {
      for (const auto& l : labels) {
        if (l == label) return true;
      }
      return false;
    };
    bool dark = false;
    // The choice depends on which window is open, not on whose theme can be read: an open "home"
    // with an unreadable theme counts as light, and "main" is not asked.
    if (has("home"))
      dark = port.window_theme_is_dark("home").value_or(false);
    else if (has("main"))
      dark = port.window_theme_is_dark("main").value_or(false);
    port.update_tray_state(dark, port.recording());
  } catch (const std::exception& e) {
    log::emit_with(log::Level::warn, kTarget, {log::field("error", e.what())}, "native localization: failed");
  }
}

}  // namespace virel::settings
