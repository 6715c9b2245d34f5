/*
 * Hands function objects and service objects to the dispatcher and the shell, so that a command or
 * a neighbour operation ends in the right subsystem. wire_run_options stores
 * wire_available_subsystems as the wiring step, and that step fills the slots, partly through each
 * subsystem's own wire function and partly with the lambdas here. Most of those lambdas do their
 * work when called, taking the app or window label from the call itself. Interface-language
 * changes go through a short-lived LocalizationPort, which sends window and tray work to the main
 * thread and waits for it. Audio commands share one capture-services object, completed here before
 * it is passed on.
 */
#include "app/wiring.hpp"

#include "app/meeting_wiring.hpp"
#include "app/detector_wiring.hpp"
#include "app/coach_wiring.hpp"
#include "app/records_wiring.hpp"
#ifdef VIREL_HAVE_SCREENSHOT
#include "app/screenshot_wiring.hpp"
#endif

#include "app/overlay_wiring.hpp"
#include "app/shortcut_wiring.hpp"
#include "app/tray.hpp"
#include "app/window_helpers.hpp"
#include "overlay/stealth_file.hpp"
#include "app/prewarm.hpp"
#include "app/signin_wiring.hpp"
#include "audio/audio_commands.hpp"
#include "app/update_wiring.hpp"
#include "auth/auth_context.hpp"
#include "auth/backend.hpp"
#include "auth/identity_config.hpp"
#include "auth/session.hpp"
#include "meeting/finishing_meetings.hpp"
#include "meeting/program_services.hpp"
#include "meeting/recovery_registry.hpp"
#include "meeting/recovery_session.hpp"
#include "runtime/async_runtime.hpp"
#include "stt/transport.hpp"
#include "settings/native_localization.hpp"
#include "settings/quick_settings.hpp"
#include "settings/quick_settings_commands.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

namespace {

// The shell side of re-applying the interface language; window work goes to the main thread.
class LocalizationPort final : public settings::NativeLocalizationPort {
 public:
  explicit LocalizationPort(shell::App& app) : app_(app) {}
  std::vector<std::string> window_labels() override { return app_.backend().window_labels(); }
  Status set_window_title(const std::string& label, const std::string& title) override {
    // The job captures the caller's arguments by reference, which relies on on_main not returning
    // until the job has run or been dropped.
    return on_main([&] { return app_.backend().set_title(label, title); });
  }
  // The job's status is ignored: if the job is dropped, `has` keeps its initial false and the
  // caller sees no tray icon.
  bool has_tray_icon() override {
    bool has = false;
    (void)on_main([&]() -> Status {
      has = app_.backend().has_tray(kTrayId);
      return {};
    });
    return has;
  }
  std::optional<TrayMenuFailure> replace_tray_menu(const std::vector<TrayItem>& items) override {
    std::vector<shell::TrayMenuItem> menu;
    for (const auto& item : items) menu.push_back({item.id, item.text, true});
    auto status = on_main([&] { return app_.backend().tray_set_menu(kTrayId, menu); });
    // A job dropped by the main thread is reported under the same `set` stage as a refusal by the
    // backend; only the error text tells them apart.
    if (!status) return TrayMenuFailure{TrayMenuStage::set, status.error()};
    return std::nullopt;
  }
  bool recording() override {
    auto state = try_app_state(app_);
    // The null test comes first, so a missing AppState reads as not recording instead of being
    // dereferenced.
    return state && state->with([](core::AppStateFields& f) { return f.running; });
  }
  std::optional<bool> window_theme_is_dark(const std::string& label) override {
    std::optional<bool> dark;
    (void)on_main([&]() -> Status {
      // The result stays empty when the window state can't be read or the job is dropped, which
      // keeps "unknown" distinct from a light theme (false).
      if (auto st = app_.backend().window_state(label)) dark = st->dark_theme;
      return {};
    });
    return dark;
  }
  void update_tray_state(bool dark, bool recording) override {
    (void)on_main([&]() -> Status {
      // The `app::` qualifier is needed: inside this class the plain name finds the two-argument
      // member, which hides the free function.
      app::update_tray_state(app_, dark, recording);
      return {};
    });
  }

 private:
  Status on_main(const std::function<Status()>& op) {
    // The outcome is checked before the status, because a job that was dropped has no status of
    // its own to report.
    auto r = shell::run_on_main_blocking(app_, op);
    if (r.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
    return r.status;
  }
  shell::App& app_;
};

// Json::parse throws on malformed text. Catching it here turns a bad answer into an ordinary
// command failure, so the handlers that use this helper have one error path.
core::CommandResult parsed(Result<std::string> text) {
  if (!text) return fail(text.error());
  try {
    return core::Json::parse(*text);
  } catch (const std::exception& e) {
    return fail(std::string("settings answer: ") + e.what());
  }
}

}  // namespace

void wire_available_subsystems(core::CommandServices& s, Neighbours& n) {
  // Self-update: check_for_updates_now and the start-up check.
  wire_updates(s, n);
  // Recovery journals: the exit and install claims wait for them; journals belong to the
  // signed-in user.
  n.recovery_journals_idle = [] { return meeting::recovery_registry().journals_idle(); };
  // The owner is worked out each time the registry asks, not once at wiring, so a later change of
  // the signed-in user is picked up without wiring again.
  meeting::recovery_registry().set_session_owner_source(
      [] { return meeting::session_owner_id(auth::auth_context()); });
  // Meeting lifecycle.
  wire_meeting_lifecycle(s, n);
  // Coach questions.
  wire_coach(s);
#ifdef VIREL_HAVE_SCREENSHOT
  wire_screenshot(s);
#endif
  // Meeting records: the meetings proxy and the hand-off before a start.
  wire_records(s, n);
  // Backend access and sign-in.
  s.auth.auth_session = [](core::CommandEnv& env) { return parsed(auth::auth_session_json(env.window_label)); };
  s.auth.test_backend = [](core::CommandEnv&) -> core::CommandResult { return auth::test_backend(); };
  s.auth.get_diagnostics = [](core::CommandEnv&) -> core::CommandResult { return auth::get_diagnostics(); };
  wire_signin(s, n);
  // Runs on the shared runtime's blocking pool, so the caller is not held up by it; the result is
  // dropped, and a failed prewarm is not reported from here.
  n.prewarm_backend = [](shell::App&) {
    runtime::shared_runtime().spawn_blocking([] { (void)prewarm_backend(); });
  };
  n.prewarm_auth = [](shell::App&) {
    runtime::shared_runtime().spawn_blocking(
        [] { (void)prewarm_auth(auth::builtin_identity_config().oidc_base()); });
  };
  // Exit: journal records still pending and the token write get their last try, bounded; a
  // refresh still out is cancelled rather than waited for.
  n.flush_at_exit = [](std::chrono::steady_clock::time_point deadline) {
    // Journals are flushed before the session state, and the status returned is that of the
    // session flush alone.
    meeting::recovery_registry().flush_pending();
    return auth::flush_session_state(auth::auth_context(), deadline);
  };
  // Audio devices and the capture session; live transcription through the relay.
  auto capture_services = audio::default_capture_services();
  // Replaces the default speech-to-text service. This has to come before wire_audio_commands,
  // because test builds may swap in the scripted service there, and a later assignment would undo
  // that.
  capture_services->stt = stt::relay_stt_service();
  // A deferred stop hands the meeting to its finish task, but only once the meeting's journal holds
  // a durable finish intent: otherwise a crash in between could lose the end of the transcript.
  capture_services->deferred.validate_finish_intent = [](const std::string& meeting_id) -> Status {
    auto journal = meeting::recovery_registry().open_session(meeting_id);
    if (!journal) return fail("durable meeting journal unavailable");
    // Held until the lambda returns, so the three journal conditions below are read as one
    // consistent state.
    std::lock_guard guard((*journal)->mutex);
    const auto& j = (*journal)->journal;
    // Any one condition refuses the stop. With finish_requested already true, a single entry left
    // in pending_records is still enough to refuse.
    if (j.needs_reopen || !j.pending_records.empty() || !j.meeting_state.finish_requested)
      return fail("durable finish intent is unavailable");
    return {};
  };
  capture_services->deferred.spawn_finish_task = [](shell::App* app, std::vector<std::shared_future<Status>> acks,
                                                    bool persistence_failed, std::uint64_t generation,
                                                    const std::string& meeting_id) {
    // Without an app no task can be started, so the meeting is not marked as finishing either.
    if (!app) return;
    // The mark is set before the task is spawned; in the other order the task could already be
    // running for a meeting not yet marked.
    meeting::set_meeting_finishing(meeting_id, true);
    meeting::spawn_meeting_finish_task(
        *app, meeting::FinishTaskInput{meeting_id, std::move(acks), generation, persistence_failed});
  };
  audio::wire_audio_commands(s, capture_services);
  // Overlay: the persisted stealth mode.
  n.load_stealth_enabled = [](shell::App& app) {
    return overlay::load_stealth_mode(app.backend().capture_exclusion_supported() ? overlay::CaptureExclusion::available
                                                                                   : overlay::CaptureExclusion::unavailable);
  };
  wire_overlay(s, n);
  // Meeting detector and prompt.
  wire_meeting_detector(s, n);
  // Global shortcuts, the assistant surfaces toggle and the window-surface jobs.
  wire_shortcuts(s, n);
  // Quick settings and localisation.
  n.localize_for_ui = [](std::string_view source) { return settings::localize_for_ui(source); };
  n.meeting_start_suggestions = [] {
    auto loaded = settings::load_quick_settings();
    // Settings that can't be loaded count as suggestions switched on.
    return loaded ? loaded->meeting_start_suggestions : true;
  };
  n.load_settings_and_localize = [](shell::App& app) {
    // The port lives on the stack for this one call, so apply_native_localization must not keep a
    // reference to it.
    LocalizationPort port(app);
    settings::apply_native_localization(port);
  };
  s.settings.get_quick_settings = [](core::CommandEnv&) { return parsed(settings::get_quick_settings()); };
  s.settings.patch_quick_settings = [](core::CommandEnv& env, core::Json patch) {
    shell::App& app = env.app;
    // The effects let the settings code trigger shell and detector work without depending on
    // either. They hold the app by reference, not `env`.
    settings::QuickSettingsPatchEffects effects;
    effects.apply_native_localization = [&app] {
      LocalizationPort port(app);
      settings::apply_native_localization(port);
    };
    effects.meeting_start_suggestions_changed = [&app](bool on) { meeting_suggestions_changed(app, on); };
    return parsed(settings::patch_quick_settings(patch, effects));
  };
  s.settings.save_quick_settings = [](core::CommandEnv&, core::Json value) -> core::CommandResult {
    auto decoded = settings::decode_quick_settings(value);
    // A value that doesn't decode is answered as an argument error, and nothing is saved.
    if (!decoded) return fail("invalid args `settings` for command `save_quick_settings`: " + decoded.error());
    if (auto saved = settings::save_quick_settings(std::move(*decoded)); !saved) return fail(saved.error());
    return core::Json(nullptr);
  };
}

void wire_run_options(RunOptions& options) {
  options.wire = wire_available_subsystems;
  // Resolved when the option is called, not while the options are being filled in.
  options.backend_url = [] { return auth::resolve_backend_url(); };
  options.app_secret = [] { return auth::resolve_app_secret(); };
  options.oauth = signin_oauth_hooks();
}

}  // namespace virel::app
