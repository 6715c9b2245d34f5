/*
 * Stands in for speech-to-text by consuming each channel's audio queue without transcribing it.
 * One blocking task per channel drains the queue and answers watermarks until the queue closes or
 * an abort is seen. A separate task closes the transport watch, waits for both pipelines and then
 * fails the transcript acknowledgement.
 */
#include "audio/stt_feed.hpp"

#include <variant>

#include "runtime/async_runtime.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

namespace {

constexpr std::string_view kSttLogTarget = "virel_assistant_lib::stt";

class DiscardingSttService final : public SttService {
 public:
  void start_transport(SttTransportStart start) override {
    // The record holds a std::promise, which cannot be copied; sharing it keeps the lambda
    // copyable and the record alive until the task ends.
    auto shared = std::make_shared<SttTransportStart>(std::move(start));
    runtime::shared_runtime().spawn_blocking([shared] {
      // No transport will come: the channels' tasks learn it from the closed watch.
      shared->transport.reset();
      // Both pipelines must end before the acknowledgement below resolves. Only failures are
      // logged; the verdict itself is not used.
      for (auto* handle : {&shared->mic_pipeline, &shared->loopback_pipeline}) {
        auto outcome = handle->wait();
        if (!outcome || !outcome->has_value()) {
          const std::string error = outcome ? outcome->error() : std::string("pipeline task dropped");
          log::emit_with(log::Level::warn, kSttLogTarget, {log::field("error", error)}, "capture pipeline task failed");
        }
      }
      shared->transcript_ack.set_value(fail("speech-to-text is not available in this build"));
    });
  }

  SttChannelTask attach_channel(SttChannelAttach attach) override {
    auto [done_tx, done_rx] = runtime::oneshot_channel<SttTaskEnd>();
    auto abort = std::make_shared<runtime::StopSignal>();
    auto audio = std::make_shared<SttAudioReceiver>(std::move(attach.audio));
    auto sender = std::make_shared<runtime::OneShotSender<SttTaskEnd>>(std::move(done_tx));
    runtime::shared_runtime().spawn_blocking([audio, sender, abort] {
      auto& clock = *runtime::real_clock();
      while (!abort->stopped()) {
        // The abort flag is checked only between receives, so the 100 ms deadline bounds how long
        // a quiet queue can delay an abort.
        auto got = audio->recv_until(clock, clock.now_steady() + std::chrono::milliseconds(100));
        if (got.status == runtime::RecvStatus::closed) break;
        if (got.status != runtime::RecvStatus::item) continue;
        if (auto* mark = std::get_if<SttWatermark>(&*got.value)) mark->ack.send(runtime::Unit{});
      }
      // Reached after a closed queue and after an abort alike, so `done` resolves with an ok
      // status either way.
      sender->send(SttTaskEnd(Status{}));
    });
    return SttChannelTask{std::move(done_rx), abort};
  }
};

}  // namespace

std::shared_ptr<SttService> unavailable_stt_service() { return std::make_shared<DiscardingSttService>(); }

}  // namespace virel::audio
