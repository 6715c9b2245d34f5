// One capture channel's pipeline task: the only reader of the channel's frame queue and the only
// writer of its speech-to-text audio queue.
//
// Each pass waits on seven sources and takes the first ready one, always in this order: a mute
// change, the end of the voice-model load, the end of the speech-to-text task, a device failure,
// the next frame event (overflow, then the stop signal, then a frame), the next watermark request,
// and the 5 s statistics tick. Frames are downmixed and resampled to 16 kHz, labelled by the
// voice-activity gate, gain-controlled and handed on as 50 ms PCM chunks; a capture gap (more
// than 1 ms, or a device discontinuity) flushes what the resampler holds first. At a mute change
// the resampler's tail and the partial chunk are handed on, then a MuteBoundary is queued; frames
// that arrive while muted are dropped. Every failure that
// ends the channel's transcript stops the whole capture with an issue code. On leaving the loop
// the task flushes what it holds, closes the audio queue, waits up to 150 s for the session and
// returns the channel's transcript verdict.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "audio/capture_handle.hpp"
#include "audio/capture_status.hpp"
#include "audio/stt_feed.hpp"
#include "audio/vad.hpp"

namespace virel::audio {

using ModelLoader = std::function<Result<std::unique_ptr<VadModel>>(const std::filesystem::path&)>;

struct PipelineInputs {
  Speaker speaker = Speaker::M;
  EventEmitter emit;
  shell::App* app = nullptr;
  std::string languages;
  std::optional<std::filesystem::path> model_path;
  ModelLoader load_model;  // empty: load_vad_blocking
  FrameReceiver frames;
  std::shared_ptr<runtime::PermitSignal> overflow;
  std::shared_ptr<runtime::PermitSignal> device_failed;
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<core::MuteCell> mute;
  std::shared_ptr<MeetingIdCell> meeting_id;
  std::shared_ptr<TransportWatch> transport;
  core::WatermarkReceiver watermarks;
  SharedChannelSet pipeline_ready;
  runtime::OneShotReceiver<runtime::Unit> stop;
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  bool agc_requested = false;
  std::shared_ptr<SttService> stt;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  std::chrono::seconds session_drain_limit{150};
};

// Runs the task on the blocking pool; the handle resolves with the verdict.
PipelineHandle spawn_capture_pipeline(PipelineInputs inputs);

// The task body (also run directly by tests).
bool capture_pipeline(PipelineInputs inputs);

// The issue a session's failure text maps to: {issue code, error text, log message}.
struct SessionFailureIssue {
  const char* issue_code;
  const char* error;
  const char* log_message;
};
SessionFailureIssue map_session_failure(const std::string& failure_text);

// The device-loss stop: nothing while the capture is already stopping.
void handle_device_loss(core::AppState& state, const EventEmitter& emit, Speaker speaker);

}  // namespace virel::audio
