// Asset lookup and page policies for the "app" scheme.
#include "shell/asset_protocol.hpp"

#include <cctype>
#include <cstring>

#include "runtime/crypto.hpp"
#include "runtime/log.hpp"

namespace virel::shell {

namespace {

constexpr const char* kTarget = "virel_assistant_lib::shell::assets";

// Decodes once, left to right: "a%20b" becomes "a b", and "%2541" becomes "%41" without a second
// pass. A percent sign without two hex digits after it, as in "50%", is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A nonce that a page's policy trusts must be unguessable: without random bytes there is none.
Result<std::string> fresh_nonce() {
  auto bytes = crypto::random_bytes(8);
  if (!bytes) return fail(bytes.error());
  std::uint64_t value = 0;
  std::memcpy(&value, bytes->data(), 8);
  // Eight random bytes read as one unsigned number, written as at most 20 decimal digits, so the
  // nonce needs no escaping in the page or the header.
  return std::to_string(value);
}

// Replaces every occurrence of `placeholder` with its own fresh nonce; returns the nonces.
Result<std::vector<std::string>> replace_placeholders(std::string& text, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    auto fresh = fresh_nonce();
    if (!fresh) return fail(fresh.error());
    std::string nonce = std::move(*fresh);
    text.replace(at, placeholder.size(), nonce);
    // Skips the inserted nonce so the search goes on behind it. On a failure part-way the text
    // stays partly replaced, and the caller must discard it.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on semicolons, then on spaces: "img-src 'self' data:;" gives one directive, img-src, with
// two sources. Empty parts, such as the one after a trailing semicolon, are skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string part = trim(policy.substr(start, end - start));
    if (!part.empty()) {
      Directive d;
      std::size_t p = 0;
      while (p < part.size()) {
        std::size_t q = part.find(' ', p);
        if (q == std::string::npos) q = part.size();
        if (q > p) {
          if (d.name.empty()) d.name = part.substr(p, q - p);
          else d.sources.push_back(part.substr(p, q - p));
        }
        p = q + 1;
      }
      out.push_back(std::move(d));
    }
    // When no semicolon is left, end equals the size, so start passes it and the loop stops.
    start = end + 1;
  }
  return out;
}

// Finds the directive or appends an empty one. An append can move the vector's elements, so a
// returned reference must not be used after the next call.
Directive& directive(std::vector<Directive>& policy, const std::string& name) {
  for (auto& d : policy)
    if (d.name == name) return d;
  policy.push_back({name, {}});
  return policy.back();
}

void add_source(Directive& d, const std::string& source) {
  for (const auto& s : d.sources)
    if (s == source) return;
  d.sources.push_back(source);
}

}  // namespace

std::string resolve_asset_key(const config::EmbeddedAssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Stripped before decoding, so only a literal trailing slash goes; an encoded one stays in the
  // path.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  // Needed a second time for "//": one slash is stripped above, the other is erased as the leading
  // one, and nothing remains.
  if (path.empty()) path = "index.html";
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html" in that order. The
  // last makes an unknown path open the start page, so the result is empty only when the table has
  // no "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (table.contains(candidates[i])) return candidates[i];
    if (i + 1 < 4) log::debug(kTarget, "asset {} not found; trying {}", candidates[i], candidates[i + 1]);
  }
  return {};
}

std::string mime_for(std::string_view path) {
  struct Row {
    const char* ext;
    const char* mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".webp", "image/webp"},      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},     {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},         {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".map", "application/json"},
  };
  // The dot in each suffix keeps ".js" from matching "a.mjs", so row order does not matter.
  // Matching is case-sensitive: "a.PNG" gets the octet-stream default.
  for (const auto& row : rows)
    if (ends_with(path, row.ext)) return row.mime;
  return "application/octet-stream";
}

// With "default-src 'self'" configured and script nonce 7, the result is "default-src 'self';
// script-src 'self' 'nonce-7'". Hashes are added verbatim, so they must arrive already quoted.
std::string page_policy(std::string_view configured, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, const std::vector<std::string>& hashes) {
  auto policy = parse_policy(configured);
  if (!hashes.empty() || !script_nonces.empty()) {
    Directive& script = directive(policy, "script-src");
    // A script-src directive overrides default-src for scripts, so a newly made one must name the
    // page's own origin or its script files would be blocked.
    add_source(script, "'self'");
    for (const auto& n : script_nonces) add_source(script, "'nonce-" + n + "'");
    for (const auto& h : hashes) add_source(script, h);
  }
  if (!style_nonces.empty()) {
    Directive& style = directive(policy, "style-src");
    add_source(style, "'self'");
    for (const auto& n : style_nonces) add_source(style, "'nonce-" + n + "'");
  }
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

AssetResponse serve(const config::EmbeddedAssetTable& table, std::string_view configured_csp,
                    std::string_view request_path) {
  AssetResponse response;
  const std::string key = resolve_asset_key(table, request_path);
  auto body = key.empty() ? std::nullopt : table.get(key);
  if (!body) {
    response.status = 404;
    response.mime = "text/plain";
    response.body = "not found";
    response.headers = {{"Content-Type", response.mime}};
    return response;
  }
  // The type comes from the resolved key, not the request: "/docs" answered by "/docs.html" is
  // text/html.
  response.mime = mime_for(key);
  response.body = std::move(*body);
  response.headers.emplace_back("Content-Type", response.mime);
  if (ends_with(key, ".html")) {
    auto script_nonces = replace_placeholders(response.body, kScriptNoncePlaceholder);
    // If the script nonces failed, this copies their error and leaves the body alone.
    auto style_nonces = script_nonces ? replace_placeholders(response.body, kStyleNoncePlaceholder) : script_nonces;
    if (!script_nonces || !style_nonces) {
      // A page without its nonces would either break or trust a guessable value: refuse it.
      const std::string error = !script_nonces ? script_nonces.error() : style_nonces.error();
      log::emit_with(log::Level::error, kTarget, {log::field("page", key), log::field("error", error)},
                     "page refused: no nonce for its policy");
      // The page's body and headers are already in the response, so each field is overwritten and
      // no half-replaced page goes out.
      response.status = 500;
      response.mime = "text/plain";
      response.body = "page unavailable: " + error;
      response.headers = {{"Content-Type", response.mime}};
      return response;
    }
    // The header names the nonces just written into this body, so the two belong together and
    // neither can be reused with another response.
    response.headers.emplace_back("Content-Security-Policy",
                                  page_policy(configured_csp, *script_nonces, *style_nonces, table.hashes(key)));
  }
  return response;
}

}  // namespace virel::shell
