// One update run: check, download, install when nothing stands in the way, restart. At most one
// run at a time (the gate's Check guard). Every stage is reported as an "update-status" event
// whose payload is an UpdateStatus; while meeting activity makes the install wait, the run asks
// again every 2 s and then starts a fresh pass. All waits go through the injected clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/update_gate.hpp"
#include "updater/updater.hpp"
#include "runtime/clock.hpp"

namespace virel::updater {

inline constexpr const char* kUpdateStatusEvent = "update-status";
inline constexpr std::chrono::milliseconds kIdlePollInterval{2000};
inline constexpr std::chrono::milliseconds kRestartDelay{600};
inline constexpr std::chrono::milliseconds kStartupCheckDelay{3000};

struct UpdateStatus {
  std::string stage;
  std::string current;
  std::optional<std::string> latest;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
  std::uint64_t elapsed_ms = 0;

  // The seven keys, always present, in this order.
  nlohmann::ordered_json to_json() const;
};

UpdateStatus build_update_status(const std::string& stage, const std::string& current, runtime::SteadyTime pass_start,
                                 runtime::Clock& clock);

// When a "downloading" event is due: the first block, then whenever more than 262,143 bytes arrived
// since the last report, and when the known total is reached.
class DownloadThrottle {
 public:
  // Adds a block; true when an event is due (the reported count then moves to the bytes received).
  bool add(std::uint64_t length, std::optional<std::uint64_t> total);
  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;
};

struct UpdateCheckDeps {
  core::UpdateGate gate;
  std::string current;
  std::shared_ptr<runtime::Clock> clock;
  std::function<Result<std::unique_ptr<UpdaterApi>>()> build_updater;
  std::function<void(const nlohmann::ordered_json&)> emit;
  // The gate's install claim (holds, journals, meeting activity).
  std::function<std::optional<core::UpdateGateGuard>()> claim_install;
  // Journals idle and no meeting activity (false while AppState is not registered).
  std::function<bool()> idle;
  // Asks the shell to restart; the Install guard stays held until the process is replaced.
  std::function<void(core::UpdateGateGuard install_guard)> restart;
};

// Runs to its end (or to the restart request). Refused by the gate: returns at once, emits nothing.
void run_update_check(const UpdateCheckDeps& deps);

}  // namespace virel::updater
