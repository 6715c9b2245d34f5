// Test support for the settings tests: a private configuration folder per test (XDG_CONFIG_HOME
// pointed at a fresh temporary folder), file helpers, and a log layer that records what was logged.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "runtime/log.hpp"
#include "runtime/log_stack.hpp"

namespace virel::settings::testing {

// Gives settings tests two scoped surroundings: a log layer that keeps records in memory, and a
// fixture that moves the configuration folder into a unique temporary directory. LogCapture
// replaces the log stack when constructed and resets it when destroyed, so create it before
// running the code whose logging matters. The fixture's file helpers resolve names against
// config_, which SetUp derives from the temporary root and TearDown removes with it.
struct LoggedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
};

class LogCapture {
 public:
  LogCapture() {
    auto records = records_;
    auto mutex = mutex_;
    log::StackOptions options;
    // The layer holds the shared pointers rather than this, so the vector and mutex live as long
    // as the callable does.
    options.layers.push_back([records, mutex](const log::Record& r) {
      std::lock_guard lock(*mutex);
      records->push_back({r.level, std::string(r.target), std::string(r.message), {r.fields.begin(), r.fields.end()}});
    });
    log::replace_stack_for_tests(std::move(options));
  }
  ~LogCapture() { log::reset_stack_for_tests(); }
  // Hands out a copy made under the lock, so the counting methods iterate without holding the
  // mutex.
  std::vector<LoggedRecord> records() const {
    std::lock_guard lock(*mutex_);
    return *records_;
  }
  int count(log::Level level, const std::string& message) const {
    int n = 0;
    for (const auto& r : records()) n += (r.level == level && r.message == message) ? 1 : 0;
    return n;
  }
  int count_level(log::Level level) const {
    int n = 0;
    for (const auto& r : records()) n += r.level == level ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<std::vector<LoggedRecord>> records_ = std::make_shared<std::vector<LoggedRecord>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// Points XDG_CONFIG_HOME at a fresh folder; the program's configuration folder lies beneath it.
class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and root_ may
    // be taken only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "virel-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // Only the path is set here; write_config_file creates the folder, so a test can also start
    // without one.
    config_ = root_ / "com.lumavexion.virel-assistant";
  }
  void TearDown() override {
    platform::set_atomic_write_fault_for_tests(nullptr);
    std::error_code ec;
    // Removal needs a writable folder, and a test may have restricted it. The error_code overloads
    // keep a missing folder from throwing.
    std::filesystem::permissions(config_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path config_file(const std::string& name) const { return config_ / name; }

  void write_config_file(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(config_);
    std::ofstream out(config_ / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // A missing file reads as an empty string, just like an empty one; config_file_exists tells them
  // apart.
  std::string read_config_file(const std::string& name) const {
    std::ifstream in(config_ / name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  bool config_file_exists(const std::string& name) const { return std::filesystem::exists(config_ / name); }

  // A missing folder gives an empty list. Sorting is needed because directory iteration has no
  // specified order.
  std::vector<std::string> config_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_;
  std::filesystem::path config_;
};

}  // namespace virel::settings::testing
