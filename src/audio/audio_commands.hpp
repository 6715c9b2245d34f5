// The audio and capture commands as the program wires them: device list, chime, level test,
// status, start, stop, watermark. The program passes the real sound systems and the
// speech-to-text service; tests pass fakes.
#pragma once
#include <memory>

#include "app/command_services.hpp"
#include "audio/capture_handle.hpp"
#include "audio/stt_feed.hpp"

namespace virel::audio {

struct CaptureServices {
  AudioBackends audio;
  std::shared_ptr<SttService> stt;
};

// The program's services: PulseAudio, the PortAudio fallback, the speech-to-text stand-in.
std::shared_ptr<CaptureServices> default_capture_services();

void wire_audio_commands(app::CommandServices& services, std::shared_ptr<CaptureServices> capture);

}  // namespace virel::audio
