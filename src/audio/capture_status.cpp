/*
 * Turns the capture fields kept in AppState into status snapshots and publishes them as
 * capture-status events. The stop and reconnect paths change the fields and copy a snapshot under
 * one lock, then emit after releasing it. The transcript verdict runs under the caller's lock and
 * only returns its snapshot, so emitting it is left to the caller.
 */
#include "audio/capture_status.hpp"

#include "audio/vad.hpp"
#include "runtime/log.hpp"
#include "shell/app.hpp"

namespace virel::audio {

EventEmitter app_event_emitter(shell::App& app) {
  // The lambda holds a reference, so the App must outlive every copy of this emitter.
  return [&app](const std::string& event, const nlohmann::ordered_json& payload) { app.emit(event, payload); };
}

nlohmann::ordered_json capture_status_value(const core::CaptureStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["mic_ok"] = s.mic_ok;
  j["loopback_ok"] = s.loopback_ok;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["issue_code"] = s.issue_code ? nlohmann::ordered_json(*s.issue_code) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string capture_status_json(const core::CaptureStatus& s) {
  // Invalid UTF-8 in the error text becomes a replacement character; the default handler would
  // throw here.
  return capture_status_value(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_capture_status(const EventEmitter& emit, const core::CaptureStatus& status) {
  if (emit) emit("capture-status", capture_status_value(status));
}

void stop_capture_with_reason(core::AppState& state, const EventEmitter& emit, std::optional<std::string> error,
                              std::optional<std::string> issue_code) {
  core::CaptureStatus status;
  core::CaptureStopWork work = state.with([&](core::AppStateFields& f) {
    auto taken = core::AppState::mark_capture_stopping(f, std::move(error), std::move(issue_code));
    // Taken after the stop is marked and under the same lock, so the emitted status belongs to
    // this stop.
    status = f.capture_status();
    return taken;
  });
  work.fire();
  emit_capture_status(emit, status);
}

std::optional<core::CaptureStatus> mark_transcript_persistence(core::AppStateFields& f, std::uint64_t generation,
                                                              bool failed) {
  if (f.capture_generation != generation) return std::nullopt;
  f.capture_transition = false;
  f.persistence_failed = failed;
  // A failed verdict keeps drain_owner and the running flags as they are; only a good one clears
  // them together with the error.
  if (failed) {
    f.error = kTextPersistenceFailed;
    f.issue_code = kIssueSttPersistenceFailed;
  } else {
    f.drain_owner.reset();
    f.error.reset();
    f.issue_code.reset();
    f.running = f.mic_ok = f.loopback_ok = false;
  }
  return f.capture_status();
}

void report_stt_reconnecting(core::AppState& state, const EventEmitter& emit, Speaker speaker, bool reconnecting) {
  const std::uint8_t bit = channel_bit(speaker);
  std::optional<core::CaptureStatus> changed;
  state.with([&](core::AppStateFields& f) {
    // Once a stop has begun, late session reports must not overwrite its error and issue code.
    if (!f.running || f.capture_stopping) return;
    if (reconnecting) {
      if (f.stt_reconnecting & bit) return;
      f.stt_reconnecting |= bit;
      // Another issue already shown keeps its place; the channel's bit is still recorded above.
      if (!f.issue_code || *f.issue_code == kIssueSttReconnecting) {
        f.error = kTextSttReconnecting;
        f.issue_code = kIssueSttReconnecting;
      }
    } else {
      if (!(f.stt_reconnecting & bit)) return;
      f.stt_reconnecting &= static_cast<std::uint8_t>(~bit);
      // If both channels were reconnecting, the first recovery leaves the other's bit set and the
      // message stays; the second brings the mask to 0 and clears it, unless another issue holds
      // the code.
      if (f.stt_reconnecting == 0 && f.issue_code == kIssueSttReconnecting) {
        f.error.reset();
        f.issue_code.reset();
      }
    }
    // Reached only when the channel's bit flipped, so repeated reports neither emit nor log.
    changed = f.capture_status();
  });
  if (!changed) return;
  emit_capture_status(emit, *changed);
  if (reconnecting)
    log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("speaker", speaker_text(speaker))},
                   "capture_event stt_reconnecting");
  else
    log::emit_with(log::Level::info, kCommandsLogTarget, {log::field("speaker", speaker_text(speaker))},
                   "capture_event stt_recovered");
}

void report_stt_reconnecting(core::AppState& state, shell::App& app, Speaker speaker, bool reconnecting) {
  report_stt_reconnecting(state, app_event_emitter(app), speaker, reconnecting);
}

}  // namespace virel::audio
