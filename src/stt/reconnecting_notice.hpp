// The capture status' notice that a channel's STT session is reconnecting: set by the first
// channel that starts reconnecting (unless another issue is shown), kept while any channel still
// reconnects, cleared when the last one recovered. Each change is emitted as capture-status.
#pragma once
#include "app/app_state.hpp"
#include "stt/relay_protocol.hpp"
#include "stt/results.hpp"

namespace virel::stt {

inline constexpr const char* kReconnectingText =
    "Восстанавливаем транскрипт. Запись продолжается, сохраненный текст в безопасности.";

// The capture-status payload: running, mic_ok, loopback_ok, error, issue_code.
OrderedJson capture_status_json(const app::CaptureStatus& status);

void report_stt_reconnecting(app::AppState& state, const EventEmitter& emit, ChannelIndex channel, bool reconnecting);

}  // namespace virel::stt
