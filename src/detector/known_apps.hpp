// The applications the meeting detector knows: meeting applications (ids 0-18), messengers and
// team chats (19-35) and browsers (36-51), each row a lower-case executable name and its id, in
// ascending id order; and the host processes whose audio belongs to the application that started
// them (embedded browsers, Electron).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace virel::detector {

using AppId = std::uint8_t;

struct KnownApp {
  std::string_view name;
  AppId id;
};

inline constexpr AppId kLastMeetingAppId = 18;  // above it, a capture alone is not a meeting

extern const std::array<KnownApp, 63> kKnownMeetingApps;
extern const std::array<std::string_view, 5> kBrowserHostProcesses;

// The id of the first row whose name equals `lowered` byte for byte; a name that matches no row
// is tried once more with ".exe" appended (executables on Linux have no extension).
std::optional<AppId> match_known_app(std::string_view lowered);
// Whether `name` is one of the host processes, ignoring ASCII case (also with ".exe" appended).
bool is_browser_host(std::string_view name);

}  // namespace virel::detector
