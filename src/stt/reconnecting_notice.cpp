/*
 * Keeps one shared capture notice in step with a bit set of reconnecting channels and passes the
 * new status on. The state is changed inside the AppState accessor, which hands back a status copy
 * when a channel's bit flipped; logging and emitting then work from that copy.
 */
#include "stt/reconnecting_notice.hpp"

#include "runtime/log.hpp"

namespace virel::stt {

OrderedJson capture_status_json(const app::CaptureStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["running"] = status.running;
  out["mic_ok"] = status.mic_ok;
  out["loopback_ok"] = status.loopback_ok;
  out["error"] = status.error ? OrderedJson(*status.error) : OrderedJson(nullptr);
  out["issue_code"] = status.issue_code ? OrderedJson(*status.issue_code) : OrderedJson(nullptr);
  return out;
}

void report_stt_reconnecting(app::AppState& state, const EventEmitter& emit, ChannelIndex channel, bool reconnecting) {
  const std::uint8_t bit = channel_bit(channel);
  std::optional<app::CaptureStatus> changed = state.with([&](app::AppStateFields& f) -> std::optional<app::CaptureStatus> {
    if (f.capture_stopping || !f.running) return std::nullopt;
    if (reconnecting) {
      if (f.stt_reconnecting & bit) return std::nullopt;
      f.stt_reconnecting |= bit;
      // An issue with another code keeps its text on display; the channel's bit is recorded either
      // way, so its recovery is still recognised.
      if (!f.issue_code || *f.issue_code == "stt_reconnecting") {
        f.error = kReconnectingText;
        f.issue_code = "stt_reconnecting";
      }
    } else {
      if (!(f.stt_reconnecting & bit)) return std::nullopt;
      f.stt_reconnecting &= static_cast<std::uint8_t>(~bit);
      // With both channels out the set is 3; recovery of the microphone leaves 3 & ~1 = 2, so the
      // notice stays until system sound recovers.
      if (f.stt_reconnecting == 0 && f.issue_code == "stt_reconnecting") {
        f.error.reset();
        f.issue_code.reset();
      }
    }
    return f.capture_status();
  });
  if (!changed) return;
  if (reconnecting) log::warn(kCommandsTarget, "capture_event stt_reconnecting");
  else log::info(kCommandsTarget, "capture_event stt_recovered");
  if (emit) {
    try {
      emit("capture-status", capture_status_json(*changed));
    } catch (...) {
      // An emit failure is ignored.
    }
  }
}

}  // namespace virel::stt
