// The application configuration, the command access table, the open pattern and the embedded
// asset table.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/build_info.hpp"
#include "runtime/crypto.hpp"

namespace virel::config {
namespace {

// Pins what the program is built with, so a change to the window setup, the open hosts, the
// command grants or the embedded pages fails here until the expected values are changed too. The
// tests share no mutable state: they build a fresh context, pattern or table, apart from the last
// one, which reads the table that embedded_assets() returns. Pattern and access rules run as lists
// of cases pairing an input with its verdict, and a failure prints the case. The compress helper
// makes brotli streams for hand-built asset tables, and the last test recomputes each script's
// hash from its decompressed bytes.
TEST(AppConfig, OverlayIsTheOnlyConfiguredWindowAndStartsHidden) {
  // The context builds from a table with no assets, so none of the values below depend on the
  // embedded pages.
  EmbeddedAssetTable empty;
  auto ctx = build_app_context(empty);
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 560);
  EXPECT_EQ(w.height, 400);
  // Minimum and maximum width are both 560, so the width is fixed, while the height has a floor of
  // 400 and no ceiling.
  EXPECT_EQ(w.min_width, 560);
  EXPECT_EQ(w.min_height, 400);
  EXPECT_EQ(w.max_width, 560);
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.content_protected);
  EXPECT_FALSE(w.focus);
  EXPECT_FALSE(w.resizable);
  EXPECT_EQ(ctx.package.version.text(), "0.1.567");
  EXPECT_EQ(ctx.config.csp, "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
  // RGBA takes four bytes a pixel, so 1024 bytes are 256 pixels, as in a 16 by 16 icon.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 1024u);
  EXPECT_TRUE(ctx.config.plugins.at("updater").at("endpoints").is_array());
  EXPECT_EQ(ctx.config.plugins.size(), 2u);
}

// Most refused cases are near misses of an accepted one. The host must match exactly, with no
// port, user part or extra label, and must be followed by a slash or the end: "?q=1" straight
// after the host is refused, while "/a/b?c=d#e" passes. Schemes are case-sensitive, so "MAILTO:"
// fails.
TEST(OpenPattern, AcceptsAllowListedHttpsAndMailtoOnly) {
  const std::string pattern = open_pattern();
  // Hosts are taken from the build's own list, so the cases follow it when it changes. Index 5 is
  // read below, so the list needs at least six entries.
  const std::string host = build::kOpenHosts[0];
  struct Case {
    std::string target;
    bool allowed;
  } cases[] = {
      {"https://" + host, true},
      {"https://" + host + "/", true},
      {"https://" + host + "/a/b?c=d#e", true},
      {"https://" + std::string(build::kOpenHosts[5]) + "/inbox", true},
      {"mailto:someone@example.org", true},
      {"http://" + host, false},
      {"https://" + host + ":443/", false},
      {"https://user@" + host + "/", false},
      {"https://" + host + "?q=1", false},
      {"https://www." + host + "/", false},
      {"https://" + host + ".example/", false},
      {"https://example.org/", false},
      {"tel:+123", false},
      {"MAILTO:someone@example.org", false},
      {"mailto:", false},
      {"mailto:a b@example.org", false},
      {"mailto:<a@example.org>", false},
      {"mailto:\"a\"@example.org", false},
      {"https://" + host + "/\nx", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_target_allowed(pattern, c.target), c.allowed) << c.target;
}

// A long link once went through a backtracking matcher that recursed per character and blew the
// stack; it is now checked in one pass and capped in length.
TEST(OpenPattern, LongTargetsAreCheckedWithoutRecursionAndCapped) {
  const std::string pattern = open_pattern();
  const std::string host = build::kOpenHosts[0];
  // This head is 26 bytes, so the first case below is 30026 bytes long and its refusal puts the
  // cap under that. The next two cases subtract the head from the cap to land exactly on it, which
  // passes, and one byte over, which does not.
  const std::string mail_head = "mailto:a@example.org?body=";
  const std::string web_head = "https://" + host + "/";
  // The last two cases are short and fail on content instead: a lone 0xFF byte is not valid UTF-8,
  // and E2 80 A8 is the line separator U+2028. That literal is split before "b" because b is a hex
  // digit and would be read as part of the escape.
  struct Case {
    std::string target;
    bool allowed;
  } cases[] = {
      {mail_head + std::string(30000, 'x'), false},
      {mail_head + std::string(kMaxOpenTargetBytes - mail_head.size(), 'x'), true},
      {mail_head + std::string(kMaxOpenTargetBytes - mail_head.size() + 1, 'x'), false},
      {web_head + std::string(kMaxOpenTargetBytes - web_head.size(), 'p'), true},
      {web_head + std::string(200000, 'p'), false},
      {mail_head + "\xff", false},
      {web_head + "a\xE2\x80\xA8" "b", false},
  };
  // Prints the length, not the target, because a target here can be 200 thousand bytes long.
  for (const auto& c : cases) EXPECT_EQ(open_target_allowed(pattern, c.target), c.allowed) << c.target.size();
  // A pattern of another shape lets nothing through.
  EXPECT_FALSE(open_target_allowed("^.*$", "https://" + host + "/"));
  // A plain mail address is accepted under the real pattern, so the refusal here comes from the
  // empty pattern.
  EXPECT_FALSE(open_target_allowed("", "mailto:a@example.org"));
}

TEST(Capabilities, TableHasTheGrantedCommandsPerWindow) {
  auto t = build_command_access_table();
  EXPECT_EQ(t.allowed.size(), 116u);
  EXPECT_TRUE(t.denied.empty());
  // The three counts must add up to the table size, 99 + 10 + 7 = 116, so a command granted to
  // neither window would show up as a shortfall. Granting a new command means raising the size and
  // one of these counts together.
  std::size_t both = 0, main_only = 0, home_only = 0;
  for (const auto& [name, entries] : t.allowed) {
    ASSERT_FALSE(entries.empty()) << name;
    bool m = false, h = false;
    for (const auto& e : entries) {
      // One window per entry means a command open to both windows has an entry for each, so the
      // flags are gathered over all entries. It is an assertion because the next lines read
      // windows[0].
      ASSERT_EQ(e.windows.size(), 1u);
      EXPECT_TRUE(e.webviews.empty());
      m |= e.windows[0] == "main";
      h |= e.windows[0] == "home";
    }
    both += m && h;
    main_only += m && !h;
    home_only += h && !m;
  }
  EXPECT_EQ(both, 99u);
  EXPECT_EQ(main_only, 10u);
  EXPECT_EQ(home_only, 7u);
  // Withdrawing maximising is the login screen's: the home window's alone.
  ASSERT_TRUE(t.allowed.contains("plugin:window|set_maximizable"));
  // The contains assertion comes first because indexing a map adds a missing key instead of
  // reporting it.
  EXPECT_EQ(t.allowed["plugin:window|set_maximizable"].size(), 1u);
  EXPECT_EQ(t.allowed["plugin:window|set_maximizable"][0].windows, (std::vector<std::string>{"home"}));
  // Redrawing the page from a fresh buffer is for the transparent overlay.
  ASSERT_TRUE(t.allowed.contains("plugin:window|refresh_surface"));
  EXPECT_EQ(t.allowed["plugin:window|refresh_surface"].size(), 1u);
  EXPECT_EQ(t.allowed["plugin:window|refresh_surface"][0].windows, (std::vector<std::string>{"main"}));
  ASSERT_TRUE(t.global_scopes.contains("opener"));
  // This scope is broader than the open pattern, which refuses "tel:" and "http:" targets, so the
  // two lists must not be taken for each other.
  EXPECT_EQ(t.global_scopes["opener"].allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(Capabilities, ChecksWindowLabelAndOrigin) {
  auto t = build_command_access_table();
  // Most commands appear once per window, so a grant that leaks to the other window fails. Labels
  // are compared exactly: "Main" and "home " with a trailing space are refused even for a command
  // that both real windows may call.
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:window|set_size", "main", true},          {"plugin:window|set_size", "home", false},
      {"plugin:window|set_position", "main", true},      {"plugin:window|set_position", "home", false},
      {"plugin:window|set_always_on_top", "main", true}, {"plugin:window|set_always_on_top", "home", false},
      {"plugin:window|maximize", "home", true},          {"plugin:window|maximize", "main", false},
      {"plugin:window|unmaximize", "home", true},        {"plugin:window|unmaximize", "main", false},
      {"plugin:window|set_resizable", "home", false},    {"plugin:window|set_maximizable", "main", false},
      {"plugin:window|refresh_surface", "main", true},   {"plugin:window|refresh_surface", "home", false},
      {"plugin:oauth|start", "main", false},             {"plugin:oauth|start", "home", true},
      {"plugin:opener|open_url", "main", false},         {"plugin:opener|open_url", "home", true},
      {"plugin:updater|check", "home", false},           {"plugin:updater|check", "main", true},
      {"plugin:process|exit", "home", false},            {"plugin:process|restart", "home", false},
      {"plugin:process|exit", "main", true},             {"plugin:global-shortcut|register", "main", false},
      {"plugin:global-shortcut|unregister_all", "home", false},
      {"plugin:event|listen", "meeting-prompt", false},  {"plugin:event|listen", "center-guide", false},
      {"plugin:event|listen", "main", true},             {"plugin:shell|open", "main", true},
      {"plugin:shell|open", "home", true},               {"plugin:autostart|is_enabled", "main", true},
      {"plugin:autostart|is_enabled", "home", true},     {"plugin:opener|open_path", "home", false},
      {"plugin:shell|execute", "home", false},           {"plugin:window|create", "main", false},
      {"plugin:event|listen", "Main", false},            {"plugin:event|listen", "home ", false},
  };
  for (const auto& c : cases) {
    auto r = t.check(c.command, c.window, true);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
    // The message names the command but not the window, and it is the same for every refused case,
    // whether the command or the label was at fault.
    if (!r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // With the last argument false the call is refused, although the same command and window passed
  // above with true.
  EXPECT_FALSE(t.check("plugin:event|listen", "main", false).has_value());
}

// The buffer is sized for brotli's worst case plus 16 spare bytes. BrotliEncoderCompress reads
// size as the capacity and writes back the real length, so the vector must be cut to it afterwards
// or trailing zeros would become part of the stream.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
  // returns one.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetTable, LooksUpByExactPathAndDecompresses) {
  auto a = compress("<html>a</html>");
  auto b = compress("");
  // The recorded sizes are those of the decompressed text: "<html>a</html>" is 6 + 1 + 7 = 14
  // bytes. The page's own hash list is empty, so the hash expected for it below comes from the
  // second argument.
  EmbeddedAssetTable table({{"/index.html", a, 14}, {"/assets/empty.css", b, 0}}, {"'sha256-x'"},
                           {{"/index.html", {}}});
  EXPECT_EQ(table.get("/index.html"), "<html>a</html>");
  // An empty asset is found and yields an empty string, which differs from the missing value
  // returned for an unknown path.
  EXPECT_EQ(table.get("/assets/empty.css"), "");
  EXPECT_FALSE(table.get("/INDEX.html").has_value());
  EXPECT_FALSE(table.get("index.html").has_value());
  EXPECT_EQ(table.hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
  // A stream whose recorded size is wrong is refused rather than served short.
  EmbeddedAssetTable broken({{"/x.js", a, 13}}, {}, {});
  EXPECT_FALSE(broken.get("/x.js").has_value());
}

TEST(AssetTable, GeneratedTableHoldsThePagesAndOneHashPerScript) {
  const auto& table = embedded_assets();
  for (const char* page : {"/index.html", "/home.html", "/meeting-prompt.html", "/center-guide.html"})
    EXPECT_TRUE(table.contains(page)) << page;
  std::size_t scripts = 0;
  std::vector<std::string> expected;
  table.iterate([&](const StoredAsset& asset) {
    auto bytes = table.get(asset.path);
    // Inside the lambda this assertion leaves only the current call, so the walk goes on with the
    // next asset.
    ASSERT_TRUE(bytes.has_value()) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size);
    // A read hands the stored stream's pages back to the kernel; the next read faults them in.
    EXPECT_EQ(table.get(asset.path), bytes) << asset.path;
    if (asset.path.ends_with(".js")) {
      ++scripts;
      // The hash covers the decompressed bytes, which are what a page would run, and is quoted in
      // the form a content security policy source takes.
      expected.push_back("'sha256-" + crypto::base64_encode(crypto::sha256(*bytes)) + "'");
    }
  });
  auto hashes = table.script_hashes();
  EXPECT_EQ(hashes.size(), scripts);
  // Both lists are sorted so that the comparison does not depend on the order in which either was
  // gathered. Comparing whole lists also catches a stale hash left behind by a removed script.
  std::sort(hashes.begin(), hashes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);
  // A SHA-256 digest is 32 bytes, or 44 base64 characters; with "sha256-" and two quotes that
  // makes 44 + 7 + 2 = 53.
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
}

}  // namespace
}  // namespace virel::config
