// The audio and capture commands as the program wires them: device list, chime, level test,
// status, start, stop, watermark. The program passes the real sound systems and the
// speech-to-text service; tests pass fakes.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/command_services.hpp"
#include "audio/capture_handle.hpp"
#include "audio/stt_feed.hpp"

namespace virel::audio {

// A deferred stop's hand-off to the meeting lifecycle: validates the durable finish intent of the
// meeting (its error text refuses the stop) and, after the stop, starts the meeting finish task
// (which also marks the meeting as finishing). Empty: deferred stops are refused with
// "durable meeting journal unavailable".
struct DeferredStop {
  std::function<Status(const std::string& meeting_id)> validate_finish_intent;
  std::function<void(shell::App* app, std::vector<std::shared_future<Status>> acks, bool persistence_failed,
                     std::uint64_t generation, const std::string& meeting_id)>
      spawn_finish_task;
};

struct CaptureServices {
  AudioBackends audio;
  std::shared_ptr<SttService> stt;
  DeferredStop deferred;
};

// The program's services: PulseAudio, the PortAudio fallback, the speech-to-text stand-in.
std::shared_ptr<CaptureServices> default_capture_services();

void wire_audio_commands(core::CommandServices& services, std::shared_ptr<CaptureServices> capture);

}  // namespace virel::audio
