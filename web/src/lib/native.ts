// Native bridge module of the overlay and home pages: one asynchronous wrapper per shared native
// command (with the command's camelCase argument keys, defaults and small normalisations), one
// subscription per native event, and the page-to-page events. A wrapper adds no text to a
// command's error; where a wrapper resolves instead of rejecting, the table of fallbacks below
// says so. Commands that only one page module needs are invoked by that module directly.
import { emit, invoke, isWindowsPlatform, listen, type UnlistenFn } from "./ipc";

export { isWindowsPlatform };

// ---- Shapes (owned by the native subsystems; only what the pages read is typed) ----

export interface CaptureStatus {
  running: boolean;
  [field: string]: unknown;
}

export interface AudioDevice {
  name: string;
  [field: string]: unknown;
}

export interface PendingAutostart {
  meetingId: string;
  elapsedSec: number;
  capSeconds: number | null;
}

export interface AudioTestLevel {
  kind: string;
  level: number;
  frames_seen: number;
  done: boolean;
}

export interface TranscriptRecoveryWarning {
  channel: "M" | "K";
  unprocessed_audio_ms: number;
}

export interface KbDoc {
  doc_id: string;
  doc_name: string;
  chunks: number;
  bytes: number;
}

export interface KbUsage {
  used_bytes: number;
  max_bytes: number;
}

export interface KbDocText {
  doc_name: string;
  text: string;
}

export interface StartCaptureOptions {
  micName?: string | null;
  loopbackName?: string | null;
  capSeconds?: number | null;
  recordingOffsetMs?: number | null;
}

// ---- Argument normalisation ----

function nameOrNull(value: string | null | undefined): string | null {
  return value === undefined || value === null || value === "" ? null : value;
}

function presentOrNull<T>(value: T | undefined): T | null {
  return value === undefined ? null : value;
}

/** Whole seconds, halves rounded upward, never below 0; nothing for an absent or non-finite value. */
export function wholeNonNegativeSeconds(value: number | null | undefined): number | null {
  if (value === undefined || value === null || !Number.isFinite(value)) return null;
  return Math.max(0, Math.floor(value + 0.5));
}

const MAX_CLEAR_DURATION_SEC = 86400;

// ---- Capture and meeting commands ----

export function startCapture(options: StartCaptureOptions = {}): Promise<CaptureStatus> {
  return invoke<CaptureStatus>("start_capture", {
    micName: nameOrNull(options.micName),
    loopbackName: nameOrNull(options.loopbackName),
    capSeconds: presentOrNull(options.capSeconds),
    recordingOffsetMs: presentOrNull(options.recordingOffsetMs),
  });
}

export function stopCapture(deferPersistence = false): Promise<CaptureStatus> {
  return invoke<CaptureStatus>("stop_capture", { deferPersistence });
}

/**
 * The command accepts only whole non-negative seconds, so the duration is rounded and clamped
 * the same way as for `finishCurrentMeeting`: a fractional elapsed time must not make every
 * periodic checkpoint fail.
 */
export async function checkpointMeeting(durationSec: number, finishRequested = false): Promise<void> {
  await invoke("checkpoint_meeting", { durationSec: wholeNonNegativeSeconds(durationSec), finishRequested });
}

export async function setMicMuted(muted: boolean): Promise<void> {
  try {
    await invoke("set_mic_muted", { muted });
  } catch (err) {
    console.error("setMicMuted invoke failed:", err);
    throw err;
  }
}

export async function setLoopbackMuted(muted: boolean): Promise<void> {
  try {
    await invoke("set_loopback_muted", { muted });
  } catch (err) {
    console.error("setLoopbackMuted invoke failed:", err);
    throw err;
  }
}

export function getStatus(): Promise<CaptureStatus> {
  return invoke<CaptureStatus>("get_status");
}

export function listDevices(): Promise<AudioDevice[]> {
  return invoke<AudioDevice[]>("list_devices");
}

export async function getAppVersion(): Promise<string> {
  try {
    return await invoke<string>("get_app_version");
  } catch {
    return "?";
  }
}

export async function checkForUpdatesNow(): Promise<void> {
  await invoke("check_for_updates_now");
}

export async function startAudioLevelTest(kind: "mic" | "system", device?: string | null): Promise<void> {
  await invoke("start_audio_level_test", { kind, device: nameOrNull(device) });
}

export async function stopAudioLevelTest(): Promise<void> {
  try {
    await invoke("stop_audio_level_test");
  } catch (err) {
    console.error("stopAudioLevelTest invoke failed:", err);
  }
}

export async function playTestChime(device?: string | null): Promise<void> {
  await invoke("play_test_chime", { device: nameOrNull(device) });
}

export function hvApiRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  return invoke<T>("hv_api_request", { method, path, body: body === undefined ? null : body });
}

export function hvUploadAvatar<T = unknown>(fileName: string, mime: string, dataBase64: string): Promise<T> {
  return invoke<T>("hv_upload_avatar", { fileName, mime, dataBase64 });
}

export function hvDeleteAvatar<T = unknown>(): Promise<T> {
  return invoke<T>("hv_delete_avatar");
}

export async function completeTrayExit(): Promise<void> {
  await invoke("complete_tray_exit");
}

export async function takePendingAutostart(): Promise<PendingAutostart | null> {
  try {
    return (await invoke<PendingAutostart | null>("take_pending_autostart")) ?? null;
  } catch {
    return null;
  }
}

export async function getCurrentMeetingId(): Promise<string | null> {
  try {
    return (await invoke<string | null>("current_meeting_id")) ?? null;
  } catch {
    return null;
  }
}

export async function finishCurrentMeeting(durationSec?: number | null, openDetail = false): Promise<void> {
  await invoke("finish_current_meeting", { durationSec: wholeNonNegativeSeconds(durationSec), openDetail });
}

export function clearCurrentMeeting<T = unknown>(durationSec: number): Promise<T> {
  const whole = wholeNonNegativeSeconds(durationSec) ?? 0;
  return invoke<T>("clear_current_meeting", { durationSec: Math.min(MAX_CLEAR_DURATION_SEC, whole) });
}

export async function toggleHomeWindow(): Promise<void> {
  try {
    await invoke("toggle_home_window");
  } catch {
    // The overlay's home button has nothing to show for a failure.
  }
}

export async function returnToActiveMeeting(): Promise<void> {
  await invoke("return_to_active_meeting");
}

export async function openSettings(section = "general"): Promise<void> {
  try {
    await invoke("show_home_window");
  } catch (err) {
    console.warn("[overlay] show_home_window failed:", err);
  }
  try {
    await emit("open-settings", section);
  } catch (err) {
    console.warn("[overlay] emit open-settings failed:", err);
  }
}

export async function openHomeAndCloseOverlay(): Promise<void> {
  try {
    await emit("open-home", null);
  } catch (err) {
    console.warn("[overlay] emit open-home failed:", err);
  }
  try {
    await invoke("close_overlay_window");
  } catch (err) {
    console.error("[overlay] close_overlay_window:", err);
  }
}

// ---- Knowledge base ----

export function kbUpload<T = KbDoc>(name: string, dataBase64: string, profileId: string): Promise<T> {
  return invoke<T>("kb_upload", { name, dataBase64, profileId });
}

export async function kbList(profileId: string): Promise<KbDoc[]> {
  const result = await invoke<{ docs?: KbDoc[] | null } | null>("kb_list", { profileId });
  return result?.docs ?? [];
}

export async function kbDelete(docId: string, profileId: string): Promise<void> {
  await invoke("kb_delete", { docId, profileId });
}

export function kbUsage<T = KbUsage>(profileId: string): Promise<T> {
  return invoke<T>("kb_usage", { profileId });
}

export function kbDocText<T = KbDocText>(docId: string, profileId: string): Promise<T> {
  return invoke<T>("kb_doc_text", { docId, profileId });
}

// ---- Event subscriptions ----

function onPayload<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  return listen<T>(event, (e) => handler(e.payload));
}

/** Calls a payload-less handler, which may be asynchronous; its rejection is logged and stops there. */
function onSignal(event: string, failureText: string, handler: () => unknown): Promise<UnlistenFn> {
  return listen(event, () => {
    Promise.resolve()
      .then(() => handler())
      .catch((err) => console.error(failureText, err));
  });
}

export const onUpdateStatus = <T = unknown>(handler: (status: T) => void) => onPayload<T>("update-status", handler);
export const onAudioTestLevel = (handler: (level: AudioTestLevel) => void) =>
  onPayload<AudioTestLevel>("audio-test-level", handler);
export const onTranscriptDelta = <T = unknown>(handler: (delta: T) => void) =>
  onPayload<T>("tone-transcript-delta", handler);
export const onCaptureStatus = (handler: (status: CaptureStatus) => void) =>
  onPayload<CaptureStatus>("capture-status", handler);

/** Only well-formed warnings reach the handler; anything else is dropped silently. */
export function isTranscriptRecoveryWarning(payload: unknown): payload is TranscriptRecoveryWarning {
  if (payload === null || typeof payload !== "object") return false;
  const p = payload as Record<string, unknown>;
  if (p.channel !== "M" && p.channel !== "K") return false;
  const ms = p.unprocessed_audio_ms;
  return typeof ms === "number" && Number.isFinite(ms) && ms > 0;
}

export function onTranscriptRecoveryWarning(handler: (warning: TranscriptRecoveryWarning) => void) {
  return listen<unknown>("transcript-recovery-warning", (e) => {
    if (isTranscriptRecoveryWarning(e.payload)) handler(e.payload);
  });
}

export const onStartMeeting = (handler: () => unknown) =>
  onSignal("start-meeting", "[overlay] start-meeting handler:", handler);
export const onTrayExitRequested = (handler: () => unknown) =>
  onSignal("tray-exit-requested", "[overlay] tray-exit-requested handler:", handler);
export const onProfilesActiveChanged = (handler: () => unknown) =>
  onSignal("profiles:active-changed", "[profiles] active-changed handler:", handler);
export const onProfilesChanged = (handler: () => unknown) =>
  onSignal("profiles:changed", "[profiles] changed handler:", handler);

// ---- Page-to-page events ----

export const emitProfilesActiveChanged = () => emit("profiles:active-changed");
export const emitProfilesChanged = () => emit("profiles:changed");

export async function emitMeetingFinishFailed(): Promise<void> {
  try {
    await emit("meeting-finish-failed", null);
  } catch (err) {
    console.warn("[overlay] emit meeting-finish-failed:", err);
  }
}

// The home window's settings dialog, open or closed. The overlay keeps itself above every window
// during a meeting, which would cover the dialog: it steps out of that band while the dialog is
// open and back in when it closes.
export const SETTINGS_DIALOG_EVENT = "settings-dialog-changed";

export async function announceSettingsDialog(open: boolean): Promise<void> {
  try {
    await emit(SETTINGS_DIALOG_EVENT, open);
  } catch (err) {
    console.warn("[home] emit settings-dialog-changed failed:", err);
  }
}

export const onSettingsDialogChanged = (handler: (open: boolean) => void) =>
  listen<unknown>(SETTINGS_DIALOG_EVENT, (event) => handler(event.payload === true));

/** Puts the calling window (the overlay) into the always-on-top band or takes it out. */
export async function setOwnAlwaysOnTop(on: boolean): Promise<void> {
  await invoke("plugin:window|set_always_on_top", { value: on });
}

// ---- Files ----

const BASE64_SLICE = 32768;

/** Standard Base64 of a file's bytes, converted in slices so no call gets more than 32768 values. */
export async function fileToBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = "";
  for (let offset = 0; offset < bytes.length; offset += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + BASE64_SLICE));
  }
  return btoa(binary);
}
