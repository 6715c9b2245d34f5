// The route table of the program's commands. Each entry decodes its states and arguments in the
// documented order, applies its window rule, then runs its body: the shell's own bodies here and
// in shell_commands.cpp, the other subsystems' bodies through CommandServices.
#include "app/dispatcher.hpp"

#include <functional>
#include <map>

#include "core/arg_decoder.hpp"
#include "core/command_services.hpp"
#include "core/session_id.hpp"
#include "app/shell_commands.hpp"
#include "runtime/log.hpp"
#include "settings/global_shortcuts.hpp"
#include "settings/shortcut_runtime.hpp"

namespace virel::app {

namespace {

// What one command body works with during one call. app, cmd, label and services are references to
// objects that run_route or its caller holds, so a Ctx is good only until the body returns. A body
// must not store it or hand it to work that outlives the call; coach_stream, for example, builds
// its channel from c.app and c.label instead of keeping c.
struct Ctx {
  shell::App& app;
  const std::string& cmd;
  const std::string& label;
  core::ArgDecoder args;
  core::CommandServices& services;
  core::CommandEnv env;
};

using Body = std::function<core::CommandResult(Ctx&)>;
// arm tells invoke_handler where the body runs, and the body itself is written the same way for
// both arms. Bodies capture at most a bool and read app and services from the Ctx, so the table
// can be built before any service is registered.
struct Route {
  Arm arm;
  Body body;
};

// Unwraps a Result into a new local, or leaves the enclosing body with the same error. It expands
// to several statements that declare names, so it needs its own line in a block and cannot be the
// sole statement of an unbraced if. As the first failure returns, the order of TRY lines in a body
// decides which error the page sees when several inputs are bad.
#define TRY(var, expr)                              \
  auto var##_result = (expr);                       \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = std::move(*var##_result)

// param is used just for the error text. Sign-in commands pass "appState" and the others "state",
// so the text for a missing state differs by command and the name belongs to the command's visible
// behaviour.
Result<core::StateRef> app_state(Ctx& c, const char* param) {
  auto state = c.app.state().try_get<core::AppState>();
  if (!state) return fail(core::state_not_managed(param, c.cmd));
  return state;
}

// Returns a copy of the id, so the caller holds its own string after the state handle is released.
Result<std::string> session_id(Ctx& c, const char* param) {
  auto id = c.app.state().try_get<core::ClientSessionId>();
  if (!id) return fail(core::state_not_managed(param, c.cmd));
  return id->value;
}

// The calling window as a window with its one page.
Status caller_window(Ctx& c) {
  // The check runs when the body runs, not when the page made the call. For a task command the
  // window may have closed in between, and the answer is then kNotWebviewWindow.
  if (!c.app.has_window(c.label)) return fail(kNotWebviewWindow);
  return {};
}

// Admits exactly one label, compared as a whole, and returns the given refusal text unchanged. A
// command open to two windows, such as set_shortcut_context, has to test the label itself.
Status require(Ctx& c, const char* allowed, const char* refusal) {
  if (c.label != allowed) return fail(refusal);
  return {};
}

// The program starts only with every body wired (run.cpp's check_wiring), so an empty slot is a
// defect of the program, never a state a page should see as an answer: it is logged and refused.
template <class S, class... A>
core::CommandResult run(Ctx& c, const S& slot, A&&... args) {
  if (!slot) {
    log::Field field{"command", c.cmd};
    log::write(log::Level::error, "virel_assistant_lib::commands", "command has no body",
               std::span<const log::Field>(&field, 1));
    return fail("internal error: command " + c.cmd + " has no body");
  }
  // The slot gets the call's env first and then the arguments by position. Many commands pass
  // several texts in a row, such as fileName, mime and dataBase64, so two swapped arguments can
  // still compile; keep each call in the order its slot declares.
  return slot(c.env, std::forward<A>(args)...);
}

// Turns the raw list into attachments and stops at the first bad item, so the result is the whole
// list or an error. With [{"name":"a.txt","dataBase64":"QQ=="}] the first two fields are read and
// the call fails with "missing field `mediaType`". An empty list gives an empty vector, and
// unknown keys are ignored.
Result<std::vector<core::AttachmentFile>> decode_files(Ctx& c, const nlohmann::ordered_json& list) {
  std::vector<core::AttachmentFile> files;
  for (const auto& item : list) {
    if (!item.is_object()) return fail("invalid args `files` for command `" + c.cmd + "`: " + core::ArgDecoder::mismatch(item, "struct core::AttachmentFile"));
    core::AttachmentFile f;
    // Each pair joins a JSON key to the member of f it fills. The order of the pairs fixes which
    // field is reported when several are missing: an empty object is refused for `name`. A key
    // that is present but null is a type mismatch, not a missing field.
    for (auto [key, out] : {std::pair{"name", &f.name}, std::pair{"dataBase64", &f.data_base64}, std::pair{"mediaType", &f.media_type}}) {
      auto it = item.find(key);
      if (it == item.end()) return fail("invalid args `files` for command `" + c.cmd + "`: missing field `" + key + "`");
      if (!it->is_string()) return fail("invalid args `files` for command `" + c.cmd + "`: " + core::ArgDecoder::mismatch(*it, "a string"));
      *out = it->get<std::string>();
    }
    files.push_back(std::move(f));
  }
  return files;
}

// A mute cell change: log, then set under the AppState lock.
core::CommandResult set_muted(Ctx& c, bool loopback) {
  // The state comes before the argument, so a missing AppState is reported even when `muted` is
  // bad as well. Nothing is logged or changed until both have been decoded.
  TRY(state, app_state(c, "state"));
  TRY(muted, c.args.boolean("muted"));
  log::Field field{"muted", muted ? "true" : "false"};
  log::write(log::Level::info, "virel_assistant_lib::commands",
             loopback ? "set_loopback_muted invoked" : "set_mic_muted invoked", std::span<const log::Field>(&field, 1));
  // The cell is picked and set inside with(), so both the read of the pointer and the change
  // happen under the lock. The page gets null as its answer.
  state->with([&](core::AppStateFields& f) { (loopback ? f.loopback_mute : f.mic_mute)->set(muted); });
  return core::Json(nullptr);
}

// Built once, on the first call; C++ makes the initialisation of a function's static thread-safe.
// Nothing changes the map afterwards, so a reference to a Route stays valid and invoke_handler can
// give one to a spawned task. Entries are set with operator[], so a name written twice would
// silently keep the later body: new names must be unique.
const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table = [] {
    std::map<std::string, Route, std::less<>> t;
    const Arm I = Arm::inline_call, T = Arm::task;

    // ---- Application shell ----
    t["check_for_updates_now"] = {T, [](Ctx& c) { return run(c, c.services.update.check_for_updates_now); }};
    t["get_app_version"] = {I, [](Ctx& c) { return get_app_version(c.app); }};
    t["show_home_window"] = {I, [](Ctx& c) { return show_home_window(c.app); }};
    t["toggle_home_window"] = {I, [](Ctx& c) { return toggle_home_window(c.app, c.label); }};
    t["close_overlay_window"] = {I, [](Ctx& c) { return close_overlay_window(c.app); }};
    // The return type is spelled out because the lambda returns both fail(...) and a command
    // result; without it, deduction would need every return to have the same type. The window must
    // exist before its label is compared, so a vanished caller gets kNotWebviewWindow rather than
    // the overlay refusal.
    t["complete_tray_exit"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return complete_tray_exit(c.app);
    }};
    t["report_startup_phase"] = {I, [](Ctx& c) -> core::CommandResult {
      // The clock is looked up before `phase` is decoded, so without that state the page hears of
      // the missing state whatever argument it sent.
      auto clock = c.app.state().try_get<core::StartupPhaseState>();
      if (!clock) return fail(core::state_not_managed("clock", c.cmd));
      TRY(phase, c.args.text("phase"));
      // A wrong window and an unknown phase share one text, so the page cannot tell which test
      // failed. The phase has been decoded by now, so a missing or mistyped `phase` gets its own
      // argument error even from another window.
      if (c.label != "home" || !startup_phase_allowed(phase)) return fail("startup phase is not allowed");
      return report_startup_phase(*clock, phase);
    }};
    t["home_close"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      if (auto r = require(c, "home", kHomeOnly); !r) return fail(r.error());
      return home_close(c.app, c.label);
    }};
    t["home_toggle_maximize"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      return home_toggle_maximize(c.app, c.label);
    }};
    // The argument is decoded before the home rule. A call from the overlay with a bad `resizable`
    // is therefore answered with the argument error, and with a good one it gets "home window
    // only".
    t["home_set_resizable"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      TRY(resizable, c.args.boolean("resizable"));
      if (auto r = require(c, "home", kHomeOnly); !r) return fail(r.error());
      return home_set_resizable(c.app, c.label, resizable);
    }};

    // ---- Backend access and sign-in ----
    t["test_backend"] = {T, [](Ctx& c) { return run(c, c.services.auth.test_backend); }};
    // Here the missing-state error names the parameter "state"; the coach and meeting commands
    // that read the same id name it "sessionId".
    t["get_session_id"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(id, session_id(c, "state"));
      return core::Json(id);
    }};
    t["get_diagnostics"] = {T, [](Ctx& c) { return run(c, c.services.auth.get_diagnostics); }};
    // kHomeStrict begins with "unauthorized: " and kHomeOnly does not, though both admit just the
    // home window. The text reaches the page as it stands, so keep the constant a command already
    // uses.
    t["auth_session"] = {T, [](Ctx& c) -> core::CommandResult {
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.auth.auth_session);
    }};
    // Two names share one body. The flag is computed now and captured by value, since name changes
    // with the loop; it is compared as a std::string because comparing two char pointers would
    // compare addresses. The ?: in the body picks between the two slots, which therefore need
    // matching signatures. The paired loops further down work the same way.
    for (const char* name : {"keycloak_login", "keycloak_reauthenticate"}) {
      t[name] = {T, [login = std::string(name) == "keycloak_login"](Ctx& c) -> core::CommandResult {
        TRY(state, app_state(c, "appState"));
        TRY(locale, c.args.opt_text("uiLocale"));
        if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
        return run(c, login ? c.services.auth.keycloak_login : c.services.auth.keycloak_reauthenticate, state, locale);
      }};
    }
    t["keycloak_logout"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "appState"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.auth.keycloak_logout, state);
    }};
    // All four arguments are decoded before the window rule, so a malformed call from another
    // window is answered with the argument error. The slot is reached only when both the arguments
    // and the label pass.
    t["hv_api_request"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(method, c.args.text("method"));
      TRY(path, c.args.text("path"));
      TRY(body, c.args.opt_value("body"));
      TRY(key, c.args.opt_text("idempotencyKey"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.auth.hv_api_request, method, path, body, key);
    }};
    t["hv_upload_avatar"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(file_name, c.args.text("fileName"));
      TRY(mime, c.args.text("mime"));
      TRY(data, c.args.text("dataBase64"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.auth.hv_upload_avatar, file_name, mime, data);
    }};
    t["hv_delete_avatar"] = {T, [](Ctx& c) -> core::CommandResult {
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.auth.hv_delete_avatar);
    }};
    t["hv_localization_request"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(locale, c.args.text("locale"));
      return run(c, c.services.auth.hv_localization_request, locale);
    }};

    // ---- Audio capture and audio tests ----
    t["list_devices"] = {T, [](Ctx& c) { return run(c, c.services.audio.list_devices); }};
    t["get_status"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      return run(c, c.services.audio.get_status, state);
    }};
    t["play_test_chime"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(device, c.args.opt_text("device"));
      return run(c, c.services.audio.play_test_chime, state, device);
    }};
    t["start_audio_level_test"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(kind, c.args.text("kind"));
      TRY(device, c.args.opt_text("device"));
      return run(c, c.services.audio.start_audio_level_test, state, kind, device);
    }};
    t["stop_audio_level_test"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      return run(c, c.services.audio.stop_audio_level_test, state);
    }};

    // ---- Capture session ----
    t["start_capture"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      // The four optional values go to the slot as decoded and no default is filled in here.
      // Choosing a device or a limit when one is absent is up to the capture body.
      TRY(mic, c.args.opt_text("micName"));
      TRY(loopback, c.args.opt_text("loopbackName"));
      TRY(cap, c.args.opt_u64("capSeconds"));
      TRY(offset, c.args.opt_u64("recordingOffsetMs"));
      return run(c, c.services.capture.start_capture, state, mic, loopback, cap, offset);
    }};
    t["stop_capture"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(defer, c.args.opt_boolean("deferPersistence"));
      return run(c, c.services.capture.stop_capture, state, defer);
    }};
    t["wait_for_stt_watermark"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      return run(c, c.services.capture.wait_for_stt_watermark, state);
    }};
    // Both mute commands share set_muted and differ only in the flag: false sets the microphone's
    // cell, true the loopback cell. They go straight to AppState and use no service slot.
    t["set_mic_muted"] = {I, [](Ctx& c) { return set_muted(c, false); }};
    t["set_loopback_muted"] = {I, [](Ctx& c) { return set_muted(c, true); }};

    // ---- Meeting lifecycle ----
    t["checkpoint_meeting"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(duration, c.args.u32("durationSec"));
      TRY(finish, c.args.boolean("finishRequested"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.meeting.checkpoint_meeting, state, duration, finish);
    }};
    t["clear_current_meeting"] = {T, [](Ctx& c) -> core::CommandResult {
      // As this is a task command, the window test is made on the runtime, after the call was
      // queued. It precedes the state and argument checks, so a closed caller is reported first.
      if (auto w = caller_window(c); !w) return fail(w.error());
      TRY(state, app_state(c, "state"));
      TRY(duration, c.args.u32("durationSec"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.meeting.clear_current_meeting, state, duration);
    }};
    t["finish_current_meeting"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(duration, c.args.opt_u32("durationSec"));
      TRY(open_detail, c.args.opt_boolean("openDetail"));
      return run(c, c.services.meeting.finish_current_meeting, state, duration, open_detail);
    }};
    t["open_overlay"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(meeting_id, c.args.opt_text("meetingId"));
      TRY(pending, c.args.opt_boolean("pendingStart"));
      TRY(resume, c.args.opt_value("resume"));
      // The state is decoded after the page's arguments here and in bind_pending_meeting, whereas
      // most meeting commands take it first. With both a bad meetingId and no AppState, the answer
      // is about meetingId.
      TRY(state, app_state(c, "state"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.meeting.open_overlay, meeting_id, pending, resume, state);
    }};
    t["bind_pending_meeting"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(generation, c.args.u64("startGeneration"));
      TRY(meeting_id, c.args.text("meetingId"));
      TRY(state, app_state(c, "state"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.meeting.bind_pending_meeting, generation, meeting_id, state);
    }};
    t["return_to_active_meeting"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      // This refusal is the Russian text of kHomeUserText, unlike the English refusals of the
      // other commands, so a page that matches refusals by their wording must treat this command
      // separately.
      if (auto r = require(c, "home", kHomeUserText); !r) return fail(r.error());
      return run(c, c.services.meeting.return_to_active_meeting, state);
    }};
    t["home_minimize"] = {T, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      if (auto r = require(c, "home", kHomeOnly); !r) return fail(r.error());
      return run(c, c.services.meeting.home_minimize);
    }};
    t["abort_pending_meeting"] = {I, [](Ctx& c) -> core::CommandResult {
      TRY(generation, c.args.u64("startGeneration"));
      TRY(state, app_state(c, "state"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.meeting.abort_pending_meeting, generation, state);
    }};
    t["take_pending_autostart"] = {I, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      auto taken = state->take_pending_autostart();
      // Nothing pending is a normal answer, null, and not an error.
      if (!taken) return core::Json(nullptr);
      // The object has the same three keys each time. If no cap is stored, capSeconds becomes
      // 10800, which is three hours; an absent meeting id is sent as an explicit null. An entry
      // with 0 elapsed seconds, no cap and no id gives
      // {"elapsedSec":0,"capSeconds":10800,"meetingId":null}. nlohmann reads the nested braces as
      // an object because each inner pair starts with a string.
      return core::Json{{"elapsedSec", taken->elapsed_sec},
                  {"capSeconds", taken->cap_seconds.value_or(10'800)},
                  {"meetingId", taken->meeting_id ? core::Json(*taken->meeting_id) : core::Json(nullptr)}};
    }};
    t["meeting_active"] = {I, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      return core::Json(state->with([](core::AppStateFields& f) { return f.current_meeting_id.has_value(); }));
    }};
    t["current_meeting_id"] = {I, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      // The lambda returns the optional by value, so the id is copied under the lock and the JSON
      // is built after the lock is released. Returning a reference would let the id change while
      // it is being read.
      auto id = state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
      return id ? core::Json(*id) : core::Json(nullptr);
    }};

    // ---- Coach, knowledge base and meeting records ----
    t["coach_stream"] = {T, [](Ctx& c) -> core::CommandResult {
      core::CoachStreamArgs a;
      TRY(button, c.args.text("button"));
      TRY(transcript, c.args.text("transcript"));
      TRY(user_mode, c.args.text("userMode"));
      TRY(freeform, c.args.opt_text("freeformText"));
      TRY(hints, c.args.opt_text_list("sttLanguageHints"));
      TRY(history, c.args.opt_list("chatHistory"));
      TRY(smart, c.args.opt_boolean("smart"));
      TRY(image, c.args.opt_text("imageB64"));
      TRY(profile, c.args.opt_text("profileId"));
      TRY(diagnostic, c.args.opt_text("diagnosticSessionId"));
      TRY(request_id, c.args.text("clientRequestId"));
      TRY(k_event, c.args.opt_text("latestKEventId"));
      TRY(sequence, c.args.opt_u64("contextSequence"));
      TRY(contract, c.args.opt_text("contextContract"));
      TRY(complete, c.args.opt_boolean("contextComplete"));
      TRY(channel, c.args.channel("onEvent"));
      // AppState and the session id come after the page's fifteen arguments and its channel, so an
      // argument error wins over a missing state. meetings_api_request does it the other way round
      // and takes both states first.
      TRY(state, app_state(c, "state"));
      TRY(session, session_id(c, "sessionId"));
      // The values are matched to the fields by position, and many neighbours have the same type,
      // so a new field must go in the same place here and in the struct. The channel is bound to
      // the calling window's label, which ties its events to the page that asked.
      a = core::CoachStreamArgs{button, transcript, user_mode, freeform, hints, history, smart, image, profile,
                          diagnostic, request_id, k_event, sequence, contract, complete,
                          shell::Channel(&c.app, c.label, channel)};
      return run(c, c.services.coach.coach_stream, state, session, std::move(a));
    }};
    // Works on AppState directly and needs no service slot. clientRequestId is optional here but
    // required by coach_stream. Once the inputs are decoded the answer is null, so the page does
    // not learn from it whether a stream was running.
    t["cancel_coach_stream"] = {I, [](Ctx& c) -> core::CommandResult {
      TRY(request_id, c.args.opt_text("clientRequestId"));
      TRY(state, app_state(c, "state"));
      state->cancel_coach_request(request_id);
      return core::Json(nullptr);
    }};
    t["capture_screen_base64"] = {T, [](Ctx& c) { return run(c, c.services.coach.capture_screen_base64); }};
    for (const char* name : {"kb_list", "kb_usage"}) {
      t[name] = {T, [list = std::string(name) == "kb_list"](Ctx& c) -> core::CommandResult {
        TRY(profile, c.args.text("profileId"));
        return run(c, list ? c.services.coach.kb_list : c.services.coach.kb_usage, profile);
      }};
    }
    t["kb_upload"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(name, c.args.text("name"));
      TRY(data, c.args.text("dataBase64"));
      TRY(profile, c.args.text("profileId"));
      return run(c, c.services.coach.kb_upload, name, data, profile);
    }};
    for (const char* name : {"kb_delete", "kb_doc_text"}) {
      t[name] = {T, [del = std::string(name) == "kb_delete"](Ctx& c) -> core::CommandResult {
        TRY(doc, c.args.text("docId"));
        TRY(profile, c.args.text("profileId"));
        return run(c, del ? c.services.coach.kb_delete : c.services.coach.kb_doc_text, doc, profile);
      }};
    }
    t["meetings_api_request"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(session, session_id(c, "sessionId"));
      TRY(method, c.args.text("method"));
      TRY(path, c.args.text("path"));
      TRY(body, c.args.opt_value("body"));
      // The proxy applies its own window rule after checking the path.
      return run(c, c.services.coach.meetings_api_request, state, session, method, path, body);
    }};
    for (const char* name : {"meeting_attachment_text", "meeting_attachment_content"}) {
      t[name] = {T, [text = std::string(name) == "meeting_attachment_text"](Ctx& c) -> core::CommandResult {
        TRY(meeting, c.args.text("meetingId"));
        TRY(attachment, c.args.text("attachmentId"));
        if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
        return run(c, text ? c.services.coach.meeting_attachment_text : c.services.coach.meeting_attachment_content,
                   meeting, attachment);
      }};
    }
    t["meeting_ask_with_attachments"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(session, session_id(c, "sessionId"));
      TRY(meeting, c.args.text("meetingId"));
      TRY(question, c.args.text("question"));
      TRY(user_mode, c.args.text("userMode"));
      TRY(list, c.args.list("files"));
      // Decoding takes two steps: the decoder yields the raw list, then decode_files checks each
      // item. Both come before contextContract, so a bad file is reported ahead of a bad contract.
      // The vector is later moved into the slot because it carries whole files as base64 text.
      TRY(files, decode_files(c, list));
      TRY(contract, c.args.opt_text("contextContract"));
      TRY(request_id, c.args.opt_text("clientRequestId"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.coach.meeting_ask_with_attachments, session, meeting, question, user_mode, std::move(files),
                 contract, request_id);
    }};
    t["account_deletion_api_request"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(method, c.args.text("method"));
      TRY(path, c.args.text("path"));
      TRY(body, c.args.opt_value("body"));
      TRY(key, c.args.opt_text("idempotencyKey"));
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.coach.account_deletion_api_request, method, path, body, key);
    }};
    t["prepare_next_meeting"] = {T, [](Ctx& c) -> core::CommandResult {
      if (auto r = require(c, "home", kHomeStrict); !r) return fail(r.error());
      return run(c, c.services.coach.prepare_next_meeting);
    }};

    // ---- Overlay, motion and capture protection ----
    t["cancel_overlay_motion"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(generation, c.args.opt_u64("generation"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.overlay.cancel_overlay_motion, generation);
    }};
    t["set_overlay_geometry"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(x, c.args.number("x"));
      TRY(y, c.args.number("y"));
      TRY(width, c.args.number("width"));
      TRY(height, c.args.number("height"));
      // The generation is required here, while cancel_overlay_motion accepts a call without one.
      TRY(generation, c.args.u64("generation"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.overlay.set_overlay_geometry, x, y, width, height, generation);
    }};
    for (const char* name : {"start_overlay_drag", "begin_overlay_pointer_gesture"}) {
      t[name] = {T, [drag = std::string(name) == "start_overlay_drag"](Ctx& c) -> core::CommandResult {
        if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
        return run(c, drag ? c.services.overlay.start_overlay_drag : c.services.overlay.begin_overlay_pointer_gesture);
      }};
    }
    t["set_overlay_height"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(height, c.args.number("height"));
      TRY(grow_only, c.args.boolean("growOnly"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.overlay.set_overlay_height, height, grow_only);
    }};
    t["overlay_window_command"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(action, c.args.text("action"));
      TRY(accelerated, c.args.boolean("accelerated"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.overlay.overlay_window_command, action, accelerated);
    }};
    t["get_stealth_mode"] = {T, [](Ctx& c) { return run(c, c.services.overlay.get_stealth_mode); }};
    t["set_stealth_mode"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(state, app_state(c, "state"));
      TRY(enabled, c.args.boolean("enabled"));
      return run(c, c.services.overlay.set_stealth_mode, state, enabled);
    }};

    // ---- Shortcuts, quick settings and localisation ----
    t["set_overlay_shortcut_cancel_enabled"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(enabled, c.args.boolean("enabled"));
      if (auto r = require(c, "main", kOverlayOnly); !r) return fail(r.error());
      return run(c, c.services.settings.set_overlay_shortcut_cancel_enabled, enabled);
    }};
    t["set_global_shortcuts"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(settings, c.args.value("settings"));
      // The parsed value is dropped: this step only checks the shape, and the slot receives the
      // original JSON. It stands between `settings` and `expectedRevision` so that errors keep
      // argument order, and it words a failure like a decoder error for `settings`.
      if (auto read = settings::deserialize_global_shortcut_settings(settings); !read)
        return fail("invalid args `settings` for command `" + c.cmd + "`: " + read.error());
      TRY(revision, c.args.opt_u64("expectedRevision"));
      if (auto r = require(c, "home", kHomeOnly); !r) return fail(r.error());
      return run(c, c.services.settings.set_global_shortcuts, settings, revision);
    }};
    t["get_global_shortcuts"] = {T, [](Ctx& c) { return run(c, c.services.settings.get_global_shortcuts); }};
    t["set_shortcut_context"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(context, c.args.text("context"));
      // Again only a check: an unknown context is refused as an invalid argument before
      // reducedMotion is read, and the slot gets the text itself, not the parsed value.
      if (auto known = settings::parse_shortcut_context(context); !known)
        return fail("invalid args `context` for command `" + c.cmd + "`: " + known.error());
      TRY(reduced, c.args.boolean("reducedMotion"));
      // Overlay and home are both admitted, which require() cannot express with its single label.
      if (c.label != "main" && c.label != "home") return fail(kAssistantOnly);
      return run(c, c.services.settings.set_shortcut_context, context, reduced);
    }};
    t["patch_quick_settings"] = {T, [](Ctx& c) -> core::CommandResult {
      // The patch is passed on as raw JSON and none of its fields are looked at here, so judging
      // them is left to the settings body.
      TRY(patch, c.args.value("patch"));
      return run(c, c.services.settings.patch_quick_settings, patch);
    }};
    t["save_quick_settings"] = {T, [](Ctx& c) -> core::CommandResult {
      TRY(settings, c.args.value("settings"));
      return run(c, c.services.settings.save_quick_settings, settings);
    }};
    t["get_quick_settings"] = {T, [](Ctx& c) { return run(c, c.services.settings.get_quick_settings); }};

    // ---- Meeting detector and prompt ----
    for (const char* name : {"set_meeting_prompt_authenticated", "set_meeting_prompt_available"}) {
      // The flag picks the argument name as well as the slot: set_meeting_prompt_authenticated
      // reads `authenticated`, and set_meeting_prompt_available reads `available`.
      t[name] = {I, [auth = std::string(name) == "set_meeting_prompt_authenticated"](Ctx& c) -> core::CommandResult {
        if (auto w = caller_window(c); !w) return fail(w.error());
        TRY(value, c.args.boolean(auth ? "authenticated" : "available"));
        if (auto r = require(c, "home", kPromptRule); !r) return fail(r.error());
        return run(c, auth ? c.services.prompt.set_meeting_prompt_authenticated
                           : c.services.prompt.set_meeting_prompt_available,
                   value);
      }};
    }
    // Accepting and dismissing belong to the "meeting-prompt" window, while the two setters and
    // take_pending_meeting_start belong to "home". All five refuse with the same kPromptRule text,
    // so the text does not tell which window was expected.
    t["accept_meeting_prompt"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      if (auto r = require(c, "meeting-prompt", kPromptRule); !r) return fail(r.error());
      return run(c, c.services.prompt.accept_meeting_prompt);
    }};
    t["dismiss_meeting_prompt"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      if (auto r = require(c, "meeting-prompt", kPromptRule); !r) return fail(r.error());
      return run(c, c.services.prompt.dismiss_meeting_prompt);
    }};
    t["take_pending_meeting_start"] = {I, [](Ctx& c) -> core::CommandResult {
      if (auto w = caller_window(c); !w) return fail(w.error());
      if (auto r = require(c, "home", kPromptRule); !r) return fail(r.error());
      return run(c, c.services.prompt.take_pending_meeting_start);
    }};
    return t;
  }();
  return table;
}

#undef TRY

// Takes the result by value so that the JSON or the error text can be moved into the reply.
// Exactly one of resolve and reject is called.
void answer(const shell::Reply& reply, core::CommandResult result) {
  if (result) reply.resolve(std::move(*result));
  else reply.reject(std::move(result.error()));
}

void run_route(shell::App& app, const Route& route, const std::string& cmd, const std::string& label,
               const nlohmann::ordered_json& args, const shell::Reply& reply) {
  // Without registered services (a defect of start-up) the shell's own commands still answer and
  // every other command is refused by run() as having no body.
  static const auto no_services = std::make_shared<core::CommandServices>();
  // The local handle keeps the services alive until the body has returned, which matters because
  // Ctx holds a plain reference to them.
  auto services = app.state().try_get<core::CommandServices>();
  if (!services) services = no_services;
  Ctx c{app, cmd, label, core::ArgDecoder(cmd, args), *services, core::CommandEnv{app, label}};
  // Inline and task commands alike: an exception in one command becomes that command's
  // rejection, never the end of the program.
  try {
    // answer is inside the try too, so an exception thrown while replying is caught here like one
    // from the body. An expected failure does not pass this way: it comes back as an error in the
    // result and is rejected by answer.
    answer(reply, route.body(c));
  } catch (const std::exception& e) {
    shell::reject_thrown(reply, cmd, e.what());
  } catch (...) {
    shell::reject_thrown(reply, cmd, "unknown exception");
  }
}

}  // namespace

// Derived from routes() once and then kept, so names and arms cannot drift from the table that is
// really used. The order is the map's, sorted by name, not the order in which the routes are
// written.
const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> out;
    for (const auto& [name, route] : routes()) out.push_back({name, route.arm});
    return out;
  }();
  return table;
}

// True means that the command is known and its reply is being taken care of, not that it
// succeeded; refusals and errors go through the reply. On false the call has not been touched, so
// the shell can still answer it.
bool invoke_handler(shell::App& app, shell::InvokeCall& call) {
  auto it = routes().find(call.command);
  if (it == routes().end()) return false;
  const Route& route = it->second;
  if (route.arm == Arm::inline_call) {
    run_route(app, route, call.command, call.window_label, call.args, call.reply);
    return true;
  }
  // The task may run after this function has returned and the call is gone, so it owns its data:
  // command and label are copied, args and reply are moved out. The caller must not use call.args
  // or call.reply after true. app and route are held by reference; the route lives in the static
  // table, and the app has to outlive its tasks.
  app.spawn([&app, &route, cmd = call.command, label = call.window_label, args = std::move(call.args),
             reply = std::move(call.reply)] { run_route(app, route, cmd, label, args, reply); });
  return true;
}

}  // namespace virel::app
