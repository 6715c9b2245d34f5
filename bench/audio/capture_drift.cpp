// How far the capture timeline drifts from the steady clock on a private sound server.
//
// The capture threads give a packet a measured instant only at the start and after a hole, and
// otherwise place it by the device position (start instant + frames / rate). This tool records
// the microphone (remap source `mic`) and the system sound (monitor of `spk`) for a while and,
// for each 10 s window, prints the smallest arrival lag of a packet behind the instant its
// position predicts. The smallest lag is the stream's fixed latency; its change from the first
// window to the last is the drift of the position-based timeline against the steady clock.
//
//   capture_drift [seconds=600] [pulseaudio|pipewire]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_system.hpp"
#include "pulse_harness.hpp"

using namespace std::chrono;
using virel::platform::AudioDirection;

namespace {

constexpr auto kWindow = seconds(10);

struct StreamReport {
  std::string name;
  std::vector<double> min_lag_ms;  // per window
  std::uint64_t packets = 0, frames = 0, holes = 0;
  double worst_reanchor_ms = 0.0;  // a measured instant against the position's prediction
  std::string error;
};

StreamReport record(AudioDirection direction, const std::string& id, seconds length) {
  StreamReport report;
  report.name = direction == AudioDirection::capture ? "microphone (" + id + ")" : "system sound (" + id + ".monitor)";
  auto system = virel::platform::make_pulse_audio_system();
  auto connection = system->connect();
  if (!connection) {
    report.error = connection.error();
    return report;
  }
  auto list = (*connection)->endpoints(direction);
  if (!list) {
    report.error = list.error();
    return report;
  }
  const virel::platform::AudioEndpoint* endpoint = nullptr;
  for (const auto& e : list->endpoints)
    if (e.id == id) endpoint = &e;
  if (!endpoint) {
    report.error = "no endpoint " + id;
    return report;
  }
  virel::platform::CaptureFormat format;
  auto stream = (*connection)->open_capture(direction, *endpoint, format);
  if (!stream) {
    report.error = stream.error().text;
    return report;
  }
  std::optional<steady_clock::time_point> base;
  std::uint64_t base_position = 0;
  const auto started = steady_clock::now();
  while (steady_clock::now() - started < length) {
    auto next = (*stream)->next_packet(milliseconds(50));
    if (!next) {
      report.error = next.error();
      break;
    }
    if (!*next) continue;
    const auto now = steady_clock::now();
    auto& packet = **next;
    const std::size_t frames = format.channels ? packet.samples.size() / format.channels : 0;
    ++report.packets;
    report.frames += frames;
    auto predicted = [&] {
      return *base + duration_cast<steady_clock::duration>(
                         duration<double>(static_cast<double>(packet.device_position - base_position) / format.rate));
    };
    if (packet.device_instant) {
      if (base) {
        ++report.holes;
        const double jump = duration<double, std::milli>(*packet.device_instant - predicted()).count();
        report.worst_reanchor_ms = std::max(report.worst_reanchor_ms, std::abs(jump));
      } else {
        base = *packet.device_instant;
        base_position = packet.device_position;
      }
    }
    if (!base) continue;
    // The packet's last sample was captured at its predicted start plus its length.
    const auto end = predicted() + duration_cast<steady_clock::duration>(duration<double>(double(frames) / format.rate));
    const double lag = duration<double, std::milli>(now - end).count();
    const std::size_t window = static_cast<std::size_t>((now - started) / kWindow);
    if (report.min_lag_ms.size() <= window) report.min_lag_ms.resize(window + 1, 1e9);
    report.min_lag_ms[window] = std::min(report.min_lag_ms[window], lag);
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  const seconds duration(argc > 1 ? std::atoi(argv[1]) : 600);
  const auto kind = argc > 2 && std::string(argv[2]) == "pipewire" ? virel::testing::SoundServer::pipewire
                                                                   : virel::testing::SoundServer::pulseaudio;
  auto server = virel::testing::PulseHarness::start(kind);
  if (!server) {
    std::fprintf(stderr, "sound server: %s\n", server.error().c_str());
    return 1;
  }
  StreamReport mic, system;
  std::thread a([&] { mic = record(AudioDirection::capture, "mic", duration); });
  std::thread b([&] { system = record(AudioDirection::render, "spk", duration); });
  a.join();
  b.join();
  std::printf("server: %s, %lld s\n", virel::testing::sound_server_name(kind), static_cast<long long>(duration.count()));
  for (const auto* r : {&mic, &system}) {
    std::printf("%s: %llu packets, %llu frames, %llu re-anchors (worst %.3f ms)%s%s\n", r->name.c_str(),
                static_cast<unsigned long long>(r->packets), static_cast<unsigned long long>(r->frames),
                static_cast<unsigned long long>(r->holes), r->worst_reanchor_ms, r->error.empty() ? "" : ", error: ",
                r->error.c_str());
    // The first window holds the start-up; the drift is measured from the second one on.
    if (r->min_lag_ms.size() < 3) continue;
    std::printf("  smallest lag per %llds window (ms):", static_cast<long long>(kWindow.count()));
    for (double v : r->min_lag_ms) std::printf(" %.2f", v);
    const double first = r->min_lag_ms[1], last = r->min_lag_ms[r->min_lag_ms.size() - 2];
    const double span_s = double(r->min_lag_ms.size() - 3) * double(kWindow.count());
    std::printf("\n  drift from window 2 to the last full window: %+.3f ms over %.0f s (%+.2f ppm)\n", last - first,
                span_s, span_s > 0 ? (last - first) / (span_s * 1000.0) * 1e6 : 0.0);
  }
  return 0;
}
