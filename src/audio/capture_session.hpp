// The capture session: start, stop, the duration cap and the watermark command.
//
// start_capture brings up the microphone (M) and the system sound (K) with one pipeline each,
// plays a silent warm-up on the output, spawns the speech-to-text transport selection and the
// duration cap, and publishes everything a later stop needs into AppState. stop_capture stops it
// and settles the last transcript: it waits for the acknowledgements and reports the verdict, or
// (deferred) hands that wait to the meeting finish task. wait_for_stt_watermark asks each
// capturing channel to push what it holds to speech-to-text and waits, under short deadlines,
// for the acknowledgements.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/update_gate.hpp"
#include "audio/audio_commands.hpp"
#include "audio/capture_status.hpp"
#include "audio/pipeline.hpp"

namespace virel::audio {

// What a capture start reads of the quick settings.
struct CaptureSettings {
  bool agc = true;
  std::vector<std::string> stt_language_hints{"en"};
};

struct CaptureContext {
  std::shared_ptr<core::AppState> state;
  EventEmitter emit;
  shell::App* app = nullptr;
  std::shared_ptr<CaptureServices> services;
  std::shared_ptr<core::UpdateGate> gate;
  std::function<CaptureSettings()> load_settings;
  std::function<std::vector<std::optional<std::filesystem::path>>()> model_candidates;
  ModelLoader load_model;  // empty: load_vad_blocking
  // The silent warm-up chime on the loopback device (empty: none).
  std::function<Status(std::optional<std::string> device)> play_silent_warmup;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  std::chrono::milliseconds warmup{700};
};

inline constexpr const char* kFinishingNotDone = "Завершение записи ещё не закончено";
inline constexpr const char* kNoMeetingYet = "Встреча ещё не создана";
inline constexpr const char* kStoppedWhileStarting = "Аудиозахват остановился во время запуска";

std::uint64_t clamp_cap_seconds(std::optional<std::uint64_t> cap_seconds);           // 10800, 1..14400
std::uint64_t clamp_recording_offset(std::optional<std::uint64_t> recording_offset);  // ≤ 86,400,000
std::string duration_limit_text(std::uint64_t cap_seconds);

Result<core::CaptureStatus> start_capture(CaptureContext& ctx, std::optional<std::string> mic_name,
                                         std::optional<std::string> loopback_name,
                                         std::optional<std::uint64_t> cap_seconds,
                                         std::optional<std::uint64_t> recording_offset_ms);

Result<core::CaptureStatus> stop_capture(CaptureContext& ctx, bool defer_persistence);

// Waits for the cap or its stop signal; at the cap, stops the capture with duration_limit.
void capture_duration_cap(CaptureContext ctx, std::uint64_t cap_seconds, runtime::OneShotReceiver<runtime::Unit> stop);

bool wait_for_stt_watermark(CaptureContext& ctx);

// The program's model candidates: the resource folder, its "resources" subfolder, and
// "resources" under the working directory.
std::vector<std::optional<std::filesystem::path>> default_model_candidates();
// The program's resource folder: share/ beside bin/ when installed, else the program's folder.
std::optional<std::filesystem::path> program_resource_dir();

}  // namespace virel::audio
