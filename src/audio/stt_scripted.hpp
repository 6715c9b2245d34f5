// A scripted speech-to-text consumer for tests (unit tests, and the test build's control socket
// when VIREL_TEST_STT=scripted): it takes each channel's audio queue as a session would,
// acknowledges watermarks at once, late or never, can stall (stop reading), end with a given
// error text or end cleanly, and reports what it received per channel.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/stt_feed.hpp"

namespace virel::audio {

struct SttScript {
  enum class Ack { at_once, late, never };
  Ack ack = Ack::at_once;
  std::chrono::milliseconds late_by{300};
  bool stall = false;                   // stop taking messages from the queues
  std::optional<std::string> end_with;  // the channel tasks end with this error text
  bool end_clean = false;               // the channel tasks return without error now
  bool transcript_acknowledged = true;  // the transport's verdict when both pipelines succeeded
};

struct SttChannelReport {
  std::int32_t max_peak = 0;  // largest |peak| of a chunk
  std::uint64_t chunks = 0, bytes = 0, speech_chunks = 0, no_verdict_chunks = 0, watermarks = 0, mute_boundaries = 0;
  std::vector<std::int64_t> chunk_gaps_us;  // capture-instant distance to the previous chunk (first 200)
  std::vector<std::size_t> chunk_sizes;     // first 200
  bool attached = false, ended = false;
};

// Its tasks keep the service alive (they may outlive whoever made it), so it is made with
// std::make_shared only.
class ScriptedSttService final : public SttService, public std::enable_shared_from_this<ScriptedSttService> {
 public:
  void set_script(SttScript script);
  SttScript script() const;
  std::map<std::string, SttChannelReport> report() const;
  nlohmann::ordered_json report_json() const;
  void reset_report();

  void start_transport(SttTransportStart start) override;
  SttChannelTask attach_channel(SttChannelAttach attach) override;

 private:
  void run_channel(std::shared_ptr<SttChannelAttach> attach, std::shared_ptr<runtime::OneShotSender<SttTaskEnd>> done,
                   std::shared_ptr<runtime::StopSignal> abort);
  mutable std::mutex mutex_;
  SttScript script_;
  std::map<std::string, SttChannelReport> report_;
  std::map<std::string, std::optional<Instant>> last_chunk_at_;
  std::vector<runtime::OneShotSender<runtime::Unit>> held_;  // acknowledgements never given
};

// Reads a script from JSON: {"ack":"at_once"|"late"|"never","late_ms":N,"stall":bool,
// "end_with":text|null,"end_clean":bool,"transcript_acknowledged":bool}; absent keys keep `base`.
Result<SttScript> stt_script_from_json(const nlohmann::json& j, SttScript base);

}  // namespace virel::audio
