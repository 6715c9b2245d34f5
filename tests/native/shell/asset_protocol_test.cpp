// Serving the embedded pages: the request-path fall-backs and each page's security policy.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/app_config.hpp"
#include "log_capture.hpp"
#include "runtime/crypto.hpp"
#include "shell/asset_protocol.hpp"

namespace virel::shell {
namespace {

// Serves pages from a small in-memory table of Brotli-compressed assets and checks the chosen key,
// content type, body and security policy. The fixture compresses each text, records its original
// size and builds the table from both, so a correct body also shows that decompression worked.
// Later tests cover nonce substitution, a failing random source and policy merging without the
// table; the last one uses the program's real embedded assets.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // size goes in as the buffer's capacity and comes back as the number of bytes written, which the
  // resize then trims to.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

class PageTable : public ::testing::Test {
 protected:
  PageTable() {
    add("/index.html", "<html>overlay</html>");
    add("/home.html", "<html>home</html>");
    add("/meeting-prompt.html", "<html>prompt</html>");
    add("/center-guide.html", "<style nonce=\"__VIREL_STYLE_NONCE__\">x{}</style>");
    add("/assets/app-1.js", "console.log(1)");
    // The explicit length matters: the data starts with a zero byte, so a plain C string would end
    // up empty.
    add("/assets/font.woff2", std::string("\x00\x01\x02", 3));
    add("/docs/index.html", "<html>docs</html>");
    std::vector<config::StoredAsset> files;
    for (auto& [path, bytes] : stored) files.push_back({path, bytes.first, bytes.second});
    table = config::EmbeddedAssetTable(std::move(files), {"'sha256-a'", "'sha256-b'"},
                                       {{"/index.html", {}}, {"/home.html", {}}});
  }
  void add(const std::string& path, const std::string& text) { stored[path] = {compress(text), text.size()}; }
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::size_t>> stored;
  config::EmbeddedAssetTable table;
  const std::string csp = config::kContentSecurityPolicy;
};

// An absent header and an empty one both give "", so comparing with "" is how the tests check that
// no policy was sent. Names are matched with exact case.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// A path is tried as given, with .html added and as a folder with index.html; an unmatched one
// gets the overlay page. Percent escapes are decoded first: %68 is h, so /%68ome.html finds
// /home.html.
TEST_F(PageTable, RequestPathsFallBackToTheOverlayPage) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/home", "/home.html"},       {"/home.html", "/home.html"},
      {"/home/", "/home.html"},      {"/docs", "/docs/index.html"},
      {"/assets/missing.js", "/index.html"}, {"/%68ome.html", "/home.html"},
      {"/assets/app-1.js", "/assets/app-1.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_asset_key(table, c.request), c.key) << c.request;
}

TEST_F(PageTable, ContentTypesFollowTheExtension) {
  EXPECT_EQ(serve(table, csp, "/assets/app-1.js").mime, "text/javascript");
  EXPECT_EQ(serve(table, csp, "/home.html").mime, "text/html");
  auto font = serve(table, csp, "/assets/font.woff2");
  EXPECT_EQ(font.mime, "font/woff2");
  EXPECT_EQ(font.body, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(header(font, "Content-Type"), "font/woff2");
  EXPECT_EQ(header(font, "Content-Security-Policy"), "");
}

// The script hashes are appended to the existing script-src list, after 'self', and the other
// directives keep their order.
TEST_F(PageTable, ScriptPagesGetTheConfiguredPolicyPlusScriptHashes) {
  for (const char* page : {"/index.html", "/home.html", "/meeting-prompt.html"}) {
    auto r = serve(table, csp, page);
    EXPECT_EQ(header(r, "Content-Type"), "text/html");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; "
              "script-src 'self' 'sha256-a' 'sha256-b'")
        << page;
  }
}

TEST_F(PageTable, StyleNonceIsFreshPerLoadAndMatchesThePage) {
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto r = serve(table, csp, "/center-guide.html");
    std::smatch m;
    // The match object keeps iterators into this string, so it must be a named variable that
    // outlives m.
    const std::string policy = header(r, "Content-Security-Policy");
    ASSERT_TRUE(std::regex_search(policy, m, std::regex("style-src 'self' 'nonce-([0-9]+)'"))) << policy;
    EXPECT_NE(r.body.find("nonce=\"" + m[1].str() + "\""), std::string::npos);
    EXPECT_EQ(r.body.find("__VIREL_STYLE_NONCE__"), std::string::npos);
    nonces.insert(m[1].str());
  }
  // A set drops duplicates, so two entries prove that the two loads got different nonces.
  EXPECT_EQ(nonces.size(), 2u);
}

// Without random bytes a nonce page is refused with an error, never served with a guessable nonce.
TEST_F(PageTable, NoncePagesAreRefusedWhenTheRandomSourceFails) {
  ::virel::testing::LogCapture logs;
  // The switch outlives the calls below, so it is turned back before the checks to keep later
  // tests unaffected.
  crypto::fail_random_source_for_tests(true);
  auto page = serve(table, csp, "/center-guide.html");
  auto script = serve(table, csp, "/assets/app-1.js");
  crypto::fail_random_source_for_tests(false);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body.find("nonce"), std::string::npos) << page.body;
  EXPECT_EQ(header(page, "Content-Security-Policy"), "");
  EXPECT_EQ(logs.with_message("page refused: no nonce for its policy").size(), 1u);
  EXPECT_EQ(script.status, 200);  // a page without nonces does not need the generator
}

// Nonces go in before hashes, at the end of the existing directive: "7" becomes 'nonce-7'. With
// nothing to add, the policy comes back unchanged and gains no empty script-src.
TEST(PagePolicy, MergesIntoExistingDirectivesWithoutDuplicates) {
  EXPECT_EQ(page_policy("script-src 'self' https://x; img-src *", {"7"}, {}, {"'sha256-a'"}),
            "script-src 'self' https://x 'nonce-7' 'sha256-a'; img-src *");
  EXPECT_EQ(page_policy("default-src 'none'", {}, {}, {}), "default-src 'none'");
}

TEST(GeneratedPages, IndexPolicyNamesEveryScriptHashAndNoStyleSource) {
  const auto& assets = config::embedded_assets();
  auto r = serve(assets, config::kContentSecurityPolicy, "/index.html");
  const std::string policy = header(r, "Content-Security-Policy");
  std::size_t count = 0;
  // Advancing by one after each hit keeps find from returning the same position forever.
  for (std::size_t at = 0; (at = policy.find("'sha256-", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, assets.script_hashes().size());
  EXPECT_EQ(policy.find("style-src"), std::string::npos);
}

}  // namespace
}  // namespace virel::shell
