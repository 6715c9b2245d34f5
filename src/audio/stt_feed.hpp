// The hand-off between a capture channel's pipeline and its speech-to-text session.
//
// Per channel (M: microphone, K: system sound) the pipeline is the only producer of a bounded
// queue of SttAudioMessage (1024 messages); the channel's speech-to-text task is its only
// consumer. The pipeline only ever try-sends: a refused message means the consumer has fallen
// behind (or is gone) and the capture stops. Dropping the pipeline's sending end closes the queue:
// the consumer takes what is left and then sees the end of the channel's audio.
//
// Messages, in queue order:
//   Chunk        16 kHz mono PCM, 16-bit signed little-endian, with the capture instant of its
//                first sample, its peak as a sample value and its speech flag (0 no, 1 yes,
//                2 no verdict). Usually 1600 bytes (50 ms); a partial chunk handed on at a gap,
//                watermark or the end may be shorter (never empty).
//   Watermark    carries a one-shot `ack`: resolve it once the service has acknowledged all audio
//                received before this message (at once when nothing is outstanding); drop it when
//                the session ends first.
//   MuteBoundary the channel was muted between the audio before and after it; the PCM timeline
//                restarts after it.
//
// SttService is what the capture asks of the speech-to-text subsystem: start the transport
// selection of a capture, and attach each channel's queue. Its stub (unavailable_stt_service)
// discards the audio and reports the transcript as not acknowledged.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/gain.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/waker.hpp"

namespace virel::shell {
class App;
}
namespace virel::core {
class AppState;
class Notifier;
}

namespace virel::audio {

// ---- channels ------------------------------------------------------------------------------

enum class Speaker : std::uint8_t { M = 0, K = 1 };

// Bit of a channel in a channel set: 1 for M, 2 for K.
constexpr std::uint8_t channel_bit(Speaker speaker) { return speaker == Speaker::M ? 1 : 2; }
// "M" or "K", as the capture's log records write the `speaker` field.
constexpr std::string_view speaker_text(Speaker speaker) { return speaker == Speaker::M ? "M" : "K"; }

// A channel set shared by reference between the capture record and its tasks (atomic OR / clear).
using SharedChannelSet = std::shared_ptr<std::atomic<std::uint8_t>>;

// ---- the audio queue ------------------------------------------------------------------------

struct SttWatermark {
  runtime::OneShotSender<runtime::Unit> ack;
};
struct SttMuteBoundary {};

// SttAudioChunk (audio/gain.hpp) is the Chunk message.
using SttAudioMessage = std::variant<SttAudioChunk, SttWatermark, SttMuteBoundary>;

inline constexpr std::size_t kSttAudioQueueCapacity = 1024;
using SttAudioSender = runtime::Sender<SttAudioMessage>;
using SttAudioReceiver = runtime::Receiver<SttAudioMessage>;

inline std::pair<SttAudioSender, SttAudioReceiver> new_stt_audio_queue() {
  return runtime::bounded_channel<SttAudioMessage>(kSttAudioQueueCapacity);
}

// ---- what one capture shares with its speech-to-text side -----------------------------------

// The capture's meeting id: set at most once (at the start when the meeting is known, else by the
// transport selection when the pending meeting is bound). Later sets are ignored.
class MeetingIdCell {
 public:
  // True when this call set the value.
  bool set(std::string meeting_id) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_ = std::move(meeting_id);
    }
    waker_.wake();
    return true;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set_waker(std::shared_ptr<runtime::Waker> waker) { waker_.set(std::move(waker)); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
  runtime::WakerSlot waker_;
};

// The transport the selection chose for a capture. The speech-to-text subsystem derives its own
// type from it; the capture side only carries it.
class SttTransport {
 public:
  virtual ~SttTransport() = default;
};

// A watch of the capture's transport: one publisher (the transport selection), any number of
// readers (the channels' speech-to-text tasks). The value starts empty; dropping the publisher
// tells readers that no transport will come.
class TransportWatch {
 public:
  void publish(std::shared_ptr<SttTransport> transport) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(transport);
      ++version_;
    }
    wake_all();
  }
  void close_publisher() {
    {
      std::lock_guard lock(mutex_);
      publisher_gone_ = true;
    }
    wake_all();
  }
  std::shared_ptr<SttTransport> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  bool publisher_gone() const {
    std::lock_guard lock(mutex_);
    return publisher_gone_;
  }
  // Readers that wait on several sources register their Waker (kept weakly).
  void add_waker(const std::shared_ptr<runtime::Waker>& waker) {
    std::lock_guard lock(mutex_);
    wakers_.push_back(waker);
  }

 private:
  void wake_all() {
    std::vector<std::weak_ptr<runtime::Waker>> wakers;
    {
      std::lock_guard lock(mutex_);
      wakers = wakers_;
    }
    for (auto& weak : wakers)
      if (auto waker = weak.lock()) waker->wake();
  }
  mutable std::mutex mutex_;
  std::shared_ptr<SttTransport> value_;
  std::uint64_t version_ = 0;
  bool publisher_gone_ = false;
  std::vector<std::weak_ptr<runtime::Waker>> wakers_;
};

// The publishing end: closes the watch for readers when the last copy is destroyed.
class TransportPublisher {
 public:
  TransportPublisher() = default;
  explicit TransportPublisher(std::shared_ptr<TransportWatch> watch)
      : watch_(std::move(watch)), guard_(std::make_shared<Guard>(watch_)) {}
  void publish(std::shared_ptr<SttTransport> transport) {
    if (watch_) watch_->publish(std::move(transport));
  }
  const std::shared_ptr<TransportWatch>& watch() const { return watch_; }
  void reset() {
    guard_.reset();
    watch_.reset();
  }

 private:
  struct Guard {
    explicit Guard(std::shared_ptr<TransportWatch> w) : watch(std::move(w)) {}
    ~Guard() {
      if (watch) watch->close_publisher();
    }
    std::shared_ptr<TransportWatch> watch;
  };
  std::shared_ptr<TransportWatch> watch_;
  std::shared_ptr<Guard> guard_;
};

// A pipeline task's outcome: the channel's transcript verdict, or the description of a task that
// failed instead of returning (a handle dropped without a value counts as failed too).
using PipelineOutcome = Result<bool>;
using PipelineHandle = runtime::OneShotReceiver<PipelineOutcome>;

// How a channel's speech-to-text task ended: the session's own result (ok, or its error text), or
// the description of a task that failed instead of returning (outer error).
using SttTaskEnd = Result<Status>;

// A running channel task as the pipeline holds it: its end, and a way to abort it. After an
// abort the task must still resolve (or drop) `done`.
struct SttChannelTask {
  runtime::OneShotReceiver<SttTaskEnd> done;
  std::shared_ptr<runtime::StopSignal> abort;
};

// select_stt_transport's inputs, spawned once per capture by the capture start.
struct SttTransportStart {
  shell::App* app = nullptr;                   // for capture-status events
  std::optional<std::uint64_t> pending_start;  // generation of a pending start
  PipelineHandle mic_pipeline;                 // M
  PipelineHandle loopback_pipeline;            // K
  std::string languages;                       // language hints joined with ","
  std::optional<std::string> meeting_id;
  runtime::SteadyTime started{};
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<core::Notifier> bind_notifier;  // the pending start's bind notifier (meeting state)
  TransportPublisher transport;
  std::shared_ptr<MeetingIdCell> meeting_id_cell;
  // The capture's transcript acknowledgement: resolve once, ok when every channel's audio was
  // durably acknowledged. A promise destroyed without a value counts as not acknowledged.
  std::promise<Status> transcript_ack;
  bool tone_shadow = true;  // VIREL_ASSISTANT_TONE_SHADOW
};

// attach_stt_transport's inputs, spawned by each channel's pipeline.
struct SttChannelAttach {
  shell::App* app = nullptr;
  std::string languages;
  SttAudioReceiver audio;
  std::shared_ptr<MeetingIdCell> meeting_id_cell;
  std::shared_ptr<TransportWatch> transport;
  SharedChannelSet stt_ready_channels;  // raise channel_bit(speaker) when the provider socket opens
  std::shared_ptr<core::AppState> state;
  Speaker speaker = Speaker::M;
};

class SttService {
 public:
  virtual ~SttService() = default;
  // Spawns the capture's transport selection; returns at once.
  virtual void start_transport(SttTransportStart start) = 0;
  // Spawns the channel's speech-to-text task; returns at once with its handle.
  virtual SttChannelTask attach_channel(SttChannelAttach attach) = 0;
};

// Until the speech-to-text subsystem is in the program: every channel's audio is taken and
// discarded (watermarks are acknowledged, nothing is outstanding), a channel ends cleanly when its
// queue closes, and the transport selection reports the transcript as not acknowledged once both
// pipelines have ended (nothing was saved).
std::shared_ptr<SttService> unavailable_stt_service();

// report_stt_reconnecting, which a session calls while it reconnects and after it recovered,
// lives with the capture status: audio/capture_status.hpp.

}  // namespace virel::audio
