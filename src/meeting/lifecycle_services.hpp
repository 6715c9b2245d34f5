// What the meeting lifecycle needs of the rest of the program, in one record: the journal registry,
// AppState, the signed-in session, the service, the clock and the windows. The program fills it from
// the real subsystems (program_lifecycle_services); tests fill it with a private registry, a scripted
// session and the stand-in service.
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "meeting/finishing_meetings.hpp"
#include "meeting/recovery_backend.hpp"
#include "meeting/recovery_registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

// The signed-in owner, a valid access token and the session generation they belong to.
struct RecoveryGrant {
  std::string owner;
  std::string token;
  std::uint64_t generation = 0;
};

// Emits an event to every window and says whether it could be delivered. A callable that returns
// nothing is taken as always delivering (test doubles that only record events).
class EventSink {
 public:
  using Fn = std::function<Status(const std::string& event, const nlohmann::ordered_json& payload)>;
  EventSink() = default;
  template <class F>
    requires std::invocable<F&, const std::string&, const nlohmann::ordered_json&>
  EventSink(F f) {  // NOLINT(google-explicit-constructor): assigned from lambdas like a std::function
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const std::string&, const nlohmann::ordered_json&>>)
      fn_ = [f = std::move(f)](const std::string& event, const nlohmann::ordered_json& payload) mutable -> Status {
        f(event, payload);
        return {};
      };
    else
      fn_ = std::move(f);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  Status operator()(const std::string& event, const nlohmann::ordered_json& payload) const {
    return fn_ ? fn_(event, payload) : Status{};
  }

 private:
  Fn fn_;
};

struct LifecycleServices {
  RecoveryRegistry* registry = nullptr;
  std::shared_ptr<core::AppState> state;
  AppDataDirSource app_data_dir;
  // Where the owners' journal keys live (the purge deletes one).
  std::function<std::shared_ptr<platform::CredentialStore>()> credential_store;
  FinishingMeetings* finishing = nullptr;
  // recovery_session_token: fails on a transition in progress, a session change or a token failure.
  std::function<Result<RecoveryGrant>()> session_grant;
  // No transition in progress, the same generation and still the same owner.
  std::function<bool(const std::string& owner, std::uint64_t generation)> session_still_current;
  std::function<Result<std::string>()> session_owner;
  // A valid access token or the user text of its failure.
  std::function<Result<std::string>()> access_token;
  std::function<std::string()> backend_origin;
  RecoveryHttp http;
  // To every window.
  EventSink emit;
  std::function<void(bool recording)> sync_tray_recording;
  std::shared_ptr<runtime::Clock> clock;
};

nlohmann::ordered_json capture_status_json(const core::CaptureStatus& status);

}  // namespace virel::meeting
