/*
 * Asks the audio system for its capture and render endpoints, flattens them into one list and logs
 * a summary, with a separate step turning such a list into JSON. Failures shorten the list instead
 * of reaching the caller.
 */
#include "audio/devices.hpp"

#include "audio/vad.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

std::vector<AudioDevice> list_audio_devices(platform::AudioSystem& system) {
  std::vector<AudioDevice> out;
  std::size_t mic_count = 0, lb_count = 0;
  // Without a connection the list stays empty, and the log line below still records zero counts.
  if (auto connection = system.connect()) {
    for (auto direction : {platform::AudioDirection::capture, platform::AudioDirection::render}) {
      auto list = (*connection)->endpoints(direction);
      // One direction failing to list does not hide the other.
      if (!list) continue;
      // A default is marked only when one exists and its name was read.
      std::optional<std::string> default_name;
      if (list->default_endpoint && !list->default_endpoint->name.empty()) default_name = list->default_endpoint->name;
      const bool mic = direction == platform::AudioDirection::capture;
      for (const auto& e : list->endpoints) {
        if (e.name.empty()) continue;
        // The default is recognised by comparing names, within its own direction only.
        out.push_back({e.name, mic ? "mic" : "loopback", default_name && e.name == *default_name});
        // The conditional yields the counter itself, so the increment lands on the one chosen.
        ++(mic ? mic_count : lb_count);
      }
    }
  }
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& d : out) names.push_back(d.name);
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("mic_count", mic_count), log::field("lb_count", lb_count),
                  log::field("names", names.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))},
                 "list_devices: WASAPI enum");
  return out;
}

nlohmann::ordered_json audio_devices_json(const std::vector<AudioDevice>& devices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json j;
    j["name"] = d.name;
    j["kind"] = d.kind;
    j["is_default"] = d.is_default;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace virel::audio
