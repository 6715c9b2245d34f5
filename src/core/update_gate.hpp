// The update gate: keeps an update install, the application's exit and the start of meeting
// activity (a capture or an opened overlay) from overlapping, and two update runs from running at
// once. A shared handle around one lock and GateState; every grant returns an UpdateGateGuard
// that gives its unit back exactly once, through release_update_gate or its destructor (so a
// cancelled task or an early error return cannot leak a hold).
//
// A hold covers only the moment between a command's decision to start activity and AppState
// showing that activity: the command takes the hold, records its activity under the AppState
// lock, releases that lock and then the hold. Installing and exiting need no holds, idle recovery
// journals and no meeting activity; both claims ask those questions while holding the gate's lock,
// so no hold can slip in between. Lock order: the gate first, then the journals, then AppState.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_state.hpp"

namespace virel::core {

// Shown by start_capture and open_overlay when a hold is refused.
inline constexpr const char* kUpdateInstallRunning = "Установка обновления уже выполняется";

struct GateState {
  std::uint64_t holds = 0;
  bool checking = false;
  bool installing = false;
  bool exiting = false;  // never cleared once set
};

enum class GateGuardKind : std::uint8_t { Check = 0, Hold = 1, Install = 2 };

// The idleness questions the two claims ask; the meeting subsystem answers them. The second is
// called with the AppState lock held and must only read the fields.
struct GateIdleness {
  std::function<bool()> recovery_journals_idle;
  std::function<bool(const AppStateFields&, bool journals_idle)> meeting_activity_idle;
};

class UpdateGate;

class UpdateGateGuard {
 public:
  UpdateGateGuard(UpdateGateGuard&& other) noexcept = default;
  UpdateGateGuard& operator=(UpdateGateGuard&& other) noexcept;
  UpdateGateGuard(const UpdateGateGuard&) = delete;
  UpdateGateGuard& operator=(const UpdateGateGuard&) = delete;
  ~UpdateGateGuard() { release(); }

  GateGuardKind kind() const { return kind_; }
  // Gives the unit back; later calls do nothing.
  void release();

 private:
  friend class UpdateGate;
  struct Shared;
  UpdateGateGuard(std::shared_ptr<Shared> shared, GateGuardKind kind) : shared_(std::move(shared)), kind_(kind) {}
  std::shared_ptr<Shared> shared_;
  GateGuardKind kind_;
};

// Copies share one gate.
class UpdateGate {
 public:
  UpdateGate();

  // None while another update run is in progress.
  std::optional<UpdateGateGuard> begin_update_check() const;
  // None while an install or the exit is claimed.
  std::optional<UpdateGateGuard> hold() const;
  // None unless there are no holds, no install or exit claimed, the journals are idle and
  // AppState shows no meeting activity.
  std::optional<UpdateGateGuard> claim_update_install(AppState& app_state, const GateIdleness& idleness) const;
  // Sets `exiting` under the same conditions as an install claim (a missing AppState refuses);
  // the caller asks the shell to exit after a true answer.
  bool claim_exit(AppState* app_state, const GateIdleness& idleness) const;

  GateState snapshot() const;

 private:
  std::shared_ptr<UpdateGateGuard::Shared> shared_;
};

struct UpdateGateGuard::Shared {
  std::mutex mutex;
  GateState state;
};

// The operations under the names the rest of the program uses.
inline std::optional<UpdateGateGuard> begin_update_check(const UpdateGate& gate) { return gate.begin_update_check(); }
inline std::optional<UpdateGateGuard> hold_update_gate(const UpdateGate& gate) { return gate.hold(); }
inline void release_update_gate(UpdateGateGuard guard) { guard.release(); }

// The exit claim of the tray and complete_tray_exit: false when the gate or AppState is not
// registered yet or the claim is refused; on success calls exit_application(0) after the gate's
// lock is released.
bool claim_exit_from_update_gate(const UpdateGate* gate, AppState* app_state, const GateIdleness& idleness,
                                 const std::function<void(int exit_code)>& exit_application);

}  // namespace virel::core
