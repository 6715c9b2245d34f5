// stealth.json: path, strict reading, compact writing and the start-up load.
#include "overlay/stealth_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::overlay {
namespace {
constexpr std::string_view kTarget = kStealthLogTarget;
}  // namespace

Result<std::filesystem::path> stealth_state_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail("app_config_dir: " + dir.error());
  if (auto made = platform::ensure_private_folder(*dir); !made) return fail("mkdir app_config_dir: " + made.error());
  return *dir / "stealth.json";
}

Result<StealthState> read_stealth_state(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const json::Json& value = *parsed;
  if (value.is_object()) {
    auto it = value.find("enabled");
    if (it == value.end()) return fail("missing field `enabled`");
    if (!it->is_boolean()) return fail("invalid type for `enabled`, expected a boolean");
    return StealthState{it->get<bool>()};
  }
  if (value.is_array()) {
    if (value.size() != 1) return fail("invalid length " + std::to_string(value.size()) + ", expected 1 element");
    if (!value[0].is_boolean()) return fail("invalid type for `enabled`, expected a boolean");
    return StealthState{value[0].get<bool>()};
  }
  return fail("invalid type, expected struct StealthState");
}

std::string serialize_stealth_state(const StealthState& state) {
  return state.enabled ? "{\"enabled\":true}" : "{\"enabled\":false}";
}

namespace {
bool first_run_mode(CaptureExclusion exclusion) {
  const bool on = exclusion == CaptureExclusion::available;
  log::info(kTarget, "{}", on ? kFirstRunStealthOn : kFirstRunStealthOff);
  return on;
}
}  // namespace

bool load_stealth_mode(CaptureExclusion exclusion) {
  auto path = stealth_state_path();
  if (!path) {
    log::emit_with(log::Level::warn, kTarget, {log::field("error", path.error())},
                   "stealth: load failed (config_dir) — fallback ON");
    return true;
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    return first_run_mode(exclusion);
  }
  auto read = platform::read_whole_file(*path);
  if (read && read->missing) {
    return first_run_mode(exclusion);
  }
  Result<StealthState> state = read ? read_stealth_state(read->bytes) : Result<StealthState>(fail(read.error()));
  if (!state) {
    log::emit_with(log::Level::warn, kTarget, {log::field("path", path->string())},
                   "stealth: file unreadable/corrupt — fallback ON");
    return true;
  }
  log::emit_with(log::Level::info, kTarget, {log::field("enabled", state->enabled)}, "stealth: loaded persisted state");
  return state->enabled;
}

void save_stealth_state(bool enabled) {
  auto path = stealth_state_path();
  if (!path) {
    log::emit_with(log::Level::warn, kTarget, {log::field("error", path.error())}, "stealth: save failed (config_dir)");
    return;
  }
  std::string bytes = serialize_stealth_state(StealthState{enabled});
  // Replaced through a temporary file, so a crash mid-write never leaves a torn file behind.
  if (auto written = platform::write_file_atomically(*path, bytes); !written)
    log::emit_with(log::Level::warn, kTarget,
                   {log::field("error", written.error()), log::field("path", path->string())}, "stealth: write failed");
}

}  // namespace virel::overlay
