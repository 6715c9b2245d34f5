// Platform basics: atomic file replacement (with the crash hook), whole-file reads, folders and
// the in-memory credential store used by other tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/atomic_file.hpp"
#include "platform/credential_store.hpp"
#include "platform/folders.hpp"
#include "scoped_env.hpp"

using namespace virel::platform;
using virel::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Checks atomic writes, whole-file reads and private folders on a real directory tree, then the
// folder lookup and the credential store, which need no files. The file tests share a fixture that
// makes a fresh root under /tmp for each test and deletes it afterwards. State that outlives a
// single call is put back: the write hook in TearDown, the umask at the end of its test, and the
// installed credential store by passing nullptr.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/virel-platform-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // The hook is cleared here as well as in the test, because a failed ASSERT leaves the test
    // body before its own reset.
    set_atomic_write_fault_for_tests(nullptr);
    fs::remove_all(root);
  }
  // Lists root/cfg with hidden files included, so a leftover temporary file would show. The folder
  // must exist, or the iterator throws.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root / "cfg")) out.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root;
};

TEST_F(TempDir, AtomicWriteCreatesFoldersAndReplacesContent) {
  fs::path target = root / "cfg" / "quick_settings.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  // The length is explicit because a plain C string would end at the NUL: 6 bytes of "second", the
  // NUL and 8 bytes of "with nul" make 15.
  ASSERT_TRUE(write_file_atomically(target, std::string("second\0with nul", 15)));
  auto read = read_whole_file(target);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->missing);
  EXPECT_EQ(read->bytes, std::string("second\0with nul", 15));
  EXPECT_EQ(names(), std::vector<std::string>{"quick_settings.json"}) << "no temporary file left behind";
  // The file must end up as 0600. The mask drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The program's folders hold settings, meeting ids and journals: other users of the machine may
// not list them, whatever the umask (the usual 022 would give 0755).
TEST_F(TempDir, FoldersTheProgramCreatesAreOpenToTheOwnerOnly) {
  // The umask belongs to the whole process, so the old value is kept and put back at the end.
  const mode_t old_umask = ::umask(022);
  const auto owner_only = fs::perms::owner_all;
  fs::create_directory(root / "shared");
  // Sets 0755 outright, so the later check that others can still read this folder starts from a
  // known mode.
  fs::permissions(root / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(root / "old-install");
  fs::permissions(root / "old-install", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // private_folders lists the folders that must be exactly 0700 once make has run; folders above
  // them that already existed are left out.
  struct Case {
    const char* name;
    std::function<virel::Status()> make;
    std::vector<fs::path> private_folders;
  };
  const Case cases[] = {
      {"atomic write into new folders",
       [&] { return write_file_atomically(root / "a" / "b" / "settings.json", "{}"); },
       {root / "a", root / "a" / "b"}},
      {"a folder tree",
       [&] { return create_private_folders(root / "shared" / "recovery" / "owner"); },
       {root / "shared" / "recovery", root / "shared" / "recovery" / "owner"}},
      {"an existing program folder is narrowed",
       [&] { return ensure_private_folder(root / "old-install"); },
       {root / "old-install"}},
  };
  // The order matters to the check after the loop, which needs the settings.json written by the
  // first case.
  for (const auto& c : cases) {
    auto made = c.make();
    EXPECT_TRUE(made) << c.name << ": " << (made ? "" : made.error());
    for (const auto& folder : c.private_folders)
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, owner_only) << c.name << ": " << folder;
  }
  // A folder above that already existed is not the program's to change.
  EXPECT_NE(fs::status(root / "shared").permissions() & fs::perms::others_read, fs::perms::none);
  // settings.json is a regular file by now, so no folder can be made below it.
  auto blocked = create_private_folders(root / "a" / "b" / "settings.json" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create folder ")) << blocked.error();
  ::umask(old_umask);
}

TEST_F(TempDir, CrashBeforeRenameLeavesTheOldFileIntact) {
  fs::path target = root / "cfg" / "stealth.json";
  ASSERT_TRUE(write_file_atomically(target, R"({"enabled":true})"));
  fs::path seen;
  // The hook runs before the rename, and returning false makes the write stop there, as if the
  // program had died at that point.
  set_atomic_write_fault_for_tests([&](const fs::path& p) {
    seen = p;
    return false;
  });
  auto status = write_file_atomically(target, R"({"enabled":false})");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("interrupted before rename"), std::string::npos) << status.error();
  // The hook is given the final path, not that of a temporary file.
  EXPECT_EQ(seen, target);
  auto read = read_whole_file(target);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, R"({"enabled":true})");

  // The next write after the "crash" succeeds and replaces the old content.
  set_atomic_write_fault_for_tests(nullptr);
  // Whatever the interrupted write left in the folder must not get in the way of a later one.
  ASSERT_TRUE(write_file_atomically(target, R"({"enabled":false})"));
  EXPECT_EQ(read_whole_file(target)->bytes, R"({"enabled":false})");
}

TEST_F(TempDir, ReadTellsMissingFromFailure) {
  auto missing = read_whole_file(root / "nothing-here");
  // A missing file is a successful read with the missing flag set, so a caller can start from
  // defaults without hiding a real read error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->missing);
  EXPECT_FALSE(read_whole_file(root));  // a folder is not readable as a file
  fs::create_directories(root / "cfg");
  // The temporary stream is closed at the end of this statement, so the 200000 bytes are written
  // out before the read.
  std::ofstream(root / "cfg" / "big.bin") << std::string(200000, 'z');
  auto big = read_whole_file(root / "cfg" / "big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->bytes.size(), 200000u);
  // A target whose folder cannot be created fails with a text naming the step.
  std::ofstream(root / "file") << "x";
  // The parent is a regular file, so the write fails at the folder step, before any data is
  // written.
  auto blocked = write_file_atomically(root / "file" / "child.json", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create folder")) << blocked.error();
}

TEST(Folders, XdgVariablesThenHome) {
  struct Case {
    // An empty optional means an unset variable among the inputs and no folder among the expected
    // results.
    std::optional<std::string> xdg_config, xdg_data, home;
    std::optional<std::string> config, data;
  };
  const std::string id = kBundleIdentifier;
  // A relative or empty XDG value counts as unset: "relative" gives /home/u/.config and "" gives
  // /home/u/.local/share. Without HOME there is nothing to fall back on, so the last case expects
  // no folder.
  for (const Case& c : {
           Case{"/x/cfg", "/x/data", "/home/u", "/x/cfg/" + id, "/x/data/" + id},
           Case{std::nullopt, std::nullopt, "/home/u", "/home/u/.config/" + id, "/home/u/.local/share/" + id},
           Case{"relative", "", "/home/u", "/home/u/.config/" + id, "/home/u/.local/share/" + id},
           Case{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       }) {
    ScopedEnv env;
    // The three variables are given in each case, so none keeps a value from the real environment.
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("HOME", c.home);
    auto config = config_dir();
    auto data = app_data_dir();
    EXPECT_EQ(config ? std::optional<std::string>(config->string()) : std::nullopt, c.config);
    EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data);
  }
}

TEST(MemoryCredentialStore, ReadWriteOverwriteRemove) {
  MemoryCredentialStore store;
  // The result has two layers: the outer one tells whether the read worked, the inner optional
  // whether the entry exists.
  auto missing = store.read("svc", "acct");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store.write("svc", "acct", "one"));
  ASSERT_TRUE(store.write("svc", "acct", "two"));
  ASSERT_TRUE(store.write("svc", "other", "three"));
  EXPECT_EQ(store.read("svc", "acct")->value(), "two");
  // This counts writes, not entries: the overwrite of "acct" is included, so three writes leave
  // two entries.
  EXPECT_EQ(store.write_count(), 3);
  ASSERT_TRUE(store.remove("svc", "acct"));
  ASSERT_TRUE(store.remove("svc", "acct")) << "removing a missing entry succeeds";
  EXPECT_FALSE(store.read("svc", "acct")->has_value());
  EXPECT_EQ(store.snapshot().size(), 1u);
}

TEST(MemoryCredentialStore, InjectedFailuresCountDown) {
  MemoryCredentialStore store;
  // The count is how many of the next reads fail. The third works again and finds nothing, which
  // is still a success.
  store.fail_reads(2, "locked");
  EXPECT_EQ(store.read("s", "a").error(), "locked");
  EXPECT_EQ(store.read("s", "a").error(), "locked");
  EXPECT_TRUE(store.read("s", "a"));

  // Here the count is how many writes still succeed before the failures start, the reverse of
  // fail_reads.
  store.fail_writes_after(2, "disk full");
  EXPECT_TRUE(store.write("s", "1", "x"));
  EXPECT_TRUE(store.write("s", "2", "x"));
  EXPECT_EQ(store.write("s", "3", "x").error(), "disk full");
  EXPECT_EQ(store.write("s", "4", "x").error(), "disk full");
  EXPECT_EQ(store.snapshot().size(), 2u) << "a failed write stores nothing";

  // With -1 the failure is not used up by the first removal, and both entries stay.
  store.fail_removes(-1, "gone");
  EXPECT_FALSE(store.remove("s", "1"));
  EXPECT_FALSE(store.remove("s", "1"));
  EXPECT_EQ(store.snapshot().size(), 2u);
}

TEST(CredentialStore, TestsCanInstallTheirOwnStore) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  set_credential_store_for_tests(memory);
  EXPECT_EQ(credential_store().get(), memory.get());
  // Passing nullptr takes the memory store out again, so later tests do not get it.
  set_credential_store_for_tests(nullptr);
}

}  // namespace
