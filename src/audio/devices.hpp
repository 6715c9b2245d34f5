// The device list for the settings page: every microphone (kind "mic") then every output (kind
// "loopback", recorded through its monitor), each marked when it is the system default. Built
// anew on every call; it never fails: what cannot be listed is left out.
#pragma once
#include <nlohmann/json.hpp>

#include "audio/capture_handle.hpp"

namespace virel::audio {

struct AudioDevice {
  std::string name;
  std::string kind;  // "mic" or "loopback"
  bool is_default = false;
};

std::vector<AudioDevice> list_audio_devices(platform::AudioSystem& system);

// The command's result: [{"name","kind","is_default"}, ...] in that key order.
nlohmann::ordered_json audio_devices_json(const std::vector<AudioDevice>& devices);

}  // namespace virel::audio
