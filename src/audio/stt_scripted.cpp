/*
 * Plays the speech-to-text side of a session from a script instead of a real recognizer. Each
 * attached channel gets a blocking job that drains its audio queue, counts what arrives under the
 * channel's name and answers watermarks as the script says; a separate job stands in for the
 * transport and gives the transcript verdict. The jobs read the script again as they go, so
 * set_script steers channels that are already running. One mutex guards the script, the reports,
 * the last chunk times and the withheld acknowledgements.
 */
#include "audio/stt_scripted.hpp"

#include <thread>

#include "runtime/async_runtime.hpp"

namespace virel::audio {

using namespace std::chrono_literals;

void ScriptedSttService::set_script(SttScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

SttScript ScriptedSttService::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::map<std::string, SttChannelReport> ScriptedSttService::report() const {
  std::lock_guard lock(mutex_);
  return report_;
}

void ScriptedSttService::reset_report() {
  std::lock_guard lock(mutex_);
  report_.clear();
  last_chunk_at_.clear();
  // Destroys the withheld acknowledgements without sending them. A channel still running gets a
  // new report entry on its next message, with attached back at false.
  held_.clear();
}

nlohmann::ordered_json ScriptedSttService::report_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // report() returns a copy, so the JSON is built without holding the mutex.
  for (const auto& [name, r] : report()) {
    nlohmann::ordered_json j;
    j["attached"] = r.attached;
    j["ended"] = r.ended;
    j["chunks"] = r.chunks;
    j["bytes"] = r.bytes;
    j["max_peak"] = r.max_peak;
    j["speech_chunks"] = r.speech_chunks;
    j["no_verdict_chunks"] = r.no_verdict_chunks;
    j["watermarks"] = r.watermarks;
    j["mute_boundaries"] = r.mute_boundaries;
    j["chunk_sizes"] = r.chunk_sizes;
    j["chunk_gaps_us"] = r.chunk_gaps_us;
    out[name] = std::move(j);
  }
  return out;
}

void ScriptedSttService::start_transport(SttTransportStart start) {
  auto shared = std::make_shared<SttTransportStart>(std::move(start));
  runtime::shared_runtime().spawn_blocking([self = shared_from_this(), shared] {
    auto script = [&self] { return self->script(); };
    shared->transport.publish(std::make_shared<SttTransport>());
    bool ok = true;
    for (auto* handle : {&shared->mic_pipeline, &shared->loopback_pipeline}) {
      // A pipeline counts as failed when its wait yields nothing, an error or false. The loop has
      // no early exit, so the second pipeline is awaited even after the first has failed.
      auto outcome = handle->wait();
      if (!outcome || !outcome->has_value() || !outcome->value()) ok = false;
    }
    shared->transport.reset();
    // The script is read only now, so a change made while the pipelines were running still decides
    // the verdict.
    if (ok && script().transcript_acknowledged) shared->transcript_ack.set_value(Status{});
    else shared->transcript_ack.set_value(fail("transcript not acknowledged"));
  });
}

SttChannelTask ScriptedSttService::attach_channel(SttChannelAttach attach) {
  auto [tx, rx] = runtime::oneshot_channel<SttTaskEnd>();
  auto done = std::make_shared<runtime::OneShotSender<SttTaskEnd>>(std::move(tx));
  auto abort = std::make_shared<runtime::StopSignal>();
  auto shared = std::make_shared<SttChannelAttach>(std::move(attach));
  {
    // Marked before the job is queued, so the report shows the channel as attached by the time the
    // caller has its task.
    std::lock_guard lock(mutex_);
    report_[std::string(speaker_text(shared->speaker))].attached = true;
  }
  runtime::shared_runtime().spawn_blocking(
      [self = shared_from_this(), shared, done, abort] { self->run_channel(shared, done, abort); });
  return SttChannelTask{std::move(rx), abort};
}

void ScriptedSttService::run_channel(std::shared_ptr<SttChannelAttach> attach,
                                     std::shared_ptr<runtime::OneShotSender<SttTaskEnd>> done,
                                     std::shared_ptr<runtime::StopSignal> abort) {
  const std::string name(speaker_text(attach->speaker));
  if (attach->stt_ready_channels) attach->stt_ready_channels->fetch_or(channel_bit(attach->speaker));
  auto& clock = *runtime::real_clock();
  auto finish = [&](SttTaskEnd end) {
    {
      // ended is set before the result is sent: whoever receives the end already finds it in the
      // report.
      std::lock_guard lock(mutex_);
      report_[name].ended = true;
    }
    done->send(std::move(end));
  };
  for (;;) {
    if (abort->stopped()) return finish(SttTaskEnd(fail("aborted")));
    // A fresh copy on each pass. When several fields are set, end_with wins over end_clean, and
    // both win over stall.
    const SttScript s = script();
    if (s.end_with) return finish(SttTaskEnd(Status(fail(*s.end_with))));
    if (s.end_clean) return finish(SttTaskEnd(Status{}));
    if (s.stall) {
      abort->wait_for(clock, 20ms);
      continue;
    }
    // The 20 ms limit brings the loop back to the abort and script checks even when the queue
    // stays silent.
    auto got = attach->audio.recv_until(clock, clock.now_steady() + 20ms);
    if (got.status == runtime::RecvStatus::closed) return finish(SttTaskEnd(Status{}));
    if (got.status != runtime::RecvStatus::item) continue;
    const SttScript now = script();  // the script as it is when the message is taken
    // Taken only after script() has returned, because script() locks this same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    auto& r = report_[name];
    if (auto* chunk = std::get_if<SttAudioChunk>(&*got.value)) {
      ++r.chunks;
      r.bytes += chunk->pcm.size();
      // Widened before abs, so a peak of -32768 counts as 32768 instead of overflowing 16 bits.
      r.max_peak = std::max<std::int32_t>(r.max_peak, std::abs(static_cast<std::int32_t>(chunk->peak)));
      if (chunk->speech == kSpeechYes) ++r.speech_chunks;
      if (chunk->speech == kSpeechNoVerdict) ++r.no_verdict_chunks;
      auto& last = last_chunk_at_[name];
      // A gap needs a previous chunk: chunks captured at 0, 32 and 64 ms give three sizes but two
      // gaps of 32000.
      if (r.chunk_sizes.size() < 200) {
        r.chunk_sizes.push_back(chunk->pcm.size());
        if (last)
          r.chunk_gaps_us.push_back(
              std::chrono::duration_cast<std::chrono::microseconds>(chunk->captured_at - *last).count());
      }
      last = chunk->captured_at;
    } else if (auto* mark = std::get_if<SttWatermark>(&*got.value)) {
      ++r.watermarks;
      if (now.ack == SttScript::Ack::at_once) {
        mark->ack.send(runtime::Unit{});
      } else if (now.ack == SttScript::Ack::late) {
        auto ack = std::make_shared<runtime::OneShotSender<runtime::Unit>>(std::move(mark->ack));
        // The delay runs on its own thread, which owns the sender, so the channel keeps reading
        // meanwhile.
        std::thread([ack, delay = now.late_by] {
          std::this_thread::sleep_for(delay);
          ack->send(runtime::Unit{});
        }).detach();
      } else {
        // Never: the acknowledgement is held until the session ends.
        held_.push_back(std::move(mark->ack));
      }
    } else {
      ++r.mute_boundaries;
      // Keeps the silence across a mute from being recorded as a chunk gap.
      last_chunk_at_[name].reset();
    }
  }
}

// Works on its own copy of the base script, so an error in a later key never leaves the caller
// with a half-applied one.
Result<SttScript> stt_script_from_json(const nlohmann::json& j, SttScript base) {
  if (!j.is_object()) return fail("script must be an object");
  try {
    if (j.contains("ack")) {
      const auto ack = j.at("ack").get<std::string>();
      if (ack == "at_once") base.ack = SttScript::Ack::at_once;
      else if (ack == "late") base.ack = SttScript::Ack::late;
      else if (ack == "never") base.ack = SttScript::Ack::never;
      else return fail("ack must be at_once, late or never");
    }
    if (j.contains("late_ms")) base.late_by = std::chrono::milliseconds(j.at("late_ms").get<std::uint32_t>());
    if (j.contains("stall")) base.stall = j.at("stall").get<bool>();
    // null clears an error text set in the base, while an absent key keeps it.
    if (j.contains("end_with"))
      base.end_with = j.at("end_with").is_null() ? std::nullopt : std::optional(j.at("end_with").get<std::string>());
    if (j.contains("end_clean")) base.end_clean = j.at("end_clean").get<bool>();
    if (j.contains("transcript_acknowledged")) base.transcript_acknowledged = j.at("transcript_acknowledged").get<bool>();
  } catch (const std::exception& e) {
    return fail(std::string("bad script: ") + e.what());
  }
  return base;
}

}  // namespace virel::audio
