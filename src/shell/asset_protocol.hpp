// Serving the embedded front end under the program's own "app" scheme: maps a request path to a
// table entry (with the overlay page as the last resort), picks the content type, and builds the
// per-response content security policy of pages (nonces for the shell's placeholders, the script
// hashes of the table).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.hpp"
#include "shell/backend.hpp"

namespace virel::shell {

// Placeholders that a page may carry; each is replaced by a fresh nonce per response.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VIREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VIREL_STYLE_NONCE__";

// The table key for a request path, after the fall-backs (path, path.html, path/index.html,
// index.html). Empty only when the table has no "/index.html" either.
std::string resolve_asset_key(const config::EmbeddedAssetTable& table, std::string_view request_path);

std::string mime_for(std::string_view path);

// The policy of one page response: `configured` plus script-src ('self', nonces, hashes) and,
// when a style nonce was used, style-src ('self', nonces).
std::string page_policy(std::string_view configured, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces, const std::vector<std::string>& hashes);

// The whole response for a request of the program's pages.
AssetResponse serve(const config::EmbeddedAssetTable& table, std::string_view configured_csp,
                    std::string_view request_path);

}  // namespace virel::shell
