#include "audio/audio_commands.hpp"

#include "audio/devices.hpp"

namespace virel::audio {

std::shared_ptr<CaptureServices> default_capture_services() {
  auto services = std::make_shared<CaptureServices>();
  services->audio.system = platform::make_pulse_audio_system();
  services->audio.fallback = platform::make_portaudio_fallback();
  services->stt = unavailable_stt_service();
  return services;
}

void wire_audio_commands(app::CommandServices& s, std::shared_ptr<CaptureServices> capture) {
  s.audio.list_devices = [capture](app::CommandEnv&) -> app::CommandResult {
    return audio_devices_json(list_audio_devices(*capture->audio.system));
  };
}

}  // namespace virel::audio
