/*
 * Drives an update from the manifest check to the restart request and reports each stage on the
 * way. A pass downloads the package before it asks for the install claim, so the claim is not held
 * during the transfer. When the claim is refused, the pass drops the package and the outer loop
 * polls until the program is idle, then starts over with a new updater and a new check.
 */
#include "updater/update_check.hpp"

namespace virel::updater {

nlohmann::ordered_json UpdateStatus::to_json() const {
  nlohmann::ordered_json j;
  j["stage"] = stage;
  j["current"] = current;
  j["latest"] = latest ? nlohmann::ordered_json(*latest) : nlohmann::ordered_json(nullptr);
  j["bytes_downloaded"] = bytes_downloaded ? nlohmann::ordered_json(*bytes_downloaded) : nlohmann::ordered_json(nullptr);
  j["total_bytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr);
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  j["elapsed_ms"] = elapsed_ms;
  return j;
}

UpdateStatus build_update_status(const std::string& stage, const std::string& current, runtime::SteadyTime pass_start,
                                 runtime::Clock& clock) {
  UpdateStatus s;
  s.stage = stage;
  s.current = current;
  auto elapsed = clock.now_steady() - pass_start;
  // A negative difference would become a huge number in the unsigned field, so it counts as 0.
  if (elapsed.count() < 0) elapsed = {};
  s.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return s;
}

// With blocks of 100,000 bytes the first is due, the second and third are not (100,000 and 200,000
// since the report), and the fourth is, at 300,000.
bool DownloadThrottle::add(std::uint64_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  const bool due = received_ - reported_ > 262143 || reported_ == 0 || (total && received_ >= *total);
  if (due) reported_ = received_;
  return due;
}

namespace {

// Only `wait` leads to another pass; `ended` covers both up to date and failed, and `restarted`
// means the restart step was reached.
enum class PassOutcome { ended, wait, restarted };

PassOutcome check_pass(const UpdateCheckDeps& deps) {
  auto& clock = *deps.clock;
  const auto start = clock.now_steady();
  std::optional<std::string> latest;
  // `latest` is captured by reference, so every event after the manifest was read carries the
  // offered version, errors included.
  auto emit = [&](const std::string& stage, auto&& fill) {
    UpdateStatus s = build_update_status(stage, deps.current, start, clock);
    s.latest = latest;
    fill(s);
    if (deps.emit) deps.emit(s.to_json());
  };
  auto plain = [](UpdateStatus&) {};
  auto error = [&](const std::string& text) {
    emit("error", [&](UpdateStatus& s) { s.error = text; });
    return PassOutcome::ended;
  };

  emit("checking", plain);
  auto updater = deps.build_updater ? deps.build_updater() : Result<std::unique_ptr<UpdaterApi>>(fail("no updater"));
  if (!updater) return error("сервис обновлений недоступен: " + updater.error());
  auto checked = (*updater)->check();
  if (!checked) return error("проверка не удалась: " + checked.error().chain());
  if (!checked->has_value()) {
    emit("up_to_date", plain);
    return PassOutcome::ended;
  }
  const OfferedUpdate update = **checked;
  latest = update.version;
  emit("available", plain);

  DownloadThrottle throttle;
  auto package = (*updater)->download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
    if (!throttle.add(length, total)) return;
    emit("downloading", [&](UpdateStatus& s) {
      s.bytes_downloaded = throttle.received();
      s.total_bytes = total;
    });
  });
  if (!package) return error("загрузка не удалась: " + package.error());

  auto claim = deps.claim_install ? deps.claim_install() : std::nullopt;
  if (!claim) {
    package->clear();
    package->shrink_to_fit();
    emit("available", plain);
    return PassOutcome::wait;
  }
  emit("installing", plain);
  if (auto installed = (*updater)->install(update, *package); !installed) {
    // Gives the claim back before the error is reported, so a failed install does not go on
    // blocking what the gate guards.
    claim->release();
    return error("установка не удалась: " + installed.error());
  }
  emit("installed", plain);
  package->clear();
  package->shrink_to_fit();
  clock.sleep_for(kRestartDelay);
  // The claim moves on with the restart request and is not released here, so nothing can start
  // between the install and the restart.
  if (deps.restart) deps.restart(std::move(*claim));
  return PassOutcome::restarted;
}

}  // namespace

void run_update_check(const UpdateCheckDeps& deps) {
  // Held over all passes and the polling between them, so a second run is refused even while this
  // one only waits.
  auto check = deps.gate.begin_update_check();
  if (!check) return;
  for (;;) {
    if (check_pass(deps) != PassOutcome::wait) break;
    // No lock is held across these sleeps.
    do {
      deps.clock->sleep_for(kIdlePollInterval);
    } while (!(deps.idle && deps.idle()));
  }
  check->release();
}

}  // namespace virel::updater
