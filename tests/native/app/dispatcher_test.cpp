// The dispatcher's route table: names, arms, argument decoding texts, decoding before the window
// rule, each window rule's refusal, integer bounds, hand-off of decoded values to services, each
// command reaching the body wired under its own name, and the refusal of a command without one.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "app_fixture.hpp"
#include "log_capture.hpp"

namespace virel::app {
namespace {

using testing::DispatcherApp;
using Json = nlohmann::json;

// The expected arms are written out by hand here instead of being read from the table. A command
// that moves between the main thread and the runtime therefore fails this test until the set is
// changed on purpose.
TEST(RouteTable, HasEveryCommandWithItsArm) {
  const std::set<std::string> inline_commands = {
      "get_app_version", "show_home_window", "toggle_home_window", "close_overlay_window", "complete_tray_exit",
      "report_startup_phase", "home_close", "home_toggle_maximize", "home_set_resizable", "set_mic_muted",
      "set_loopback_muted", "abort_pending_meeting", "take_pending_autostart", "meeting_active",
      "current_meeting_id", "cancel_coach_stream", "set_meeting_prompt_authenticated",
      "set_meeting_prompt_available", "accept_meeting_prompt", "dismiss_meeting_prompt",
      "take_pending_meeting_start"};
  const auto& table = command_table();
  // A command added or removed changes this total. A new task command needs just the number
  // raised, while a new inline one also needs its name in the set above.
  EXPECT_EQ(table.size(), 76u);
  std::size_t inline_count = 0;
  for (const auto& info : table) {
    const bool expect_inline = inline_commands.contains(info.name);
    // Comparing the two booleans catches both mistakes: a listed command that lost its inline arm,
    // and an unlisted one that gained it.
    EXPECT_EQ(info.arm == Arm::inline_call, expect_inline) << info.name;
    inline_count += info.arm == Arm::inline_call;
  }
  // The loop walks the table, so a name in the set that the table lacks would pass it unnoticed.
  // This count catches that: the set holds 21 names, and with one of them absent from the table
  // the count would be 20.
  EXPECT_EQ(inline_count, inline_commands.size());
}

// The first call proves that the arguments and the window are good, so the refusals that follow
// can come from the name alone. The variants cover upper case, a trailing space, a cut-off name,
// an empty name and an added prefix.
TEST(Dispatch, NamesMatchExactly) {
  DispatcherApp d;
  EXPECT_EQ(d.call("home", "kb_list", {{"profileId", "p"}}).value["body"], "kb_list");
  for (const char* name : {"KB_LIST", "kb_list ", "kb_lis", "", "plugin_kb_list"}) {
    auto a = d.call("home", name, {{"profileId", "p"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, std::string("Command ") + name + " not found");
  }
}

// Each row spoils one call and compares the whole rejection text, so the wording, the quoting and
// the name of the expected type are all fixed here. Some rows hold more than one error and so also
// pin the order of decoding: the second coach_stream row lacks onEvent too, yet the answer names
// sttLanguageHints. In the same way set_overlay_geometry gets nothing but a bad x, and x is what
// it reports.
TEST(Dispatch, DecodingTexts) {
  DispatcherApp d;
  struct Case {
    const char* command;
    Json args;
    const char* text;
  } cases[] = {
      {"set_mic_muted", Json::object(), "command set_mic_muted missing required key muted"},
      {"set_mic_muted", {{"muted", "yes"}},
       "invalid args `muted` for command `set_mic_muted`: invalid type: string \"yes\", expected a boolean"},
      {"set_mic_muted", {{"muted", nullptr}},
       "invalid args `muted` for command `set_mic_muted`: invalid type: null, expected a boolean"},
      {"set_mic_muted", Json::array({true}),
       "command set_mic_muted expected a value for key muted but the IPC call used a bytes payload"},
      {"clear_current_meeting", {{"durationSec", 4294967296ull}},
       "invalid args `durationSec` for command `clear_current_meeting`: invalid value: integer `4294967296`, expected u32"},
      {"clear_current_meeting", {{"durationSec", 1.5}},
       "invalid args `durationSec` for command `clear_current_meeting`: invalid type: floating point `1.5`, expected u32"},
      {"clear_current_meeting", {{"durationSec", -1}},
       "invalid args `durationSec` for command `clear_current_meeting`: invalid value: integer `-1`, expected u32"},
      {"bind_pending_meeting", {{"startGeneration", 1}}, "command bind_pending_meeting missing required key meetingId"},
      {"home_set_resizable", Json::object(), "command home_set_resizable missing required key resizable"},
      {"coach_stream", {{"button", "help"}, {"transcript", ""}, {"userMode", ""}, {"clientRequestId", "r"}},
       "command coach_stream missing required key onEvent"},
      {"coach_stream",
       {{"button", "help"}, {"transcript", ""}, {"userMode", ""}, {"clientRequestId", "r"}, {"sttLanguageHints", {1}}},
       "invalid args `sttLanguageHints` for command `coach_stream`: invalid type: integer `1`, expected a string"},
      {"set_overlay_geometry", {{"x", "1"}},
       "invalid args `x` for command `set_overlay_geometry`: invalid type: string \"1\", expected f64"},
      {"meeting_ask_with_attachments",
       {{"meetingId", "m"}, {"question", "q"}, {"userMode", "u"}, {"files", {{{"name", "a"}}}}},
       "invalid args `files` for command `meeting_ask_with_attachments`: missing field `dataBase64`"},
      {"set_global_shortcuts", {{"settings", {{"quick_help", {{"accel", "Alt+KeyH"}}}}}},
       "invalid args `settings` for command `set_global_shortcuts`: missing field `accelerator`"},
      {"set_global_shortcuts", {{"settings", 7}},
       "invalid args `settings` for command `set_global_shortcuts`: invalid type: integer `7`, expected struct "
       "GlobalShortcutSettings"},
      {"set_shortcut_context", {{"context", "Normal"}, {"reducedMotion", false}},
       "invalid args `context` for command `set_shortcut_context`: unknown variant `Normal`, expected one of "
       "`normal`, `editing`, `modal`, `capture`"},
  };
  // Decoding comes before the window rule: "main" is the wrong window for several of these.
  for (const auto& c : cases) {
    // home_set_resizable shows the order: it is refused to "main" with "home window only" when its
    // arguments are good, but here, with the key left out, the answer is the missing key. Were the
    // window rule checked first, this row would get the other text.
    auto a = d.call("main", c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.text) << c.command;
  }
  // The largest u32 decodes and the call goes on to its body.
  std::optional<std::uint32_t> duration;
  // This replaces the fixture's fake in the service object that the application already holds, so
  // the next call reaches it. The body stores what it was given, because an ok answer alone would
  // not show whether the number arrived whole.
  d.services->meeting.clear_current_meeting = [&](core::CommandEnv&, core::StateRef, std::uint32_t seconds) -> core::CommandResult {
    duration = seconds;
    return Json(true);
  };
  // 4294967295 is 2^32 - 1, one below the 4294967296 refused in the table above, so the two cases
  // together pin the upper bound exactly.
  EXPECT_TRUE(d.call("main", "clear_current_meeting", {{"durationSec", 4294967295ull}}).ok);
  EXPECT_EQ(duration, 4294967295u);
  // Optional keys may be absent or null.
  for (Json args : {Json::object(), Json{{"durationSec", nullptr}, {"openDetail", nullptr}}}) {
    // Both flags start false on each pass, and the body is assigned again inside the loop because
    // it captures this pass's flags by reference. A body kept from the first pass would write to
    // variables that no longer exist.
    bool reached = false, absent = false;
    d.services->meeting.finish_current_meeting = [&](core::CommandEnv&, core::StateRef, std::optional<std::uint32_t> seconds,
                                                     std::optional<bool> open_detail) -> core::CommandResult {
      reached = true;
      // Both optionals must be empty. An absent key and an explicit null have to look the same to
      // the body, not turn into 0 or false.
      absent = !seconds && !open_detail;
      return Json(nullptr);
    };
    EXPECT_TRUE(d.call("main", "finish_current_meeting", args).ok) << args.dump();
    EXPECT_TRUE(reached && absent) << args.dump();
  }
}

// The arguments in these rows decode, so each refusal comes from the rule of the command. The
// wording differs between commands: some say "home window only", others put "unauthorized: "
// before it, and return_to_active_meeting answers in Russian. The report_startup_phase rows show
// one text for two causes, a good phase from the wrong window and a misspelt phase from the right
// one.
TEST(Dispatch, WindowRulesAndTheirTexts) {
  DispatcherApp d;
  struct Case {
    const char* label;
    const char* command;
    Json args;
    const char* refusal;
  } cases[] = {
      {"main", "home_close", {}, "home window only"},
      {"main", "home_set_resizable", {{"resizable", true}}, "home window only"},
      {"main", "home_minimize", {}, "home window only"},
      {"main", "set_global_shortcuts", {{"settings", Json::object()}}, "home window only"},
      {"main", "open_overlay", {}, "unauthorized: home window only"},
      {"main", "auth_session", {}, "unauthorized: home window only"},
      {"center-guide", "keycloak_logout", {}, "unauthorized: home window only"},
      {"main", "abort_pending_meeting", {{"startGeneration", 1}}, "unauthorized: home window only"},
      {"main", "return_to_active_meeting", {}, "Команда доступна только из главного окна"},
      {"home", "checkpoint_meeting", {{"durationSec", 1}, {"finishRequested", false}}, "overlay window only"},
      {"home", "complete_tray_exit", {}, "overlay window only"},
      {"home", "set_overlay_height", {{"height", 10}, {"growOnly", true}}, "overlay window only"},
      {"meeting-prompt", "set_shortcut_context", {{"context", "normal"}, {"reducedMotion", false}},
       "assistant window only"},
      {"home", "accept_meeting_prompt", {}, "window is not allowed to control meeting suggestions"},
      {"main", "set_meeting_prompt_available", {{"available", true}},
       "window is not allowed to control meeting suggestions"},
      {"meeting-prompt", "take_pending_meeting_start", {}, "window is not allowed to control meeting suggestions"},
      {"main", "report_startup_phase", {{"phase", "home_ready"}}, "startup phase is not allowed"},
      {"home", "report_startup_phase", {{"phase", "HOME_READY"}}, "startup phase is not allowed"},
      {"home", "report_startup_phase", {{"phase", "home_ready "}}, "startup phase is not allowed"},
  };
  for (const auto& c : cases) {
    // A row written with {} holds a JSON null, not an empty object, so it is replaced here and the
    // call carries an object like the calls elsewhere.
    auto a = d.call(c.label, c.command, c.args.is_null() ? Json::object() : c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.refusal) << c.command << " from " << c.label;
  }
  // Allowed callers get past the rule to the body.
  for (const char* label : {"home", "main"}) {
    // This is the command refused to "meeting-prompt" above, sent with the same arguments, so the
    // calling window is the one thing that differs.
    auto a = d.call(label, "set_shortcut_context", {{"context", "normal"}, {"reducedMotion", false}});
    EXPECT_TRUE(a.ok) << label;
    EXPECT_EQ(a.value["body"], "set_shortcut_context") << label;
    // The fake body echoes the label from its environment, which shows that the caller's own
    // window is passed on and not a fixed one.
    EXPECT_EQ(a.value["window"], label);
  }
  EXPECT_TRUE(d.call("home", "report_startup_phase", {{"phase", "home_ready"}}).ok);
  // Reporting the same phase a second time is accepted too, so a page that repeats its report gets
  // no error.
  EXPECT_TRUE(d.call("home", "report_startup_phase", {{"phase", "home_ready"}}).ok);
  // A caller whose window does not exist is not a window with a page.
  EXPECT_EQ(d.call("ghost", "home_close").value, "current webview is not a WebviewWindow");
}

// One command of each arm reports the thread its body runs on. Inline bodies may rely on being on
// the main thread; a task body may not, and has to hand over work that needs it.
TEST(Dispatch, InlineCommandsRunOnTheMainThreadAndTasksDoNot) {
  DispatcherApp d;
  // The start value -1 is neither true nor false, so a body that did not run cannot pass for one
  // that ran off the main thread. The variables are atomic because a body may write them from a
  // thread other than the one that reads them below.
  std::atomic<int> inline_on_main{-1}, task_on_main{-1};
  d.services->prompt.dismiss_meeting_prompt = [&](core::CommandEnv& env) -> core::CommandResult {
    inline_on_main = env.app.on_main_thread();
    return Json(nullptr);
  };
  d.services->settings.get_quick_settings = [&](core::CommandEnv& env) -> core::CommandResult {
    task_on_main = env.app.on_main_thread();
    return Json{{"theme", "dark"}};
  };
  EXPECT_TRUE(d.call("meeting-prompt", "dismiss_meeting_prompt").ok);
  auto q = d.call("home", "get_quick_settings");
  EXPECT_EQ(q.value["theme"], "dark");
  EXPECT_EQ(inline_on_main, 1);
  EXPECT_EQ(task_on_main, 0);
}

// The fakes here keep what they receive, so the test can tell whether each JSON key lands in the
// right parameter. A swap of two parameters of the same type, such as the two device names, would
// compile and show up only in a check of this kind.
TEST(Dispatch, ServicesReceiveTheDecodedValues) {
  DispatcherApp d;
  std::optional<std::string> mic, loopback;
  std::optional<std::uint64_t> cap, offset;
  d.services->capture.start_capture = [&](core::CommandEnv& env, core::StateRef state, core::OptText m, core::OptText l,
                                          std::optional<std::uint64_t> c, std::optional<std::uint64_t> o) -> core::CommandResult {
    // These checks run inside the body because the environment and the state reference belong to
    // the call.
    EXPECT_EQ(env.window_label, "main");
    EXPECT_TRUE(state != nullptr);
    mic = m, loopback = l, cap = c, offset = o;
    return Json{{"running", true}};
  };
  // The four optional parameters cover three forms: micName and capSeconds carry values,
  // loopbackName is an explicit null, and the key for the last one is left out. The null and the
  // missing key must both arrive as empty.
  auto a = d.call("main", "start_capture", {{"micName", "Mic 1"}, {"loopbackName", nullptr}, {"capSeconds", 3600}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(mic, "Mic 1");
  EXPECT_FALSE(loopback.has_value());
  EXPECT_EQ(cap, 3600u);
  EXPECT_FALSE(offset.has_value());
  // A channel argument reaches coach_stream as a channel to the calling window.
  std::uint64_t channel_id = 0;
  std::string session;
  d.services->coach.coach_stream = [&](core::CommandEnv&, core::StateRef, std::string s, core::CoachStreamArgs args) -> core::CommandResult {
    // The body gets a channel object, not the string from the call: "__CHANNEL__:17" has become id
    // 17, bound to the label of the window that called.
    channel_id = args.on_event.id();
    session = s;
    EXPECT_EQ(args.on_event.label(), "main");
    return Json(nullptr);
  };
  EXPECT_TRUE(d.call("main", "coach_stream", {{"button", "help"}, {"transcript", "t"}, {"userMode", "u"},
                                              {"clientRequestId", "r"}, {"onEvent", "__CHANNEL__:17"}})
                  .ok);
  EXPECT_EQ(channel_id, 17u);
  // The session is not among the arguments of the call. It comes from the ClientSessionId that the
  // fixture registers in the application, so this value has to match the one there.
  EXPECT_EQ(session, "1700000000-42");
}

// The word of a cell records more than the present state, so setting a value the cell already has
// must leave it alone. Unmuting an unmuted cell keeps it at 0, while muting and then unmuting ends
// at 4, although the cell is unmuted again in both cases.
TEST(Dispatch, MuteCellsChangeOnlyOnRealChanges) {
  DispatcherApp d;
  // The handle is taken once under the state's lock-style accessor and then used directly. It
  // refers to the same cell the command changes, which is why the later reads see the new word.
  auto cell = d.state->with([](core::AppStateFields& f) { return f.mic_mute; });
  EXPECT_TRUE(d.call("main", "set_mic_muted", {{"muted", false}}).ok);
  EXPECT_EQ(cell->word(), 0u);
  EXPECT_TRUE(d.call("main", "set_mic_muted", {{"muted", true}}).ok);
  EXPECT_TRUE(d.call("main", "set_mic_muted", {{"muted", false}}).ok);
  EXPECT_EQ(cell->word(), 4u);
  EXPECT_TRUE(d.call("main", "set_loopback_muted", {{"muted", true}}).ok);
  // The loopback side is read back through the state, which shows that the second command changes
  // its own cell; the microphone was last set to unmuted.
  EXPECT_TRUE(d.state->with([](core::AppStateFields& f) { return f.loopback_mute->muted(); }));
}

TEST(Dispatch, CoachCancelAndAutostartAndMeetingReads) {
  DispatcherApp d;
  int cancelled = 0;
  // The state is filled directly, without starting a meeting, so each command below reads a known
  // value. The callback in CancelOnDrop counts how often the request is really cancelled.
  d.state->with([&](core::AppStateFields& f) {
    f.coach_request = core::CoachRequest{"req-1", core::CancelOnDrop([&] { ++cancelled; })};
    f.pending_autostart = core::PendingAutostart{"m-1", 12, std::nullopt};
    f.current_meeting_id = "123e4567-e89b-12d3-a456-426614174000";
  });
  // An id that does not match the stored request is answered as a success but cancels nothing, so
  // a late cancel for an earlier request cannot stop the current one.
  EXPECT_TRUE(d.call("main", "cancel_coach_stream", {{"clientRequestId", "other"}}).ok);
  EXPECT_EQ(cancelled, 0);
  // Without an id the command cancels whatever request is stored, here "req-1", and the counter
  // goes to 1.
  EXPECT_TRUE(d.call("main", "cancel_coach_stream").ok);
  EXPECT_EQ(cancelled, 1);
  // With no request left to cancel the answer is still a success, so a caller need not know
  // whether one is running.
  EXPECT_TRUE(d.call("main", "cancel_coach_stream").ok);
  auto first = d.call("main", "take_pending_autostart");
  // Comparing the dumped text fixes the key order as well as the values. The elapsed 12 comes from
  // the state, while capSeconds is 10800, three hours, although the entry was stored with its last
  // field empty.
  EXPECT_EQ(first.value.dump(), R"({"elapsedSec":12,"capSeconds":10800,"meetingId":"m-1"})");
  // Taking the entry also clears it, so a second call gets null and the same start cannot be
  // picked up twice.
  EXPECT_EQ(d.call("main", "take_pending_autostart").value, nullptr);
  EXPECT_EQ(d.call("home", "meeting_active").value, true);
  EXPECT_EQ(d.call("home", "current_meeting_id").value, "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(d.call("center-guide", "get_session_id").value, "1700000000-42");
  // The version is a literal, so it has to be changed here whenever the program's version changes.
  EXPECT_EQ(d.call("center-guide", "get_app_version").value, "0.1.567");
  // The capture status is the audio side's answer, given the registered AppState.
  core::StateRef status_state;
  d.services->audio.get_status = [&](core::CommandEnv&, core::StateRef state) -> core::CommandResult {
    status_state = state;
    return Json{{"running", state->capture_status().running}};
  };
  EXPECT_EQ(d.call("home", "get_status").value["running"], false);
  // The body must get the very AppState the fixture registered and not a copy, otherwise it would
  // report on a state that nobody else updates.
  EXPECT_EQ(status_state, d.state);
}

// A command body that throws, inline or on the runtime, answers its own call with a rejection and
// an error log line; the program and the next calls go on.
TEST(Dispatch, AThrowingCommandBecomesARejection) {
  ::virel::testing::LogCapture logs;
  // The log capture is declared before the application, so it is in place before the application
  // starts and is destroyed after it.
  DispatcherApp d;
  d.services->meeting.abort_pending_meeting = [](core::CommandEnv&, std::uint64_t, core::StateRef) -> core::CommandResult {
    throw std::runtime_error("inline boom");
  };
  d.services->update.check_for_updates_now = [](core::CommandEnv&) -> core::CommandResult { throw std::out_of_range("task boom"); };
  // An int is not a std::exception and has no message to read, so this reaches the catch-all case
  // and its fixed text "unknown exception".
  d.services->auth.auth_session = [](core::CommandEnv&) -> core::CommandResult { throw 42; };
  struct Case {
    const char* label;
    const char* command;
    Json args;
    const char* text;
  } cases[] = {
      {"home", "abort_pending_meeting", {{"startGeneration", 1}}, "command abort_pending_meeting failed: inline boom"},
      {"home", "check_for_updates_now", Json::object(), "command check_for_updates_now failed: task boom"},
      {"home", "auth_session", Json::object(), "command auth_session failed: unknown exception"},
  };
  // The first row is an inline command and the other two run as tasks, so the same form of
  // rejection is required on both paths.
  for (const auto& c : cases) {
    auto a = d.call(c.label, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.text) << c.command;
  }
  auto failed = logs.with_message("command handler failed");
  // One line per failed call is expected. This is an ASSERT because the lines below index into the
  // list, which would be out of range if it were empty.
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& r : failed) EXPECT_EQ(r.level, log::Level::error);
  // The calls are made one after another, each waiting for its answer, so the first line belongs
  // to the first row.
  EXPECT_EQ(failed[0].field("command"), "abort_pending_meeting");
  EXPECT_EQ(failed[0].field("error"), "inline boom");
  EXPECT_TRUE(d.h->backend->running());
  // An ordinary call made afterwards still gets its normal answer, which shows that the exceptions
  // left the dispatcher working.
  EXPECT_EQ(d.call("center-guide", "get_session_id").value, "1700000000-42");
}

// Every command that another subsystem serves reaches the body wired under its own name (the
// name the start-up check reports when it is missing), from a window its rule allows.
TEST(Dispatch, EachCommandReachesTheBodyOfItsOwnName) {
  // A row holds an allowed window, the command and the fewest arguments that decode. The fixture's
  // fakes answer with the name of the slot they sit in, so a route that calls a neighbouring body
  // is seen as a wrong name even when both take the same parameters.
  struct Row {
    const char* label;
    const char* command;
    Json args;
  };
  const Json none = Json::object();
  const Row rows[] = {
      {"home", "test_backend", none},
      {"home", "get_diagnostics", none},
      {"home", "auth_session", none},
      {"home", "hv_delete_avatar", none},
      {"home", "keycloak_login", {{"uiLocale", "en"}}},
      {"home", "keycloak_reauthenticate", none},
      {"home", "keycloak_logout", none},
      {"home", "hv_api_request", {{"method", "GET"}, {"path", "/me"}}},
      {"home", "hv_upload_avatar", {{"fileName", "a.png"}, {"mime", "image/png"}, {"dataBase64", ""}}},
      {"main", "hv_localization_request", {{"locale", "en"}}},
      {"home", "list_devices", none},
      {"home", "get_status", none},
      {"home", "stop_audio_level_test", none},
      {"home", "play_test_chime", none},
      {"home", "start_audio_level_test", {{"kind", "mic"}}},
      {"main", "start_capture", none},
      {"main", "stop_capture", none},
      {"main", "wait_for_stt_watermark", none},
      {"main", "checkpoint_meeting", {{"durationSec", 1}, {"finishRequested", false}}},
      {"main", "clear_current_meeting", {{"durationSec", 1}}},
      {"main", "finish_current_meeting", none},
      {"home", "open_overlay", none},
      {"home", "bind_pending_meeting", {{"startGeneration", 1}, {"meetingId", "m"}}},
      {"home", "return_to_active_meeting", none},
      {"home", "home_minimize", none},
      {"home", "abort_pending_meeting", {{"startGeneration", 1}}},
      {"main", "coach_stream",
       {{"button", "help"}, {"transcript", ""}, {"userMode", ""}, {"clientRequestId", "r"}, {"onEvent", "__CHANNEL__:1"}}},
      {"main", "capture_screen_base64", none},
      {"home", "prepare_next_meeting", none},
      {"home", "kb_list", {{"profileId", "p"}}},
      {"home", "kb_usage", {{"profileId", "p"}}},
      {"home", "kb_upload", {{"name", "n"}, {"dataBase64", ""}, {"profileId", "p"}}},
      {"home", "kb_delete", {{"docId", "d"}, {"profileId", "p"}}},
      {"home", "kb_doc_text", {{"docId", "d"}, {"profileId", "p"}}},
      {"home", "meetings_api_request", {{"method", "GET"}, {"path", "/meetings"}}},
      {"home", "meeting_attachment_text", {{"meetingId", "m"}, {"attachmentId", "a"}}},
      {"home", "meeting_attachment_content", {{"meetingId", "m"}, {"attachmentId", "a"}}},
      {"home", "meeting_ask_with_attachments",
       {{"meetingId", "m"}, {"question", "q"}, {"userMode", "u"}, {"files", Json::array()}}},
      {"home", "account_deletion_api_request", {{"method", "POST"}, {"path", "/deletion"}}},
      {"main", "cancel_overlay_motion", none},
      {"main", "set_overlay_geometry", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 500}, {"generation", 1}}},
      {"main", "start_overlay_drag", none},
      {"main", "begin_overlay_pointer_gesture", none},
      {"main", "get_stealth_mode", none},
      {"main", "set_overlay_height", {{"height", 500}, {"growOnly", false}}},
      {"main", "overlay_window_command", {{"action", "reset"}, {"accelerated", false}}},
      {"home", "set_stealth_mode", {{"enabled", true}}},
      {"main", "set_overlay_shortcut_cancel_enabled", {{"enabled", true}}},
      {"home", "set_global_shortcuts", {{"settings", Json::object()}}},
      {"home", "get_global_shortcuts", none},
      {"home", "get_quick_settings", none},
      {"main", "set_shortcut_context", {{"context", "editing"}, {"reducedMotion", true}}},
      {"home", "patch_quick_settings", {{"patch", Json::object()}}},
      {"home", "save_quick_settings", {{"settings", Json::object()}}},
      {"home", "set_meeting_prompt_authenticated", {{"authenticated", true}}},
      {"home", "set_meeting_prompt_available", {{"available", false}}},
      {"meeting-prompt", "accept_meeting_prompt", none},
      {"meeting-prompt", "dismiss_meeting_prompt", none},
      {"home", "take_pending_meeting_start", none},
      {"home", "check_for_updates_now", none},
  };
  DispatcherApp d;
  std::set<std::string> covered;
  for (const auto& row : rows) {
    auto a = d.call(row.label, row.command, row.args);
    // The answer is printed on failure because a refusal carries its reason as text, which tells a
    // wrong argument in the row from a wrong window.
    EXPECT_TRUE(a.ok) << row.command << ": " << a.value.dump();
    EXPECT_EQ(a.value["body"], row.command);
    EXPECT_EQ(a.value["window"], row.label) << row.command;
    covered.insert(row.command);
  }
  // A body slot added later gets its row here.
  core::for_each_command_slot(*d.services, [&](std::string_view name, auto&) {
    // The slots are listed by the same helper that fills them with fakes, so a new slot appears
    // here by itself and fails until it has a row. Commands that the dispatcher answers without a
    // service body have no slot and are not asked for.
    EXPECT_TRUE(covered.contains(std::string(name))) << name << " has no row";
  });
}

// The program starts only with every body wired; should one still be empty, the call is refused
// as an internal error and logged, never answered as if the command had run.
TEST(Dispatch, ACommandWithoutABodyIsRefusedAsAnInternalError) {
  ::virel::testing::LogCapture logs;
  DispatcherApp d;
  // The bodies are emptied after the application is built. The fixture and the application share
  // one service object, so the dispatcher sees the change on the next call.
  d.services->coach.kb_list = nullptr;
  d.services->meeting.abort_pending_meeting = nullptr;
  struct Case {
    const char* label;
    const char* command;
    Json args;
  } cases[] = {
      {"home", "kb_list", {{"profileId", "p"}}},                  // a task command
      {"home", "abort_pending_meeting", {{"startGeneration", 1}}},  // an inline one
  };
  // Window and arguments are good in both rows, so nothing but the empty slot can cause the
  // refusal. One row is a task command and one is inline, because both paths have to check before
  // they call: calling an empty std::function throws std::bad_function_call.
  for (const auto& c : cases) {
    auto a = d.call(c.label, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, std::string("internal error: command ") + c.command + " has no body");
  }
  auto logged = logs.with_message("command has no body");
  // Exactly two lines are required, one per refused call, and the test stops here otherwise
  // because the next checks index both.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].field("command"), "kb_list");
  EXPECT_EQ(logged[1].field("command"), "abort_pending_meeting");
  // Its neighbours still have theirs.
  EXPECT_EQ(d.call("home", "kb_usage", {{"profileId", "p"}}).value["body"], "kb_usage");
}

}  // namespace
}  // namespace virel::app
