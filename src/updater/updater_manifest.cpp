/*
 * Decides from a manifest body whether a newer version is on offer for this platform and where to
 * fetch it. parse_manifest reads the fields as strings and compares the offered version with the
 * caller's current one; it looks at the platform entry only for a newer offer, and its URL must
 * then pass is_allowed_update_url. Failures come back as an UpdaterError whose causes run from
 * general to specific. No state is kept between calls.
 */
#include "updater/updater_manifest.hpp"

#include <nlohmann/json.hpp>

#include "runtime/utf8.hpp"

namespace virel::updater {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Nineteen digits is the limit because 9999999999999999999 still fits in 64 bits while some
// twenty-digit numbers do not, so the sum below cannot overflow. "0" passes, "01" is refused.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty input gives one empty part.
// valid_identifiers and parse_version depend on this to refuse stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

// numeric_rule refuses leading zeros in all-digit parts, as in "rc.01". parse_version sets it for
// pre-release parts and clears it for build metadata, where "001" is allowed.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto part : split(s, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ident_char(c)) return false;
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

// The url must already start with scheme; an empty result means no acceptable host. A '@' is
// refused because in "localhost@other" the first part is user info and the real host follows.
// Brackets are kept, so "[::1]:8080" gives "[::1]"; cutting at the first colon would break such an
// address.
std::string_view host_of(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return {};
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

UpdaterError invalid(std::string cause, std::string detail = {}) {
  UpdaterError e{"the update manifest is not valid", {std::move(cause)}};
  if (!detail.empty()) e.causes.push_back(std::move(detail));
  return e;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  Version v;
  v.text = std::string(text);
  std::string_view core = text;
  // Build metadata comes off before the pre-release because it may itself contain a dash:
  // "1.2.0+a-b" has no pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (auto p : split(pre, '.')) v.pre.emplace_back(p);
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks its own pre-releases: 1.2.0 against 1.2.0-rc.1 becomes cmp(true, false),
  // which is 1. Two releases give 0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Numeric identifiers are compared as text, so they need not fit an integer. parse_version
      // refuses leading zeros, so the one with more digits is larger: "10" beats "9".
      if (x.size() != y.size()) return cmp(x.size(), y.size());
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers are equal the longer list wins, so rc.1 sorts after rc.
  return cmp(a.pre.size(), b.pre.size());
}

std::string UpdaterError::chain() const {
  std::string out = text;
  for (const auto& c : causes) out += " → " + c;
  return out;
}

bool is_allowed_update_url(std::string_view url) {
  if (url.size() > 2048) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  if (url.rfind("https://", 0) == 0) return !host_of(url, "https://").empty();
  if (url.rfind("http://", 0) == 0) {
    auto host = host_of(url, "http://");
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  }
  return false;
}

std::expected<std::optional<OfferedUpdate>, UpdaterError> parse_manifest(std::string_view body,
                                                                         const Version& current) {
  if (!utf8::is_valid(body)) return std::unexpected(invalid("the manifest is not valid UTF-8"));
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(invalid("the manifest is not a JSON object"));
  // A null counts as missing: a required field then fails and an optional one becomes an empty
  // string. A value of another type fails even in an optional field.
  auto text_field = [&](const nlohmann::json& obj, const char* key, bool required) -> std::expected<std::string, UpdaterError> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) return std::unexpected(invalid(std::string("field `") + key + "` is missing"));
      return std::string();
    }
    if (!it->is_string()) return std::unexpected(invalid(std::string("field `") + key + "` is not a string"));
    return it->get<std::string>();
  };
  auto version_text = text_field(doc, "version", true);
  if (!version_text) return std::unexpected(version_text.error());
  auto version = parse_version(*version_text);
  if (!version)
    return std::unexpected(invalid("field `version`", "`" + std::string(utf8::cut(*version_text, 64)) +
                                                          "` is not a semantic version"));
  auto notes = text_field(doc, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = text_field(doc, "pub_date", false);
  if (!pub_date) return std::unexpected(pub_date.error());
  // An equal or older version ends here, before platforms is examined, so a manifest without this
  // platform's entry is an error only when its version is newer.
  if (compare_versions(*version, current) <= 0) return std::optional<OfferedUpdate>();
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected(invalid("field `platforms` is missing"));
  auto entry = platforms->find(kUpdatePlatform);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(invalid(std::string("the platform `") + kUpdatePlatform + "` was not found in the manifest"));
  auto url = text_field(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  if (!is_allowed_update_url(*url))
    return std::unexpected(invalid("the package URL is neither https nor http on this computer"));
  return std::optional<OfferedUpdate>(OfferedUpdate{version->text, *notes, *pub_date, *url, *signature});
}

}  // namespace virel::updater
