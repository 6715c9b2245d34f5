// The capture's public face and the operations every writer of its status goes through.
//
// CaptureStatus lives in AppState (app/app_state.hpp); its JSON form is one compact object with
// the keys running, mic_ok, loopback_ok, error, issue_code in that order. stop_capture_with_reason
// is the only way a capture stops: it keeps the first error and issue code of a capture, fires
// the capture's stop signals and thread stops outside the lock, and emits capture-status.
// mark_transcript_persistence records the transcript verdict of a stop's generation (a verdict
// for an older generation is stale and changes nothing). report_stt_reconnecting is what a
// speech-to-text session calls while it reconnects and once it has recovered.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "audio/stt_feed.hpp"
#include "runtime/result.hpp"

namespace virel::shell {
class App;
}

namespace virel::audio {

inline constexpr const char* kIssueSttPersistenceFailed = "stt_persistence_failed";
inline constexpr const char* kIssueDurationLimit = "duration_limit";
inline constexpr const char* kIssueAudioOverflow = "audio_overflow";
inline constexpr const char* kIssueMicDisconnected = "mic_disconnected";
inline constexpr const char* kIssueLoopbackDisconnected = "loopback_disconnected";
inline constexpr const char* kIssueLoopbackUnavailable = "loopback_unavailable";
inline constexpr const char* kIssueSttReconnecting = "stt_reconnecting";

inline constexpr const char* kTextPersistenceFailed = "Не удалось сохранить последние реплики. Встреча не завершена.";
inline constexpr const char* kTextTranscriptStopped = "Транскрипт остановился. Перезапустите запись, чтобы не потерять разговор.";
inline constexpr const char* kTextAudioOverflow =
    "Транскрипт не успевает обрабатывать звук. Последний фрагмент мог не сохраниться; запись остановлена.";
inline constexpr const char* kTextMicDisconnected = "Микрофон отключен. Встреча остановлена для восстановления звука.";
inline constexpr const char* kTextLoopbackDisconnected =
    "Системный звук отключен. Встреча остановлена для восстановления звука.";
inline constexpr const char* kTextLoopbackUnavailable =
    "Системный звук недоступен. Выберите устройство и повторите проверку.";
inline constexpr const char* kTextSttReconnecting =
    "Восстанавливаем транскрипт. Запись продолжается, сохраненный текст в безопасности.";

// Where capture events go: every window of the program, or a test's recorder.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
EventEmitter app_event_emitter(shell::App& app);

nlohmann::ordered_json capture_status_value(const core::CaptureStatus& status);
std::string capture_status_json(const core::CaptureStatus& status);
void emit_capture_status(const EventEmitter& emit, const core::CaptureStatus& status);

void stop_capture_with_reason(core::AppState& state, const EventEmitter& emit, std::optional<std::string> error,
                              std::optional<std::string> issue_code);

// With the lock held. Nothing (stale) when `generation` is not the current one.
std::optional<core::CaptureStatus> mark_transcript_persistence(core::AppStateFields& fields, std::uint64_t generation,
                                                              bool failed);

void report_stt_reconnecting(core::AppState& state, const EventEmitter& emit, Speaker speaker, bool reconnecting);
void report_stt_reconnecting(core::AppState& state, shell::App& app, Speaker speaker, bool reconnecting);

}  // namespace virel::audio
