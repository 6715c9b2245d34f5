// Update runs against the service stand-in (manifest and package made and signed there with the
// minisign tool), on a manual clock: the stage sequences, the waiting for idleness, the error
// texts, the gate's guards and the restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "updater/update_check.hpp"
#include "standin.hpp"
#include "stepped_clock.hpp"

namespace virel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// An install root with one version folder, 0.1.567, and a link named current pointing to it;
// deps() reports the same version as the running one. The destructor passes an error_code so a
// failed removal cannot throw.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "virel-update-run-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    fs::create_directories(path / "versions" / "0.1.567" / "bin");
    fs::create_symlink("versions/0.1.567", path / "current");
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using testing::SteppedClock;

// Advances the manual clock by `step` inside every check, so a pass's elapsed_ms is visible.
class SlowCheck final : public UpdaterApi {
 public:
  SlowCheck(std::unique_ptr<UpdaterApi> inner, SteppedClock& clock) : inner_(std::move(inner)), clock_(clock) {}
  std::expected<std::optional<OfferedUpdate>, UpdaterError> check() override {
    // Time moves after the pass has begun and before the inner check, so the checking event still
    // shows 0 ms and the events after the check show 150.
    clock_.advance(150ms);
    return inner_->check();
  }
  Result<std::vector<std::uint8_t>> download(const OfferedUpdate& u, const ChunkCallback& cb) override {
    return inner_->download(u, cb);
  }
  Status install(const OfferedUpdate& u, const std::vector<std::uint8_t>& p) override { return inner_->install(u, p); }

 private:
  std::unique_ptr<UpdaterApi> inner_;
  SteppedClock& clock_;
};

// Runs run_update_check against one service shared by the suite, while the clock, gate,
// application state and recorded events are new for each test. deps() connects a run to these
// members; tests steer it through them and read back what it emitted. mutex_ guards events_ and
// the restart results while a run is on another thread.
class UpdateRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = testing::StandIn::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    auto key = service_->control("GET", "/__control/updates/key");
    ASSERT_TRUE(key) << key.error();
    pubkey_ = (*key)["pubkey"].get<std::string>();
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->reset());
    clock_ = std::make_shared<SteppedClock>();
    settings_.endpoints = {service_->url("/updates/latest.json")};
    settings_.pubkey = pubkey_;
    settings_.current_version = "0.1.567";
    settings_.install_root = root_.path;
  }

  void publish(nlohmann::json spec) {
    auto r = service_->control("POST", "/__control/updates/publish", &spec);
    ASSERT_TRUE(r) << r.error();
    package_size_ = (*r)["package_size"].get<std::uint64_t>();
  }
  void mode(nlohmann::json body) { ASSERT_TRUE(service_->control("POST", "/__control/updates/mode", &body)); }

  // The callbacks capture this, so a run on another thread must be joined before the test returns.
  // They read the members when called, so a change made during the run is seen at the next call.
  UpdateCheckDeps deps() {
    UpdateCheckDeps d;
    d.gate = gate_;
    d.current = "0.1.567";
    d.clock = clock_;
    d.build_updater = [this]() -> Result<std::unique_ptr<UpdaterApi>> {
      auto built = Updater::build(settings_);
      if (!built) return fail(built.error());
      if (slow_check_) return std::unique_ptr<UpdaterApi>(new SlowCheck(std::move(*built), *clock_));
      return std::unique_ptr<UpdaterApi>(std::move(*built));
    };
    d.emit = [this](const OJson& status) {
      std::lock_guard lock(mutex_);
      events_.push_back(status);
      changed_.notify_all();
    };
    d.claim_install = [this]() -> std::optional<core::UpdateGateGuard> {
      // Both conditions must hold for the claim: the journals are idle and nothing is running. An
      // empty optional makes the run wait.
      core::GateIdleness idleness{[this] { return journals_idle_.load(); },
                            [](const core::AppStateFields& f, bool journals) { return journals && !f.running; }};
      return gate_.claim_update_install(app_state_, idleness);
    };
    d.idle = [this] {
      // Counted before answering, so tests can tell how many polls took place; claim_install does
      // not add to it.
      idle_asks_++;
      return journals_idle_.load() && !app_state_.with([](core::AppStateFields& f) { return f.running; });
    };
    d.restart = [this](core::UpdateGateGuard guard) {
      std::lock_guard lock(mutex_);
      restarted_at_ = clock_->now_steady();
      // The guard is stored, not dropped, so the install claim is still held when the test looks
      // at the gate after the run.
      install_guard_.emplace(std::move(guard));
    };
    return d;
  }

  // Folds neighbouring downloading events into one, because their number depends on how the
  // network splits the data. Checking, available, three times downloading and installing become
  // four stages; a download in a later pass keeps its own entry because other stages lie between.
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      std::string stage = e["stage"];
      if (stage == "downloading" && !out.empty() && out.back() == "downloading") continue;
      out.push_back(stage);
    }
    return out;
  }
  std::vector<OJson> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  OJson last() { return events().back(); }

  static std::unique_ptr<testing::StandIn> service_;
  static std::string pubkey_;
  TempRoot root_;
  UpdaterSettings settings_;
  std::shared_ptr<SteppedClock> clock_;
  core::UpdateGate gate_;
  core::AppState app_state_;
  std::atomic<bool> journals_idle_{true};
  std::atomic<int> idle_asks_{0};
  bool slow_check_ = false;
  std::uint64_t package_size_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OJson> events_;
  std::optional<runtime::SteadyTime> restarted_at_;
  // Declared after gate_, so it is destroyed first and the claim goes before its gate.
  std::optional<core::UpdateGateGuard> install_guard_;
};
std::unique_ptr<testing::StandIn> UpdateRun::service_;
std::string UpdateRun::pubkey_;

// The runs must finish without sleeping: nobody advances the clock here, so a sleep would hang the
// test. No offer, an equal version and a lower one all look the same from outside, up_to_date with
// latest null.
TEST_F(UpdateRun, NothingNewerEndsUpToDate) {
  run_update_check(deps());  // 204
  publish({{"version", "0.1.567"}});
  run_update_check(deps());  // the same version
  publish({{"version", "0.1.2"}});
  run_update_check(deps());  // an older one
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "up_to_date", "checking", "up_to_date", "checking",
                                                "up_to_date"}));
  for (const auto& e : events()) {
    EXPECT_TRUE(e["latest"].is_null());
    EXPECT_EQ(e["current"], "0.1.567");
  }
  EXPECT_FALSE(gate_.snapshot().checking);
}

TEST_F(UpdateRun, AnUpdateInstallsAndRestarts600msLater) {
  publish({{"version", "0.2.0"}, {"payload_bytes", 700000}, {"compress", false}});
  std::thread run([d = deps()] { run_update_check(d); });
  ASSERT_TRUE(clock_->wait_sleeps(1));
  // The delay's deadline is already fixed and nothing else moves the clock, so this is the moment
  // the delay began. The restart must fall exactly 600 ms later, with 599 ms still too early.
  const auto before = clock_->now_steady();
  clock_->advance(599ms);
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(restarted_at_);
  }
  clock_->advance(1ms);
  run.join();
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "available", "downloading", "installing", "installed"}));
  ASSERT_TRUE(restarted_at_);
  EXPECT_EQ(*restarted_at_ - before, 600ms);
  // The install claim stays held for the restart; the run itself is over.
  EXPECT_TRUE(gate_.snapshot().installing);
  EXPECT_FALSE(gate_.snapshot().checking);
  EXPECT_EQ(fs::read_symlink(root_.path / "current"), "versions/0.2.0");
  EXPECT_TRUE(fs::exists(root_.path / "versions" / "0.1.567"));
  const auto all = events();
  const auto& first_download = all[2];
  EXPECT_EQ(first_download["latest"], "0.2.0");
  EXPECT_GT(first_download["bytes_downloaded"].get<std::uint64_t>(), 0u);
  // The last two events are installing and installed, so the third from the end is the final
  // downloading event; with a known length it reports the full total.
  const auto& last_download = all[all.size() - 3];
  EXPECT_EQ(last_download["bytes_downloaded"], last_download["total_bytes"]);
  for (const auto& e : all) EXPECT_TRUE(e["error"].is_null());
}

TEST_F(UpdateRun, ARefusedInstallWaitsForIdlenessThenStartsAFreshPass) {
  publish({{"version", "0.2.0"}, {"compress", false}, {"payload_bytes", 300000}});
  app_state_.with([](core::AppStateFields& f) { f.running = true; });
  slow_check_ = true;
  std::thread run([d = deps()] { run_update_check(d); });
  // checking, available, downloading…, available; then the 2 s polls.
  ASSERT_TRUE(clock_->wait_sleeps(1));
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "available", "downloading", "available"}));
  EXPECT_EQ(last()["latest"], "0.2.0");
  EXPECT_EQ(last()["elapsed_ms"], 150);
  EXPECT_EQ(idle_asks_, 0);
  clock_->advance(2000ms);
  ASSERT_TRUE(clock_->wait_sleeps(2));
  EXPECT_EQ(idle_asks_, 1);  // still recording: another 2 s
  // Swaps the blocking condition to show that either one alone keeps the run waiting. Both changes
  // are made while the run sleeps, so no poll can fall between them.
  app_state_.with([](core::AppStateFields& f) { f.running = false; });
  journals_idle_ = false;
  clock_->advance(2000ms);
  ASSERT_TRUE(clock_->wait_sleeps(3));
  EXPECT_EQ(idle_asks_, 2);  // journals still saving
  journals_idle_ = true;
  const auto events_before = events().size();
  clock_->advance(2000ms);
  // Sleeps 1 to 3 were the idle polls. The third poll found everything idle, so a whole new pass
  // ran through the install before this fourth sleep.
  ASSERT_TRUE(clock_->wait_sleeps(4));  // the restart delay
  EXPECT_EQ(idle_asks_, 3);
  EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "available", "downloading", "available", "checking",
                                                "available", "downloading", "installing", "installed"}));
  // A new pass starts its elapsed time again.
  const auto second_checking = events()[events_before];
  EXPECT_EQ(second_checking["stage"], "checking");
  // The clock now stands 150 + 3 × 2000 = 6150 ms after the run began, so 0 shows that elapsed
  // time counts from the pass and not from the run.
  EXPECT_EQ(second_checking["elapsed_ms"], 0);
  EXPECT_TRUE(second_checking["latest"].is_null());
  clock_->advance(600ms);
  run.join();
  EXPECT_TRUE(restarted_at_);
  auto hits = service_->control("GET", "/__control/updates/state");
  // Two hits, because the new pass downloads the package again instead of keeping the bytes from
  // the refused one.
  EXPECT_EQ((*hits)["package_hits"], 2);
}

TEST_F(UpdateRun, DownloadEventsWithoutContentLengthCarryNoTotal) {
  publish({{"version", "0.2.0"}, {"compress", false}, {"payload_bytes", 600000}});
  mode({{"package", "no-length"}});
  journals_idle_ = false;  // the install waits after the download
  std::thread run([d = deps()] { run_update_check(d); });
  ASSERT_TRUE(clock_->wait_sleeps(1));
  std::vector<std::uint64_t> reported;
  for (const auto& e : events())
    if (e["stage"] == "downloading") {
      EXPECT_TRUE(e["total_bytes"].is_null());
      reported.push_back(e["bytes_downloaded"]);
    }
  // The transfer may hand over several network blocks at once, so the count of events varies;
  // the spacing and the last count do not.
  ASSERT_GE(reported.size(), 1u);
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i] - reported[i - 1], 262143u);
  // Without a total the end cannot be recognised, so up to 262143 final bytes may go unreported. A
  // package of 600500 bytes last reported at 530000 leaves 70500 and passes.
  EXPECT_LE(package_size_ - reported.back(), 262143u);
  // End the run: the next pass finds nothing newer.
  journals_idle_ = true;
  // Must be in place before the clock moves. Otherwise the next pass would find the update again,
  // install it and sleep in the restart delay, and join() would never return.
  mode({{"manifest", "none"}});
  clock_->advance(2000ms);
  run.join();
  EXPECT_EQ(stages().back(), "up_to_date");
}

// Each case breaks one thing, runs a pass on the test thread and checks the last event, the gate
// and the installed version. The error's opening words tell which phase failed: building the
// updater, check, download or install.
TEST_F(UpdateRun, FailuresCarryTheirPrefixesAndEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(UpdateRun&)> arrange;
    std::string error;
    // True when the failure comes after an offer was found, in download or install; a failed build
    // or check has no version to report.
    bool has_latest;
  };
  const Case cases[] = {
      {"404", [](UpdateRun& t) {
         t.publish({{"version", "0.2.0"}});
         t.mode({{"package", "404"}});
       },
       "загрузка не удалась: `Download request failed with status: 404 Not Found`", true},
      {"another key", [](UpdateRun& t) { t.publish({{"version", "0.2.0"}, {"signature", "other-key"}}); },
       "загрузка не удалась: the package signature is not valid: the signature was made with another key", true},
      {"unsigned", [](UpdateRun& t) { t.publish({{"version", "0.2.0"}, {"signature", "none"}}); },
       "загрузка не удалась: the package signature is not valid: the signature is not a minisign signature", true},
      {"broken body", [](UpdateRun& t) {
         t.publish({{"version", "0.2.0"}, {"compress", false}, {"payload_bytes", 400000}});
         t.mode({{"package", "broken"}});
       },
       "загрузка не удалась: read body:", true},
      {"bad manifest version", [](UpdateRun& t) {
         t.publish({{"version", "0.2.0"}});
         // The platform list is empty as well, yet the expected error names the version, so the
         // version is checked first.
         auto bad = nlohmann::json{{"version", "1.x"}, {"platforms", nlohmann::json::object()}};
         // Served as raw manifest through the fault route.
         ASSERT_TRUE(service_->add_fault({{"path", "/updates/latest.json"}, {"status", 200}, {"json", bad}}));
       },
       "проверка не удалась: the update manifest is not valid → field `version` → `1.x` is not a semantic version",
       false},
      {"500", [](UpdateRun& t) { t.mode({{"manifest", "error"}}); },
       "проверка не удалась: could not fetch the update manifest → the endpoint answered with status 500 Internal "
       "Server Error",
       false},
      {"no entry for this platform", [](UpdateRun& t) { t.publish({{"version", "0.2.0"}, {"platform", "darwin"}}); },
       "проверка не удалась: the update manifest is not valid → the platform `linux-x86_64` was not found in the "
       "manifest",
       false},
      {"bad key", [](UpdateRun& t) { t.settings_.pubkey = "bm90IGEga2V5"; },
       "сервис обновлений недоступен: the update public key is not a minisign public key", false},
      {"plain http endpoint elsewhere", [](UpdateRun& t) { t.settings_.endpoints = {"http://example.test/x.json"}; },
       "сервис обновлений недоступен: the update endpoint must use https (plain http only on this computer)", false},
      {"downgrade under a new number", [](UpdateRun& t) {
         // The package calls itself 0.1.500 while the manifest offers 0.2.0. Its signature is
         // valid and the download passes, so only the comparison at install keeps an older program
         // from arriving under a newer number.
         t.publish({{"version", "0.2.0"}, {"declared_version", "0.1.500"}});
       },
       "установка не удалась: the package declares version 0.1.500 but 0.2.0 was offered", true},
      {"not updatable", [](UpdateRun& t) {
         t.publish({{"version", "0.2.0"}});
         t.settings_.install_root.reset();
       },
       "установка не удалась: the program was not started from an updatable folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one service and one fixture object, so whatever an earlier case changed is
    // put back first: service state, events, key, endpoints and root.
    ASSERT_TRUE(service_->reset());
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    settings_.pubkey = pubkey_;
    settings_.endpoints = {service_->url("/updates/latest.json")};
    settings_.install_root = root_.path;
    c.arrange(*this);
    run_update_check(deps());
    const auto e = last();
    EXPECT_EQ(e["stage"], "error");
    const std::string error = e["error"];
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(e["latest"].is_null(), !c.has_latest);
    const auto gate = gate_.snapshot();
    EXPECT_FALSE(gate.checking);
    EXPECT_FALSE(gate.installing);  // a failed install released its claim
    EXPECT_EQ(fs::read_symlink(root_.path / "current"), "versions/0.1.567");
  }
}

TEST_F(UpdateRun, ARunRefusedByTheGateEmitsNothing) {
  publish({{"version", "0.2.0"}});
  auto held = gate_.begin_update_check();
  ASSERT_TRUE(held);
  run_update_check(deps());
  EXPECT_TRUE(events().empty());
  // The flag belongs to the guard held by this test, so a refused run must not clear it on its way
  // out.
  EXPECT_TRUE(gate_.snapshot().checking);
  held->release();
  auto requests = service_->requests("/updates/latest.json");
  EXPECT_TRUE(requests->empty());
}

TEST_F(UpdateRun, AStalledManifestFailsAfterTheWholeRequestLimit) {
  mode({{"manifest", "stall"}, {"stall_ms", 3000}});
  // This limit runs in real time, not on the manual clock: the service holds the manifest for 3 s
  // and the request gives up after 1 s.
  settings_.request_timeout = 1s;
  run_update_check(deps());
  const std::string error = last()["error"];
  EXPECT_EQ(error.rfind("проверка не удалась: could not fetch the update manifest → network: timed out", 0), 0u)
      << error;
}

TEST_F(UpdateRun, APackageAboveTheCapIsRefused) {
  publish({{"version", "0.2.0"}, {"compress", false}, {"payload_bytes", 300000}});
  // The 300000-byte payload is sent uncompressed, so the package exceeds this cap. Both modes must
  // give the same error, so the cap has to hold even when no length is announced.
  settings_.max_package_bytes = 200000;
  for (const char* package_mode : {"length", "no-length"}) {
    mode({{"package", package_mode}});
    run_update_check(deps());
    EXPECT_EQ(last()["error"], "загрузка не удалась: the package is larger than the allowed 200000 bytes")
        << package_mode;
  }
}

}  // namespace
}  // namespace virel::updater
