// The updater's pure parts: signature verification (both minisign forms, made by the minisign tool
// itself), version order and manifest parsing, the download throttle, UpdateStatus, and the
// install-safety table: every unsafe package leaves versions/ and current untouched.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "updater/update_check.hpp"
#include "updater/updater.hpp"
#include "runtime/crypto.hpp"

namespace virel::updater {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "virel-updater-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// ---- signatures ----

class Minisign : public ::testing::Test {
 protected:
  // Makes two key pairs, so a signature can be genuine and still come from the wrong key. -W
  // creates them without a password, since nobody is there to answer a prompt.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const char* name : {"main", "other"}) {
      const auto pub = dir_->path / (std::string(name) + ".pub");
      const auto sec = dir_->path / (std::string(name) + ".key");
      ASSERT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Encodes the whole .pub file, comment line included, not just its key line. With the line ends
  // that is 56 + 57 = 113 bytes, or 38 groups of up to three, which gives the 152 characters
  // checked below.
  static std::string pubkey(const char* name) {
    return crypto::base64_encode(read_file(dir_->path / (std::string(name) + ".pub")));
  }
  // Signs `data` with minisign; returns the Base64 of the .minisig file.
  static std::string sign(const std::string& data, const char* key, bool legacy) {
    const auto file = dir_->path / "data.bin";
    write_file(file, data);
    const auto sig = dir_->path / "data.minisig";
    // -l selects minisign's older form, which signs the data itself; without it a hash of the data
    // is signed. -t sets the trusted comment, which minisign covers with a second signature.
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      (dir_->path / (std::string(key) + ".key")).string() + " -m " + file.string() + " -x " +
                      sig.string() + " -t 'trusted note'";
    EXPECT_EQ(run(cmd), 0);
    return crypto::base64_encode(read_file(sig));
  }
  static TempDir* dir_;
};
TempDir* Minisign::dir_ = nullptr;

// Verifies one payload under both signature forms, then changes a single part per case, so each
// error text can be traced to its own check.
TEST_F(Minisign, VerificationTable) {
  const std::string data(100000, 'p');
  auto key = parse_minisign_public_key(pubkey("main"));
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(pubkey("main").size(), 152u);

  auto tamper_comment = [](const std::string& b64) {
    auto raw = crypto::base64_decode(b64);
    std::string text(raw->begin(), raw->end());
    // The replacement has the same length and leaves the payload signature alone, so only the
    // signature over the comment can fail.
    text.replace(text.find("trusted note"), 12, "trusted NOTE");
    return crypto::base64_encode(text);
  };
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const char* error;  // nullptr: verifies
  };
  // The row signed with the other key holds a valid signature for this data and is refused by its
  // key id. For the tampered payloads, the prehashed row adds a byte, while the legacy row changes
  // the first byte and keeps the length.
  const Case cases[] = {
      {"prehashed ED", data, sign(data, "main", false), nullptr},
      {"legacy Ed", data, sign(data, "main", true), nullptr},
      {"another key's id", data, sign(data, "other", false), "the signature was made with another key"},
      {"tampered trusted comment", data, tamper_comment(sign(data, "main", false)),
       "the trusted comment signature does not match"},
      {"tampered payload ED", data + "x", sign(data, "main", false), "the signature does not match the package"},
      {"tampered payload Ed", "q" + data.substr(1), sign(data, "main", true), "the signature does not match the package"},
      {"not base64", data, "%%%", "the signature is not valid base64"},
      {"not a signature", data, crypto::base64_encode(std::string("hello\nworld\n")),
       "the signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign(crypto::as_bytes(c.data), c.signature, *key);
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(*result, "trusted note") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(MinisignKey, BadKeysAreRefused) {
  // The last key has the expected two-line shape, but its key line is only eight characters long,
  // so the shape alone must not be enough.
  for (const std::string& key : {std::string(), std::string("   "), std::string("bm90IGEga2V5"),
                                crypto::base64_encode(std::string("untrusted comment: x\nRWQAAAA=\n"))})
    EXPECT_FALSE(parse_minisign_public_key(key)) << key;
}

// ---- versions and manifest ----

TEST(Versions, OrderAndSyntax) {
  // Listed by semantic version precedence: a pre-release comes before its release, a longer
  // pre-release after its own prefix, and numbers before words. Numeric parts compare as numbers,
  // so beta.2 is below beta.11 although text order says otherwise.
  const char* ascending[] = {"0.1.567", "0.1.568-alpha", "0.1.568-alpha.1", "0.1.568-alpha.beta", "0.1.568-beta.2",
                             "0.1.568-beta.11", "0.1.568-rc.1", "0.1.568", "0.2.0", "1.0.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // Build metadata after the plus sign takes no part in the order, so these two compare as equal.
  EXPECT_EQ(compare_versions(*parse_version("1.2.3+build.5"), *parse_version("1.2.3")), 0);
  // Strict syntax matters beyond ordering, since an accepted version becomes a folder name under
  // versions/; strings with slashes or dots that climb out must not parse.
  for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.x", "1.2.3 ",
                          "1.2.3/../x", "../../1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Manifest, EntriesAndErrors) {
  const auto current = *parse_version("0.1.567");
  auto manifest = [](const std::string& version, const std::string& platform, const std::string& url) {
    return std::string(R"({"version":")") + version + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z",)" +
           R"("platforms":{")" + platform + R"(":{"url":")" + url + R"(","signature":"c2ln"}}})";
  };
  auto newer = parse_manifest(manifest("0.2.0", "linux-x86_64", "https://example.test/p.tar.gz"), current);
  ASSERT_TRUE(newer && newer->has_value());
  EXPECT_EQ((*newer)->version, "0.2.0");
  EXPECT_EQ((*newer)->signature, "c2ln");
  auto same = parse_manifest(manifest("0.1.567", "linux-x86_64", "https://example.test/p"), current);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  // There is no linux-x86_64 entry here, yet no error is expected: the version is compared first,
  // and an older one ends the check before the platform is looked up. The same platform with 0.2.0
  // is an error in the table below.
  auto older = parse_manifest(manifest("0.1.0", "windows-x86_64", "https://example.test/p"), current);
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());

  struct Bad {
    std::string body;
    std::string chain;
  };
  const Bad bad[] = {
      {manifest("0.2.0", "windows-x86_64", "https://x.test/p"),
       "the update manifest is not valid → the platform `linux-x86_64` was not found in the manifest"},
      {manifest("1.x", "linux-x86_64", "https://x.test/p"),
       "the update manifest is not valid → field `version` → `1.x` is not a semantic version"},
      {manifest("0.2.0", "linux-x86_64", "http://x.test/p"),
       "the update manifest is not valid → the package URL is neither https nor http on this computer"},
      {manifest("0.2.0", "linux-x86_64", "file:///etc/passwd"),
       "the update manifest is not valid → the package URL is neither https nor http on this computer"},
      {"[1,2]", "the update manifest is not valid → the manifest is not a JSON object"},
      {"{\"version\": 3}", "the update manifest is not valid → field `version` is not a string"},
  };
  for (const auto& b : bad) {
    auto r = parse_manifest(b.body, current);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().chain(), b.chain);
  }
  EXPECT_TRUE(is_allowed_update_url("http://127.0.0.1:8787/updates/latest.json"));
  EXPECT_TRUE(is_allowed_update_url("http://[::1]/x"));
  // This host only begins with the loopback address, so the host has to be compared whole and not
  // by prefix.
  EXPECT_FALSE(is_allowed_update_url("http://127.0.0.1.evil.test/x"));
  EXPECT_FALSE(is_allowed_update_url("http://user@127.0.0.1/x"));
  EXPECT_FALSE(is_allowed_update_url("ftp://example.test/x"));
}

// ---- throttle and status ----

TEST(DownloadThrottle, ReportsFirstEveryQuarterMebibyteAndTheEnd) {
  // With blocks of 100000 the first is reported at once. 200000 and 300000 are less than 262144
  // past it, 400000 is 300000 past it and is reported, and 700000 and 1000000 follow in the same
  // way. The end falls on a regular step, so knowing the total makes no difference here.
  for (bool known_total : {true, false}) {
    DownloadThrottle throttle;
    std::vector<std::uint64_t> reported;
    for (int i = 0; i < 10; ++i)
      if (throttle.add(100000, known_total ? std::optional<std::uint64_t>(1000000) : std::nullopt))
        reported.push_back(throttle.received());
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{100000, 400000, 700000, 1000000})) << known_total;
  }
  // The total reached in a small final block is still reported.
  DownloadThrottle tail;
  std::vector<std::uint64_t> reported;
  // 300000 is reported as the first block, and 400000 is only 100000 further on. The 5-byte block
  // adds little too, but it reaches the total of 400005, which forces a report.
  for (std::uint64_t block : {300000u, 100000u, 5u})
    if (tail.add(block, 400005)) reported.push_back(tail.received());
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{300000, 400005}));
}

TEST(UpdateStatus, SevenKeysInOrderAndElapsedFromThePassStart) {
  runtime::ManualClock clock;
  const auto start = clock.now_steady();
  // The extra 999 microseconds show that elapsed_ms is cut to whole milliseconds, not rounded:
  // 1234.999 gives 1234.
  clock.advance(std::chrono::milliseconds(1234) + std::chrono::microseconds(999));
  auto s = build_update_status("downloading", "0.1.567", start, clock);
  s.latest = "0.2.0";
  s.bytes_downloaded = 5;
  const auto j = s.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "current", "latest", "bytes_downloaded", "total_bytes", "error",
                                            "elapsed_ms"}));
  EXPECT_EQ(j.dump(), R"({"stage":"downloading","current":"0.1.567","latest":"0.2.0","bytes_downloaded":5,)"
                      R"("total_bytes":null,"error":null,"elapsed_ms":1234})");
}

// ---- packages and the install ----

struct Entry {
  std::string name;
  enum Kind { file, dir, symlink, hardlink, fifo, device } kind = file;
  // File contents, or the target for both link kinds; the other kinds ignore it.
  std::string data;
  unsigned perm = 0644;
};

std::vector<std::uint8_t> make_tar(const std::vector<Entry>& entries, bool gzip = true) {
  // A fixed 8 MiB buffer that libarchive fills but cannot grow, so the finished archive must fit.
  // The real length arrives in used.
  std::vector<std::uint8_t> out(8 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.perm);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      // A hard link is written as a regular file with a link target and no size, so it cannot be
      // recognised by file type alone.
      case Entry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case Entry::device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes gzip, so used is final only after this, and
  // the resize must follow it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A package the installer accepts: a VERSION file, the program with its execute bit and two data
// files. Only bin has its own folder entry, so the installer must create lib and share/models
// itself.
std::vector<Entry> good_entries(const std::string& version) {
  return {{"VERSION", Entry::file, version + "\n"},
          {"bin", Entry::dir},
          {"bin/virel-assistant", Entry::file, "#!/bin/sh\necho " + version + "\n", 0755},
          {"lib/libonnxruntime.so.1", Entry::file, "lib"},
          {"share/models/silero_vad.onnx", Entry::file, "model"}};
}

// A root with versions/0.1.566 (old), versions/0.1.567 (in use) and current -> versions/0.1.567.
struct InstallRoot {
  TempDir dir;
  InstallRoot() {
    for (const char* v : {"0.1.566", "0.1.567"}) {
      fs::create_directories(dir.path / "versions" / v / "bin");
      // Each program file contains its own version, so a test can tell whether a folder's contents
      // were replaced.
      write_file(dir.path / "versions" / v / "bin" / "virel-assistant", v);
    }
    fs::create_symlink("versions/0.1.567", dir.path / "current");
  }
  std::vector<std::string> versions() const {
    std::vector<std::string> names;
    // Takes in everything found under versions/, so an unpacking folder left behind there would
    // show up too. The sort is needed because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(dir.path / "versions")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string current() const { return fs::read_symlink(dir.path / "current").string(); }
};

TEST(Install, SwitchesCurrentKeepsThePreviousAndDropsOlder) {
  InstallRoot root;
  auto status = install_package(make_tar(good_entries("0.2.0")), "0.2.0", root.dir.path);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(root.current(), "versions/0.2.0");
  // 0.1.567 was in use before the switch and stays; 0.1.566 was older still and is removed.
  EXPECT_EQ(root.versions(), (std::vector<std::string>{"0.1.567", "0.2.0"}));
  const auto program = root.dir.path / "current" / "bin" / "virel-assistant";
  EXPECT_EQ(read_file(program), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(read_file(root.dir.path / "current" / "share" / "models" / "silero_vad.onnx"), "model");
  // The program's path goes through the current link, and the root is still found. canonical() is
  // needed on the expected side because the temporary folder may itself lie behind a link.
  EXPECT_EQ(updatable_root_of(program), fs::canonical(root.dir.path));
  EXPECT_FALSE(updatable_root_of(root.dir.path / "versions"));
}

TEST(Install, UnsafePackagesLeaveEverythingUntouched) {
  // Adds entries after a complete good package, so the extra content is the only reason to refuse
  // it.
  auto with = [](std::vector<Entry> extra, const std::string& version = "0.2.0") {
    auto entries = good_entries(version);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Limits set around the good package, which has 5 entries and 35 bytes. A file of 1001 bytes
  // breaks the entry limit; two of 900 each pass it but bring the total to 1835, above 1500. The 8
  // files in many make 13 entries, above 8.
  PackageLimits small;
  small.max_entries = 8;
  small.max_entry_bytes = 1000;
  small.max_total_bytes = 1500;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> package;
    std::string error_prefix;
  };
  std::vector<Entry> many;
  for (int i = 0; i < 8; ++i) many.push_back({"share/f" + std::to_string(i), Entry::file, "x"});
  const Case cases[] = {
      {"symbolic link", make_tar(with({{"lib/evil.so", Entry::symlink, "/etc/passwd"}})), "the package contains a link"},
      {"hard link", make_tar(with({{"lib/hard", Entry::hardlink, "VERSION"}})), "the package contains a link"},
      {"fifo", make_tar(with({{"share/pipe", Entry::fifo}})), "the package contains a special file"},
      {"device", make_tar(with({{"share/null", Entry::device}})), "the package contains a special file"},
      {"absolute path", make_tar(with({{"/tmp/virel-escape", Entry::file, "x"}})), "the package has an absolute path"},
      {"parent path", make_tar(with({{"share/../../escape", Entry::file, "x"}})),
       "the package has a path outside its folder"},
      {"duplicate", make_tar(with({{"lib/libonnxruntime.so.1", Entry::file, "again"}})),
       "the package lists an entry twice"},
      {"oversized file", make_tar(with({{"share/big", Entry::file, std::string(1001, 'b')}})),
       "the package has a file that is too large"},
      {"oversized total", make_tar(with({{"share/a", Entry::file, std::string(900, 'a')},
                                         {"share/b", Entry::file, std::string(900, 'b')}})),
       "the package is too large when unpacked"},
      {"too many entries", make_tar(with(many)), "the package has too many entries"},
      {"declared version differs", make_tar(good_entries("0.1.500")),
       "the package declares version 0.1.500 but 0.2.0 was offered"},
      {"no version", make_tar({{"bin/virel-assistant", Entry::file, "x", 0755}}), "the package declares no version"},
      {"bad version", make_tar(good_entries("../../x")), "the package declares an invalid version"},
      {"no program", make_tar({{"VERSION", Entry::file, "0.2.0"}}), "the package holds no program"},
      {"not an archive", std::vector<std::uint8_t>(5000, 'z'), "the package"},
      {"truncated", [] {
         // Left uncompressed, so the cut falls in the tar data itself and not in a gzip stream.
         // Keeping a third of the length loses the end of the archive and its later entries.
         auto p = make_tar(good_entries("0.2.0"), false);
         p.resize(p.size() / 3);
         return p;
       }(),
       "the package is damaged"},
  };
  for (const auto& c : cases) {
    InstallRoot root;
    auto status = install_package(c.package, "0.2.0", root.dir.path, small);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << status.error();
    // 0.1.566 must still be there as well, because older versions are removed only when an install
    // succeeds.
    EXPECT_EQ(root.versions(), (std::vector<std::string>{"0.1.566", "0.1.567"})) << c.name;
    EXPECT_EQ(root.current(), "versions/0.1.567") << c.name;
    // Looks outside the root too, since a file written through the absolute path would not show in
    // the two checks above.
    EXPECT_FALSE(fs::exists("/tmp/virel-escape")) << c.name;
  }
}

TEST(Install, TheVersionInUseIsNeverReplaced) {
  InstallRoot root;
  // The package is complete and its version matches the offer, so the refusal can only come from
  // current already pointing at that version. Unpacking over that folder would change the program
  // in use.
  auto status = install_package(make_tar(good_entries("0.1.567")), "0.1.567", root.dir.path);
  ASSERT_FALSE(status);
  EXPECT_EQ(read_file(root.dir.path / "versions" / "0.1.567" / "bin" / "virel-assistant"), "0.1.567");
}

}  // namespace
}  // namespace virel::updater
