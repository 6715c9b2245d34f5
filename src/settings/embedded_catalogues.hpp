// The locale catalogues carried in the program, generated at build time from the front end's
// catalogue files (web/src/locales/<locale>.json). A build without those files carries none.
#pragma once
#include <span>
#include <string_view>

namespace virel::settings {

struct EmbeddedCatalogue {
  std::string_view locale;
  std::string_view json_text;
};

std::span<const EmbeddedCatalogue> embedded_catalogues();

}  // namespace virel::settings
