// The command bodies that other subsystems provide. The dispatcher decodes every command's
// arguments and applies its window rule, then calls the slot here with the decoded values; an
// empty slot answers "<command>: not available yet". Set-up registers one CommandServices as
// managed state; a subsystem wires a command with one assignment, e.g.
//   services.auth.auth_session = virel::auth::auth_session_command;
// Task commands run on the shared runtime's blocking pool; inline ones on the main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

}  // namespace virel::core
