// One STT session per capture channel: streams the channel's 16 kHz chunks to the relay socket,
// turns results into transcript deltas and journal frames, answers watermark requests once the
// provider has processed the audio before them, and keeps the transcript whole across dropped
// connections, stalls and reconnects. It runs on one blocking thread; every wait goes through the
// injectable clock and one Waker that the audio queue, the socket and the caller's abort wake.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/stt_feed.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/waker.hpp"
#include "runtime/websocket.hpp"
#include "stt/backend_access.hpp"
#include "stt/backoff.hpp"
#include "stt/relay_protocol.hpp"
#include "stt/results.hpp"
#include "stt/usage_report.hpp"

namespace virel::stt {

// The meeting's recovery journal as a session uses it.
class TranscriptJournal {
 public:
  virtual ~TranscriptJournal() = default;
  // Journals one relay result (what is kept is the journal's decision); fails with the journal's error.
  virtual Status journal_frame(ChannelIndex channel, const Json& message) = 0;
  // Nothing pending, no reopening needed, and a capture-v2 frame has been journalled.
  virtual bool durable_with_capture_v2() = 0;
};

// What a session uses of the rest of the program; each part can be replaced in tests.
struct SessionServices {
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  std::function<std::uint64_t()> random;  // the session's random source; seeded from the system when empty
  BackendAccess backend;
  EventEmitter emit;
  std::function<Result<std::shared_ptr<TranscriptJournal>>(const std::string& meeting_id)> open_journal;
  // report_stt_reconnecting for this capture.
  std::function<void(ChannelIndex, bool reconnecting)> report_reconnecting;
  // The capture's time base, copied under the capture record's lock; none when the capture has none.
  std::function<std::optional<CaptureTimeBase>()> capture_time_base;
  std::function<void(UsageReport)> report_usage;  // default: start_usage_report
  std::function<Result<std::shared_ptr<ws::WebSocket>>(ws::ConnectRequest, std::function<void()>)> connect;  // default ws::connect
};

struct SessionInputs {
  ChannelIndex channel = kMicChannel;
  audio::SttAudioReceiver audio;
  std::deque<audio::SttAudioMessage> startup_audio;
  std::string meeting_id;
  std::string languages;
  audio::SharedChannelSet connected_channels;
  // Woken by the caller after it raised `cancel`; the session then ends at its next wait.
  std::shared_ptr<runtime::Waker> waker = std::make_shared<runtime::Waker>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr const char* kSessionCancelled = "STT session cancelled";

// Runs the session to its end: success when the audio queue closed with nothing left
// unacknowledged, else the error text that tells the capture what went wrong.
Status run_stt_session(SessionInputs inputs, SessionServices services);

}  // namespace virel::stt
