/*
 * Builds the capture services and binds the audio and capture commands to them. The handlers that
 * need sound systems or speech-to-text hold the same shared services object, so a service replaced
 * inside it is seen by them all. Start, stop and watermark commands first assemble a fresh
 * CaptureContext from the calling environment, the state and those services, then pass it to the
 * capture session code. Results come back as JSON values or as failures carrying the error text.
 */
#include "audio/audio_commands.hpp"

#include "audio/audio_test.hpp"
#include "audio/capture_session.hpp"
#include "audio/devices.hpp"
#include "settings/quick_settings.hpp"
#include "shell/app.hpp"
#ifdef VIREL_TEST_HOOKS
#include <cstdlib>

#include "audio/stt_scripted.hpp"
#include "shell/test_control.hpp"
#endif

namespace virel::audio {

// Speech-to-text starts as the unavailable service and the deferred-stop hooks start empty; a
// caller that wants either must set them on the returned object.
std::shared_ptr<CaptureServices> default_capture_services() {
  auto services = std::make_shared<CaptureServices>();
  services->audio.system = platform::make_pulse_audio_system();
  services->audio.fallback = platform::make_portaudio_fallback();
  services->stt = unavailable_stt_service();
  return services;
}

namespace {

CaptureContext capture_context(core::CommandEnv& env, const core::StateRef& state,
                               const std::shared_ptr<CaptureServices>& services) {
  CaptureContext ctx;
  ctx.state = state;
  ctx.emit = app_event_emitter(env.app);
  ctx.app = &env.app;
  ctx.services = services;
  // Looked up with try_get, so the context is still built when no gate has been registered.
  ctx.gate = env.app.state().try_get<core::UpdateGate>();
  ctx.clock = services->audio.clock;
  // Settings are read when the session calls this, not when the context is built. If loading
  // fails, the defaults supply the gain control and language hints, so a start isn't refused for
  // that reason.
  ctx.load_settings = [] {
    auto loaded = settings::load_quick_settings();
    auto s = loaded ? *loaded : settings::default_quick_settings();
    return CaptureSettings{s.agc, s.stt_language_hints};
  };
  // Captures copies of `state` and `services` rather than the context, so the callback doesn't
  // depend on this local object. The two flags are the reverse of those the chime command passes.
  ctx.play_silent_warmup = [state, services](std::optional<std::string> device) {
    return play_test_chime_body(ChimeContext{state, services->audio.system, services->audio.clock}, std::move(device),
                                true, false);
  };
  return ctx;
}

#ifdef VIREL_TEST_HOOKS
// Test builds: VIREL_TEST_STT=scripted puts the scripted speech-to-text consumer in place of the
// program's, and the control socket scripts it ({"op":"stt_script", ...}) and reads what it got
// ({"op":"stt_report"}, {"op":"stt_report_reset"}).
void use_scripted_stt(CaptureServices& capture) {
  const char* mode = std::getenv("VIREL_TEST_STT");
  // The comparison is exact; an unset variable or any other value leaves the service as it was.
  if (!mode || std::string_view(mode) != "scripted") return;
  // The capture services and the three control operations share this one instance, so a script set
  // over the socket governs the same consumer whose report is read back.
  auto scripted = std::make_shared<ScriptedSttService>();
  capture.stt = scripted;
  auto answer = [](bool ok, core::Json value) { return core::Json{{"ok", ok}, {"value", std::move(value)}}; };
  shell::register_test_op("stt_script", [scripted, answer](shell::App&, const shell::Json& req) {
    auto script = stt_script_from_json(req, scripted->script());
    if (!script) return answer(false, script.error());
    // Reached only after the request has parsed, so a bad script leaves the current one in force.
    scripted->set_script(*script);
    return answer(true, nullptr);
  });
  shell::register_test_op("stt_report", [scripted, answer](shell::App&, const shell::Json&) {
    return answer(true, scripted->report_json());
  });
  shell::register_test_op("stt_report_reset", [scripted, answer](shell::App&, const shell::Json&) {
    scripted->reset_report();
    return answer(true, nullptr);
  });
}
#endif

core::CommandResult status_result(const Result<core::CaptureStatus>& r) {
  if (!r) return fail(r.error());
  return capture_status_value(*r);
}

}  // namespace

void wire_audio_commands(core::CommandServices& s, std::shared_ptr<CaptureServices> capture) {
#ifdef VIREL_TEST_HOOKS
  // Changes the object behind the shared pointer, so the handlers below get the scripted service
  // too.
  use_scripted_stt(*capture);
#endif
  s.audio.list_devices = [capture](core::CommandEnv&) -> core::CommandResult {
    return audio_devices_json(list_audio_devices(*capture->audio.system));
  };
  // Answers from the state alone and touches no sound system.
  s.audio.get_status = [](core::CommandEnv&, core::StateRef state) -> core::CommandResult {
    return capture_status_value(state->capture_status());
  };
  s.audio.play_test_chime = [capture](core::CommandEnv&, core::StateRef state, core::OptText device) -> core::CommandResult {
    auto r = play_test_chime_body(ChimeContext{state, capture->audio.system, capture->audio.clock}, std::move(device),
                                  false, true);
    if (!r) return fail(r.error());
    return core::Json(nullptr);
  };
  s.audio.start_audio_level_test = [capture](core::CommandEnv& env, core::StateRef state, std::string kind,
                                             core::OptText device) -> core::CommandResult {
    LevelTestContext ctx{state, capture->audio, app_event_emitter(env.app)};
    auto r = start_audio_level_test(ctx, kind, std::move(device));
    if (!r) return fail(r.error());
    return core::Json(nullptr);
  };
  s.audio.stop_audio_level_test = [](core::CommandEnv&, core::StateRef state) -> core::CommandResult {
    stop_audio_level_test(*state);
    return core::Json(nullptr);
  };
  s.capture.start_capture = [capture](core::CommandEnv& env, core::StateRef state, core::OptText mic, core::OptText loopback,
                                      std::optional<std::uint64_t> cap, std::optional<std::uint64_t> offset) {
    auto ctx = capture_context(env, state, capture);
    return status_result(start_capture(ctx, std::move(mic), std::move(loopback), cap, offset));
  };
  s.capture.stop_capture = [capture](core::CommandEnv& env, core::StateRef state, std::optional<bool> defer) {
    auto ctx = capture_context(env, state, capture);
    // An omitted `defer` means an immediate stop; only an explicit true takes the deferred path.
    return status_result(stop_capture(ctx, defer.value_or(false)));
  };
  s.capture.wait_for_stt_watermark = [capture](core::CommandEnv& env, core::StateRef state) -> core::CommandResult {
    auto ctx = capture_context(env, state, capture);
    return core::Json(wait_for_stt_watermark(ctx));
  };
}

}  // namespace virel::audio
