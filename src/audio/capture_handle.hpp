// Capture handles and the capture threads that fill them.
//
// MicCapture::start opens the microphone (native path on the sound server, thread
// "mic-capture-wasapi"; or the fallback back end, thread "mic-capture:<device>"), and
// start_loopback_capture records an output's monitor (thread "loopback-capture"). Each start
// blocks its caller until the thread reports, at most 10 s. A thread sends AudioFrame records on
// a frame channel of 64, raises `overflow` when that channel was full and `device_failed` when
// the device or its stream failed, and ends on one message on its stop channel, when every stop
// sender is gone, or when its frame channel is closed: no device stays open with nobody reading.
//
// Log texts keep the names every build of the program writes ("native Windows microphone
// running", "WASAPI device not found, …"); set-up errors read "<step>: <cause>", where a step
// without an equivalent on this sound system names the step that stands in for it.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_frame.hpp"
#include "platform/audio_system.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/waker.hpp"

namespace virel::audio {

inline constexpr std::size_t kFrameChannelCapacity = 64;
inline constexpr std::string_view kCaptureLogTarget = "virel_assistant_lib::audio::capture";
inline constexpr std::string_view kNativeCaptureLogTarget = "virel_assistant_lib::audio::capture::windows_capture";
inline constexpr std::string_view kLoopbackLogTarget = "virel_assistant_lib::audio::loopback::imp";

using StopSender = runtime::Sender<runtime::Unit>;
using FrameReceiver = runtime::Receiver<AudioFrame>;
using FrameSender = runtime::Sender<AudioFrame>;

// What a capture start hands back (MicCapture, LoopbackCapture).
struct CaptureHandle {
  StopSender stop_tx;
  std::string device_name;
  FrameReceiver frames;
  std::shared_ptr<runtime::PermitSignal> overflow = std::make_shared<runtime::PermitSignal>();
  std::shared_ptr<runtime::PermitSignal> device_failed = std::make_shared<runtime::PermitSignal>();
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::optional<bool> native_agc;  // microphone, native path only

  // Sends one stop message and lets go of the sender.
  void stop() {
    (void)stop_tx.try_send(runtime::Unit{});
    stop_tx = StopSender();
  }
};
using MicCapture = CaptureHandle;
using LoopbackCapture = CaptureHandle;

// The sound systems and the clock the capture paths use (the program's real ones, or fakes).
struct AudioBackends {
  std::shared_ptr<platform::AudioSystem> system;
  std::shared_ptr<platform::FallbackAudio> fallback;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
};

// The microphone: native path unless VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO is off, else (or when
// the native path fails) the fallback back end, whose errors are the ones returned.
Result<MicCapture> start_mic_capture(const AudioBackends& audio, std::optional<std::string> preferred_name,
                                     std::optional<std::string> reference_name);

// The failure of a start that found only monitors where a microphone should be.
inline constexpr std::string_view kNoMicrophoneOnlyMonitor =
    "no microphone: the remaining input records the system sound (a monitor), not a microphone";

// The fallback path alone.
Result<MicCapture> start_fallback_mic(const AudioBackends& audio, std::optional<std::string> preferred_name);

// An output's monitor (absent name: the default output). Errors read "loopback setup failed: …".
Result<LoopbackCapture> start_loopback_capture(const AudioBackends& audio, std::optional<std::string> device_name);

// Sends a frame without waiting.
runtime::SendResult try_send_audio_frame(FrameSender& frames, AudioFrame frame);

}  // namespace virel::audio
