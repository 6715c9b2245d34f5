// The command bodies that other subsystems provide. The dispatcher decodes every command's
// arguments and applies its window rule, then calls the slot here with the decoded values. The
// program registers one CommandServices as managed state; a subsystem wires a command with one
// assignment, e.g.
//   services.auth.auth_session = virel::auth::auth_session_command;
// and the program refuses to start while any slot is empty (missing_commands), so a page never
// meets a command without a body.
// Task commands run on the shared runtime's blocking pool; inline ones on the main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "runtime/result.hpp"
#include "shell/app.hpp"

namespace virel::core {

using Json = nlohmann::ordered_json;
using CommandResult = Result<Json>;
using OptText = std::optional<std::string>;

// What every command body receives: the application and the calling window's label.
struct CommandEnv {
  shell::App& app;
  std::string window_label;
};

template <class... A>
using Slot = std::function<CommandResult(CommandEnv&, A...)>;
using StateRef = std::shared_ptr<AppState>;

struct AuthCommands {
  Slot<> test_backend, get_diagnostics, auth_session, hv_delete_avatar;
  Slot<StateRef, OptText> keycloak_login, keycloak_reauthenticate;
  Slot<StateRef> keycloak_logout;
  Slot<std::string, std::string, std::optional<Json>, OptText> hv_api_request;  // method, path, body, key
  Slot<std::string, std::string, std::string> hv_upload_avatar;                 // fileName, mime, dataBase64
  Slot<std::string> hv_localization_request;                                    // locale
};

struct AudioCommands {
  Slot<> list_devices;
  Slot<StateRef> get_status, stop_audio_level_test;
  Slot<StateRef, OptText> play_test_chime;                  // device
  Slot<StateRef, std::string, OptText> start_audio_level_test;  // kind, device
};

struct CaptureCommands {
  // micName, loopbackName, capSeconds, recordingOffsetMs
  Slot<StateRef, OptText, OptText, std::optional<std::uint64_t>, std::optional<std::uint64_t>> start_capture;
  Slot<StateRef, std::optional<bool>> stop_capture;  // deferPersistence
  Slot<StateRef> wait_for_stt_watermark;
};

struct MeetingCommands {
  Slot<StateRef, std::uint32_t, bool> checkpoint_meeting;          // durationSec, finishRequested
  Slot<StateRef, std::uint32_t> clear_current_meeting;             // durationSec
  Slot<StateRef, std::optional<std::uint32_t>, std::optional<bool>> finish_current_meeting;
  Slot<OptText, std::optional<bool>, std::optional<Json>, StateRef> open_overlay;  // meetingId, pendingStart, resume
  Slot<std::uint64_t, std::string, StateRef> bind_pending_meeting;  // startGeneration, meetingId
  Slot<StateRef> return_to_active_meeting;
  Slot<> home_minimize;
  Slot<std::uint64_t, StateRef> abort_pending_meeting;  // inline
};

struct CoachStreamArgs {
  std::string button, transcript, user_mode;
  OptText freeform_text;
  std::optional<std::vector<std::string>> stt_language_hints;
  std::optional<Json> chat_history;
  std::optional<bool> smart;
  OptText image_b64, profile_id, diagnostic_session_id;
  std::string client_request_id;
  OptText latest_k_event_id;
  std::optional<std::uint64_t> context_sequence;
  OptText context_contract;
  std::optional<bool> context_complete;
  shell::Channel on_event;
};

struct AttachmentFile {
  std::string name, data_base64, media_type;
};

struct CoachCommands {
  Slot<StateRef, std::string, CoachStreamArgs> coach_stream;  // state, session id, args
  Slot<> capture_screen_base64, prepare_next_meeting;
  Slot<std::string> kb_list, kb_usage;                              // profileId
  Slot<std::string, std::string, std::string> kb_upload;            // name, dataBase64, profileId
  Slot<std::string, std::string> kb_delete, kb_doc_text;            // docId, profileId
  Slot<StateRef, std::string, std::string, std::string, std::optional<Json>> meetings_api_request;  // state, session, method, path, body
  Slot<std::string, std::string> meeting_attachment_text, meeting_attachment_content;  // meetingId, attachmentId
  // session id, meetingId, question, userMode, files, contextContract, clientRequestId
  Slot<std::string, std::string, std::string, std::string, std::vector<AttachmentFile>, OptText, OptText>
      meeting_ask_with_attachments;
  Slot<std::string, std::string, std::optional<Json>, OptText> account_deletion_api_request;
};

struct OverlayCommands {
  Slot<std::optional<std::uint64_t>> cancel_overlay_motion;
  Slot<double, double, double, double, std::uint64_t> set_overlay_geometry;
  Slot<> start_overlay_drag, begin_overlay_pointer_gesture, get_stealth_mode;
  Slot<double, bool> set_overlay_height;        // height, growOnly
  Slot<std::string, bool> overlay_window_command;  // action, accelerated
  Slot<StateRef, bool> set_stealth_mode;
};

struct SettingsCommands {
  Slot<bool> set_overlay_shortcut_cancel_enabled;
  Slot<Json, std::optional<std::uint64_t>> set_global_shortcuts;  // settings, expectedRevision
  Slot<> get_global_shortcuts, get_quick_settings;
  Slot<std::string, bool> set_shortcut_context;  // context, reducedMotion
  Slot<Json> patch_quick_settings, save_quick_settings;
};

// The meeting-prompt commands read MeetingPromptState, which the prompt subsystem owns.
struct PromptCommands {
  Slot<bool> set_meeting_prompt_authenticated, set_meeting_prompt_available;
  Slot<> accept_meeting_prompt, dismiss_meeting_prompt, take_pending_meeting_start;
};

struct UpdateCommands {
  Slot<> check_for_updates_now;
};

struct CommandServices {
  AuthCommands auth;
  AudioCommands audio;
  CaptureCommands capture;
  MeetingCommands meeting;
  CoachCommands coach;
  OverlayCommands overlay;
  SettingsCommands settings;
  PromptCommands prompt;
  UpdateCommands update;
};

// Calls `visit(name, slot)` for every command slot of `services` (const or not), the name being the
// command's. Keep it beside the structs above: a slot it leaves out escapes missing_commands.
template <class Services, class Visit>
void for_each_command_slot(Services& s, Visit&& visit) {
  visit("test_backend", s.auth.test_backend);
  visit("get_diagnostics", s.auth.get_diagnostics);
  visit("auth_session", s.auth.auth_session);
  visit("hv_delete_avatar", s.auth.hv_delete_avatar);
  visit("keycloak_login", s.auth.keycloak_login);
  visit("keycloak_reauthenticate", s.auth.keycloak_reauthenticate);
  visit("keycloak_logout", s.auth.keycloak_logout);
  visit("hv_api_request", s.auth.hv_api_request);
  visit("hv_upload_avatar", s.auth.hv_upload_avatar);
  visit("hv_localization_request", s.auth.hv_localization_request);

  visit("list_devices", s.audio.list_devices);
  visit("get_status", s.audio.get_status);
  visit("stop_audio_level_test", s.audio.stop_audio_level_test);
  visit("play_test_chime", s.audio.play_test_chime);
  visit("start_audio_level_test", s.audio.start_audio_level_test);

  visit("start_capture", s.capture.start_capture);
  visit("stop_capture", s.capture.stop_capture);
  visit("wait_for_stt_watermark", s.capture.wait_for_stt_watermark);

  visit("checkpoint_meeting", s.meeting.checkpoint_meeting);
  visit("clear_current_meeting", s.meeting.clear_current_meeting);
  visit("finish_current_meeting", s.meeting.finish_current_meeting);
  visit("open_overlay", s.meeting.open_overlay);
  visit("bind_pending_meeting", s.meeting.bind_pending_meeting);
  visit("return_to_active_meeting", s.meeting.return_to_active_meeting);
  visit("home_minimize", s.meeting.home_minimize);
  visit("abort_pending_meeting", s.meeting.abort_pending_meeting);

  visit("coach_stream", s.coach.coach_stream);
  visit("capture_screen_base64", s.coach.capture_screen_base64);
  visit("prepare_next_meeting", s.coach.prepare_next_meeting);
  visit("kb_list", s.coach.kb_list);
  visit("kb_usage", s.coach.kb_usage);
  visit("kb_upload", s.coach.kb_upload);
  visit("kb_delete", s.coach.kb_delete);
  visit("kb_doc_text", s.coach.kb_doc_text);
  visit("meetings_api_request", s.coach.meetings_api_request);
  visit("meeting_attachment_text", s.coach.meeting_attachment_text);
  visit("meeting_attachment_content", s.coach.meeting_attachment_content);
  visit("meeting_ask_with_attachments", s.coach.meeting_ask_with_attachments);
  visit("account_deletion_api_request", s.coach.account_deletion_api_request);

  visit("cancel_overlay_motion", s.overlay.cancel_overlay_motion);
  visit("set_overlay_geometry", s.overlay.set_overlay_geometry);
  visit("start_overlay_drag", s.overlay.start_overlay_drag);
  visit("begin_overlay_pointer_gesture", s.overlay.begin_overlay_pointer_gesture);
  visit("get_stealth_mode", s.overlay.get_stealth_mode);
  visit("set_overlay_height", s.overlay.set_overlay_height);
  visit("overlay_window_command", s.overlay.overlay_window_command);
  visit("set_stealth_mode", s.overlay.set_stealth_mode);

  visit("set_overlay_shortcut_cancel_enabled", s.settings.set_overlay_shortcut_cancel_enabled);
  visit("set_global_shortcuts", s.settings.set_global_shortcuts);
  visit("get_global_shortcuts", s.settings.get_global_shortcuts);
  visit("get_quick_settings", s.settings.get_quick_settings);
  visit("set_shortcut_context", s.settings.set_shortcut_context);
  visit("patch_quick_settings", s.settings.patch_quick_settings);
  visit("save_quick_settings", s.settings.save_quick_settings);

  visit("set_meeting_prompt_authenticated", s.prompt.set_meeting_prompt_authenticated);
  visit("set_meeting_prompt_available", s.prompt.set_meeting_prompt_available);
  visit("accept_meeting_prompt", s.prompt.accept_meeting_prompt);
  visit("dismiss_meeting_prompt", s.prompt.dismiss_meeting_prompt);
  visit("take_pending_meeting_start", s.prompt.take_pending_meeting_start);

  visit("check_for_updates_now", s.update.check_for_updates_now);
}

// Every slot is a std::function of the same size: a slot added to a struct above without a line
// in for_each_command_slot changes a size here and stops the build.
static_assert(sizeof(AuthCommands) == 10 * sizeof(Slot<>));
static_assert(sizeof(AudioCommands) == 5 * sizeof(Slot<>));
static_assert(sizeof(CaptureCommands) == 3 * sizeof(Slot<>));
static_assert(sizeof(MeetingCommands) == 8 * sizeof(Slot<>));
static_assert(sizeof(CoachCommands) == 13 * sizeof(Slot<>));
static_assert(sizeof(OverlayCommands) == 8 * sizeof(Slot<>));
static_assert(sizeof(SettingsCommands) == 7 * sizeof(Slot<>));
static_assert(sizeof(PromptCommands) == 5 * sizeof(Slot<>));
static_assert(sizeof(UpdateCommands) == 1 * sizeof(Slot<>));
static_assert(sizeof(CommandServices) == 60 * sizeof(Slot<>));

// The commands whose body nobody wired, in for_each_command_slot's order.
inline std::vector<std::string> missing_commands(const CommandServices& services) {
  std::vector<std::string> missing;
  for_each_command_slot(services, [&](std::string_view name, const auto& slot) {
    if (!slot) missing.emplace_back(name);
  });
  return missing;
}

}  // namespace virel::core
