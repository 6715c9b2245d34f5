// Audio sessions through libpulse: the introspection lists of sources, sinks, source outputs,
// sink inputs and clients, issued together on the source's own connection and collected under one
// deadline. A server that stops answering (stopped, overloaded) fails the call when the deadline
// passes, and the connection is dropped so that the next call starts clean.
#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/audio_sessions.hpp"

namespace virel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<std::uint32_t> pid_of(const pa_proplist* props) {
  if (!props) return std::nullopt;
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return std::nullopt;
  const std::size_t len = std::strlen(text);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text, text + len, value);
  if (ec != std::errc() || end != text + len || len == 0) return std::nullopt;
  return value;
}

struct Stream {
  std::uint32_t device_index = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
  bool corked = false;
};

struct Source {
  std::string name;
  bool monitor = false;
};

// What one scan collects; the callbacks write here while the loop runs.
struct Collected {
  std::map<std::uint32_t, Source> sources;
  std::map<std::uint32_t, std::string> sinks;
  std::vector<Stream> source_outputs, sink_inputs;
  std::map<std::uint32_t, std::optional<std::uint32_t>> clients;
};

class PulseSessionSource final : public AudioSessionSource {
 public:
  PulseSessionSource(std::chrono::milliseconds deadline, std::chrono::milliseconds first_pause)
      : deadline_(deadline), first_pause_(first_pause) {}
  ~PulseSessionSource() override { drop(); }

  Result<std::vector<AudioSessionInfo>> list_sessions() override {
    const auto now = SteadyClock::now();
    const auto deadline = now + deadline_;
    // Without a sound server there is nothing to scan, and every attempt builds a whole client
    // context (configuration files, cookie, socket): after a refused connection the attempts
    // pause, doubling up to kLongestPause, and until then a call answers the refusal at once.
    if (retry_at_ && now < *retry_at_) return fail(refusal_);
    bool refused = false;
    if (auto connected = connect(deadline, refused); !connected) {
      drop();
      if (refused) {
        pause_ = pause_.count() == 0 ? first_pause_ : std::min(pause_ * 2, kLongestPause);
        retry_at_ = SteadyClock::now() + pause_;
        refusal_ = connected.error();
      }
      return fail(connected.error());
    }
    retry_at_.reset();
    pause_ = std::chrono::milliseconds(0);
    auto collected = collect(deadline);
    if (!collected) {
      drop();
      return fail(collected.error());
    }
    return sessions_of(*collected);
  }

 private:
  std::string error_text() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : std::string("no connection");
  }

  bool alive() const {
    auto state = pa_context_get_state(context_);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
  }

  void iterate(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    const auto slice = std::min<std::int64_t>(std::max<std::int64_t>(0, left.count()), 50000);
    if (pa_mainloop_prepare(loop_, static_cast<int>(slice)) < 0) return;
    if (pa_mainloop_poll(loop_) < 0) return;
    pa_mainloop_dispatch(loop_);
  }

  // `refused`: no server took the connection (a server that does not answer in time is not that).
  Status connect(SteadyClock::time_point deadline, bool& refused) {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop();
    loop_ = pa_mainloop_new();
    if (!loop_) return fail("pa_mainloop_new failed");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "virel-assistant meeting detector");
    if (!context_) return fail("pa_context_new failed");
    // Never start a sound server: without one there is simply nothing to scan.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      refused = true;
      return fail("connect to the sound server: " + error_text());
    }
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        refused = true;
        return fail("connect to the sound server: " + error_text());
      }
      if (SteadyClock::now() >= deadline) return fail("connect to the sound server: timed out");
      iterate(deadline);
    }
  }

  Result<Collected> collect(SteadyClock::time_point deadline) {
    Collected c;
    std::vector<pa_operation*> ops;
    ops.push_back(pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<Collected*>(user)->sources[i->index] =
              Source{i->name ? i->name : "", i->monitor_of_sink != PA_INVALID_INDEX};
        },
        &c));
    ops.push_back(pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<Collected*>(user)->sinks[i->index] = i->name ? i->name : "";
        },
        &c));
    ops.push_back(pa_context_get_source_output_info_list(
        context_,
        [](pa_context*, const pa_source_output_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<Collected*>(user)->source_outputs.push_back(
              Stream{i->source, i->client, pid_of(i->proplist), i->corked != 0});
        },
        &c));
    ops.push_back(pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<Collected*>(user)->sink_inputs.push_back(
              Stream{i->sink, i->client, pid_of(i->proplist), i->corked != 0});
        },
        &c));
    ops.push_back(pa_context_get_client_info_list(
        context_,
        [](pa_context*, const pa_client_info* i, int eol, void* user) {
          if (eol || !i) return;
          static_cast<Collected*>(user)->clients[i->index] = pid_of(i->proplist);
        },
        &c));
    Status status;
    for (auto* op : ops)
      if (!op) status = fail("list audio streams: " + error_text());
    while (status) {
      bool running = false;
      for (auto* op : ops)
        if (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) running = true;
      if (!running) break;
      if (!alive()) status = fail("list audio streams: " + error_text());
      else if (SteadyClock::now() >= deadline) status = fail("list audio streams: the sound server did not answer in time");
      else iterate(deadline);
    }
    for (auto* op : ops) {
      if (!op) continue;
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      else if (status && pa_operation_get_state(op) != PA_OPERATION_DONE)
        status = fail("list audio streams: " + error_text());
      pa_operation_unref(op);
    }
    if (!status) return fail(status.error());
    return c;
  }

  static std::vector<AudioSessionInfo> sessions_of(const Collected& c) {
    std::vector<AudioSessionInfo> out;
    auto pid = [&c](const Stream& s) -> std::optional<std::uint32_t> {
      if (s.pid) return s.pid;
      // Clients that speak PipeWire natively carry the pid on the client only.
      if (auto it = c.clients.find(s.client); it != c.clients.end()) return it->second;
      return std::nullopt;
    };
    for (const auto& s : c.source_outputs) {
      auto it = c.sources.find(s.device_index);
      if (it == c.sources.end()) continue;
      out.push_back({it->second.monitor ? SessionFlow::render : SessionFlow::capture, it->second.name, pid(s), !s.corked});
    }
    for (const auto& s : c.sink_inputs) {
      auto it = c.sinks.find(s.device_index);
      if (it == c.sinks.end()) continue;
      out.push_back({SessionFlow::render, it->second, pid(s), !s.corked});
    }
    return out;
  }

  void drop() {
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  static constexpr std::chrono::milliseconds kLongestPause{30000};

  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds first_pause_;
  // After a refused connection (no server): when the next attempt may be made, the pause that led
  // there, and the refusal that calls answer meanwhile. A stalled server is not a refusal.
  std::optional<SteadyClock::time_point> retry_at_;
  std::chrono::milliseconds pause_{0};
  std::string refusal_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioSessionSource> make_pulse_session_source(std::chrono::milliseconds deadline,
                                                              std::chrono::milliseconds first_pause) {
  return std::make_unique<PulseSessionSource>(deadline, first_pause);
}

}  // namespace virel::platform
