/*
 * Grants and takes back the units of the gate, with GateState read and changed under the one mutex
 * in Shared. Check, hold and install grants leave as a guard that co-owns that Shared, so a unit
 * can be given back even after the UpdateGate itself is gone. The exit claim has no guard and so
 * no way back.
 */
#include "core/update_gate.hpp"

namespace virel::core {

UpdateGateGuard& UpdateGateGuard::operator=(UpdateGateGuard&& other) noexcept {
  if (this != &other) {
    // The unit held so far goes back first, because release() picks the field to change from the
    // old kind_.
    release();
    shared_ = std::move(other.shared_);
    kind_ = other.kind_;
  }
  return *this;
}

void UpdateGateGuard::release() {
  // Emptying shared_ makes a second call return early, and the local pointer keeps the mutex alive
  // until the lock, declared after it, is gone.
  auto shared = std::move(shared_);
  shared_.reset();
  if (!shared) return;
  std::lock_guard lock(shared->mutex);
  switch (kind_) {
    case GateGuardKind::Check: shared->state.checking = false; break;
    case GateGuardKind::Hold: shared->state.holds -= 1; break;
    case GateGuardKind::Install: shared->state.installing = false; break;
  }
}

UpdateGate::UpdateGate() : shared_(std::make_shared<UpdateGateGuard::Shared>()) {}

std::optional<UpdateGateGuard> UpdateGate::begin_update_check() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.checking) return std::nullopt;
  shared_->state.checking = true;
  // The moved-from temporary is destroyed while the lock is still held; its empty shared_ makes
  // release() return before it would lock the same mutex again.
  return UpdateGateGuard(shared_, GateGuardKind::Check);
}

std::optional<UpdateGateGuard> UpdateGate::hold() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.installing || shared_->state.exiting) return std::nullopt;
  shared_->state.holds += 1;
  return UpdateGateGuard(shared_, GateGuardKind::Hold);
}

namespace {

// Asked with the gate's lock held: the journals first, then AppState under its own lock.
bool everything_idle(AppState& app_state, const GateIdleness& idleness) {
  bool journals_idle = idleness.recovery_journals_idle ? idleness.recovery_journals_idle() : false;
  if (!idleness.meeting_activity_idle) return false;
  auto locked = app_state.lock();
  return idleness.meeting_activity_idle(*locked, journals_idle);
}

// A running check does not count, so an update run can claim the install while it keeps its Check
// guard.
bool gate_free(const GateState& s) { return !s.installing && !s.exiting && s.holds == 0; }

}  // namespace

std::optional<UpdateGateGuard> UpdateGate::claim_update_install(AppState& app_state, const GateIdleness& idleness) const {
  std::lock_guard lock(shared_->mutex);
  if (!gate_free(shared_->state)) return std::nullopt;
  if (!everything_idle(app_state, idleness)) return std::nullopt;
  shared_->state.installing = true;
  return UpdateGateGuard(shared_, GateGuardKind::Install);
}

bool UpdateGate::claim_exit(AppState* app_state, const GateIdleness& idleness) const {
  std::lock_guard lock(shared_->mutex);
  if (!gate_free(shared_->state)) return false;
  if (app_state == nullptr) return false;
  if (!everything_idle(*app_state, idleness)) return false;
  shared_->state.exiting = true;
  return true;
}

GateState UpdateGate::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

bool claim_exit_from_update_gate(const UpdateGate* gate, AppState* app_state, const GateIdleness& idleness,
                                 const std::function<void(int exit_code)>& exit_application) {
  if (gate == nullptr) return false;
  if (!gate->claim_exit(app_state, idleness)) return false;
  if (exit_application) exit_application(0);
  return true;
}

}  // namespace virel::core
