/*
 * Fetches the update manifest, downloads the offered package and hands it to the installer.
 * Building the updater parses the key and the running version first, so the later steps can rely
 * on both. Manifest and package are streamed under size limits: the callbacks stop a transfer by
 * returning false and leave the reason in local variables, which are examined once the send
 * returns. A package leaves the download only after its length, where known, and its signature
 * have been checked.
 */
#include "updater/updater.hpp"

#include "runtime/http_client.hpp"

namespace virel::updater {

namespace {

// Splits an error text into its causes, so "a → b" gives "a" and "b". A text without the separator
// gives one part, and an empty text gives one empty part.
std::vector<std::string> split_chain(const std::string& text) {
  std::vector<std::string> parts;
  const std::string sep = " → ";
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    // At the last part `pos` is npos; the count is then larger than the rest of the text, and
    // substr stops at the end.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + sep.size();
  }
  return parts;
}

// A Content-Length that is a plain decimal number.
std::optional<std::uint64_t> content_length(const std::vector<http::Header>& headers) {
  // The first header with this name decides, in any letter case. If its value is malformed the
  // length counts as unknown, and later headers are not tried.
  for (const auto& h : headers) {
    std::string name = h.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    std::string_view v = h.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    // Nineteen digits reach at most 10^19 − 1, which fits in 64 bits, so the sum below cannot
    // overflow.
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

// Gives "404 Not Found" for a listed code and just the number, such as "418", for one that is not
// in the table.
std::string status_with_reason(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {200, "OK"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {410, "Gone"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

// Refuses bad settings before an updater exists. Only the first endpoint is validated, and it is
// also the only one that check() asks.
Result<std::unique_ptr<Updater>> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty() || settings.endpoints.front().empty()) return fail("no update endpoint is configured");
  if (!is_allowed_update_url(settings.endpoints.front()))
    return fail("the update endpoint must use https (plain http only on this computer)");
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return fail(key.error());
  auto current = parse_version(settings.current_version);
  if (!current) return fail("the running version is not a semantic version");
  return std::unique_ptr<Updater>(new Updater(std::move(settings), *key, std::move(*current)));
}

// An empty optional means that no update is offered, while an error carries the failed step and
// the list of its causes.
std::expected<std::optional<OfferedUpdate>, UpdaterError> Updater::check() {
  const std::string what = "could not fetch the update manifest";
  http::Request request;
  request.url = settings_.endpoints.front();
  request.headers = {{"Accept", "application/json"}};
  request.timeout = settings_.request_timeout;
  request.connect_timeout = settings_.connect_timeout;
  request.keep_scheme_on_redirect = true;
  std::string body;
  bool too_large = false;
  long status = 0;
  auto sent = http::send_streaming(
      request, [&](long s, const std::vector<http::Header>&) { status = s; return s >= 200 && s < 300; },
      [&](std::string_view chunk) {
        // Tested before the append, so the body never grows past the limit; a manifest of exactly
        // the limit is still accepted.
        if (body.size() + chunk.size() > settings_.max_manifest_bytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!sent) return std::unexpected(UpdaterError{what, split_chain(sent.error())});
  // 204 also counts as success in the header callback, so it is handled before the empty body
  // could reach the parser.
  if (status == 204) return std::optional<OfferedUpdate>();
  if (status < 200 || status > 299)
    return std::unexpected(UpdaterError{what, {"the endpoint answered with status " + status_with_reason(status)}});
  if (too_large) return std::unexpected(UpdaterError{what, {"the manifest is too large"}});
  return parse_manifest(body, current_);
}

Result<std::vector<std::uint8_t>> Updater::download(const OfferedUpdate& update, const ChunkCallback& on_chunk) {
  // This address comes from the manifest and not from the settings, so it has to pass the same
  // rule as the endpoint.
  if (!is_allowed_update_url(update.url)) return fail("the package URL is neither https nor http on this computer");
  http::Request request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  // A slow link may take long; only a stall ends the download.
  request.timeout = std::chrono::milliseconds(0);
  // The manifest's time limit serves here as the longest allowed silence, cut to whole seconds:
  // 2,500 ms become 2 s.
  request.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(settings_.request_timeout);
  request.connect_timeout = settings_.connect_timeout;
  request.keep_scheme_on_redirect = true;
  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> total;
  long status = 0;
  std::string refused;
  const std::uint64_t cap = settings_.max_package_bytes;
  auto sent = http::send_streaming(
      request,
      [&](long s, const std::vector<http::Header>& headers) {
        status = s;
        if (s < 200 || s > 299) return false;
        total = content_length(headers);
        // A declared length over the cap is refused before any body is read, which also keeps the
        // reservation below within the cap.
        if (total && *total > cap) {
          refused = "the package is larger than the allowed " + std::to_string(cap) + " bytes";
          return false;
        }
        if (total) package.reserve(static_cast<std::size_t>(*total));
        return true;
      },
      [&](std::string_view chunk) {
        // The running total is checked as well, because the length may be missing or wrong: with a
        // cap of 100 and 90 bytes held, a block of 20 is refused.
        if (package.size() + chunk.size() > cap) {
          refused = "the package is larger than the allowed " + std::to_string(cap) + " bytes";
          return false;
        }
        package.insert(package.end(), chunk.begin(), chunk.end());
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
      });
  if (!sent) return fail(sent.error());
  // The header callback also stops the transfer on a bad status without filling `refused`, so the
  // status has to be tested separately.
  if (status < 200 || status > 299)
    return fail("`Download request failed with status: " + status_with_reason(status) + "`");
  if (!refused.empty()) return fail(refused);
  if (total && package.size() != *total) return fail("the package download ended early");
  // The signature covers the whole package, so it can be checked only now; progress reported
  // through `on_chunk` says nothing about its validity.
  auto verified = verify_minisign(package, update.signature, key_);
  if (!verified) return fail("the package signature is not valid: " + verified.error());
  return package;
}

// Expects the bytes that download() returned, since the signature is checked there. Without a
// known install root it fails before the package is touched.
Status Updater::install(const OfferedUpdate& update, const std::vector<std::uint8_t>& package) {
  if (!settings_.install_root) return fail("the program was not started from an updatable folder");
  return install_package(package, update.version, *settings_.install_root, settings_.package_limits);
}

}  // namespace virel::updater
