// Single instance under a runtime folder so deep that the socket beside the lock would not fit in
// a Unix socket address: the first launch still listens, and a second launch hands over to it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "headless_fixture.hpp"
#include "runtime/crypto.hpp"
#include "scoped_env.hpp"
#include "platform/folders.hpp"
#include "shell/plugins.hpp"

namespace virel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Handed {
  std::mutex mutex;
  std::vector<std::string> args;
  std::atomic<int> calls{0};
};

// A fresh runtime folder (under `base`) whose path is `length` bytes long or a little more.
fs::path deep_runtime_folder(const fs::path& base, std::size_t length) {
  fs::path dir = base;
  while (dir.string().size() < length) dir /= std::string(40, 'r');
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// Runs a second launch in a child process; its exit code (0: it handed over and ended).
int second_launch(App& app, std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto plugin = single_instance_plugin(nullptr, std::move(args));
    auto status = plugin.init(app);  // ends the process itself when the first one took over
    std::_Exit(status ? 3 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ARuntimeFolderTooDeepForASocketAddressStillWorks) {
  for (std::size_t length : {40u, 120u, 300u}) {
    SCOPED_TRACE(length);
    char base_template[] = "/tmp/vi-si-XXXXXX";
    ASSERT_NE(::mkdtemp(base_template), nullptr);
    const fs::path base = base_template;
    const fs::path runtime = deep_runtime_folder(base, length);
    const fs::path dir = runtime / platform::kBundleIdentifier;
    const fs::path beside = dir / "instance.sock";
    const bool too_deep = beside.string().size() > 107;
    const fs::path tmp = "/tmp/virel-assistant-" + std::to_string(::getuid());
    const fs::path short_socket = tmp / ("instance-" + crypto::sha256_hex(dir.string()).substr(0, 16) + ".sock");
    virel::testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.string());
    auto handed = std::make_shared<Handed>();
    Builder builder;
    builder.plugin(single_instance_plugin(
        [handed](App&, std::vector<std::string> args, std::string) {
          std::lock_guard lock(handed->mutex);
          handed->args = std::move(args);
          handed->calls++;
        },
        {}));
    {
      testing::HeadlessApp h(std::move(builder));
      ASSERT_TRUE(h.app);
      EXPECT_TRUE(fs::exists(too_deep ? short_socket : beside));
      EXPECT_EQ(second_launch(*h.app, {"--from-second"}), 0);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (handed->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      ASSERT_EQ(handed->calls.load(), 1);
      std::lock_guard lock(handed->mutex);
      EXPECT_EQ(handed->args, std::vector<std::string>{"--from-second"});
    }
    // The short socket lives in the private per-user folder, never open to others.
    if (too_deep) {
      struct stat st{};
      ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::getuid());
      EXPECT_FALSE(fs::exists(beside));
    }
    std::error_code ec;
    fs::remove(short_socket, ec);
    fs::remove_all(base, ec);
  }
}

}  // namespace
}  // namespace virel::shell
