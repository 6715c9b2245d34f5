import { Blob as NodeBlob } from "node:buffer";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import * as native from "./native";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

const answer = (value: unknown) => () => value;
const failWith = (text: string) => () => {
  throw text;
};

describe("command wrappers send the command's argument keys with defaults and normalisation", () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ["startCapture with empty names and a zero cap", () => native.startCapture({ micName: "", capSeconds: 0 }), "start_capture",
      { micName: null, loopbackName: null, capSeconds: 0, recordingOffsetMs: null }],
    ["startCapture with every option", () => native.startCapture({ micName: "Mic", loopbackName: "Spk", capSeconds: 3600, recordingOffsetMs: 1500 }),
      "start_capture", { micName: "Mic", loopbackName: "Spk", capSeconds: 3600, recordingOffsetMs: 1500 }],
    ["startCapture without options", () => native.startCapture(), "start_capture",
      { micName: null, loopbackName: null, capSeconds: null, recordingOffsetMs: null }],
    ["stopCapture default", () => native.stopCapture(), "stop_capture", { deferPersistence: false }],
    ["stopCapture deferred", () => native.stopCapture(true), "stop_capture", { deferPersistence: true }],
    ["checkpointMeeting whole seconds", () => native.checkpointMeeting(42), "checkpoint_meeting", { durationSec: 42, finishRequested: false }],
    ["checkpointMeeting rounds a fraction", () => native.checkpointMeeting(12.5, true), "checkpoint_meeting", { durationSec: 13, finishRequested: true }],
    ["checkpointMeeting clamps a negative", () => native.checkpointMeeting(-0.7), "checkpoint_meeting", { durationSec: 0, finishRequested: false }],
    ["finishCurrentMeeting without arguments", () => native.finishCurrentMeeting(), "finish_current_meeting", { durationSec: null, openDetail: false }],
    ["finishCurrentMeeting negative fraction", () => native.finishCurrentMeeting(-1.2, true), "finish_current_meeting", { durationSec: 0, openDetail: true }],
    ["finishCurrentMeeting half rounds up", () => native.finishCurrentMeeting(2.5), "finish_current_meeting", { durationSec: 3, openDetail: false }],
    ["clearCurrentMeeting above the day", () => native.clearCurrentMeeting(90000), "clear_current_meeting", { durationSec: 86400 }],
    ["clearCurrentMeeting negative", () => native.clearCurrentMeeting(-3), "clear_current_meeting", { durationSec: 0 }],
    ["clearCurrentMeeting fraction", () => native.clearCurrentMeeting(12.5), "clear_current_meeting", { durationSec: 13 }],
    ["setMicMuted", () => native.setMicMuted(true), "set_mic_muted", { muted: true }],
    ["setLoopbackMuted", () => native.setLoopbackMuted(false), "set_loopback_muted", { muted: false }],
    ["startAudioLevelTest with an empty device", () => native.startAudioLevelTest("mic", ""), "start_audio_level_test", { kind: "mic", device: null }],
    ["startAudioLevelTest with a device", () => native.startAudioLevelTest("system", "Out"), "start_audio_level_test", { kind: "system", device: "Out" }],
    ["playTestChime without a device", () => native.playTestChime(), "play_test_chime", { device: null }],
    ["hvApiRequest without a body", () => native.hvApiRequest("GET", "/v1/me"), "hv_api_request", { method: "GET", path: "/v1/me", body: null }],
    ["hvApiRequest with a body", () => native.hvApiRequest("POST", "/v1/x", { a: 1 }), "hv_api_request", { method: "POST", path: "/v1/x", body: { a: 1 } }],
    ["hvUploadAvatar", () => native.hvUploadAvatar("a.png", "image/png", "QUJD"), "hv_upload_avatar", { fileName: "a.png", mime: "image/png", dataBase64: "QUJD" }],
    ["kbUpload", () => native.kbUpload("doc.pdf", "QUJD", "p1"), "kb_upload", { name: "doc.pdf", dataBase64: "QUJD", profileId: "p1" }],
    ["kbDelete", () => native.kbDelete("d1", "p1"), "kb_delete", { docId: "d1", profileId: "p1" }],
    ["kbUsage", () => native.kbUsage("p1"), "kb_usage", { profileId: "p1" }],
    ["kbDocText", () => native.kbDocText("d1", "p1"), "kb_doc_text", { docId: "d1", profileId: "p1" }],
    ["getStatus", () => native.getStatus(), "get_status", {}],
    ["listDevices", () => native.listDevices(), "list_devices", {}],
    ["completeTrayExit", () => native.completeTrayExit(), "complete_tray_exit", {}],
    ["returnToActiveMeeting", () => native.returnToActiveMeeting(), "return_to_active_meeting", {}],
  ];
  it.each(cases)("%s", async (_name, call, cmd, args) => {
    bridge.on(cmd, answer(null));
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });
});

describe("failure handling of the wrappers", () => {
  it("passes a command's error text through unchanged", async () => {
    bridge.on("start_capture", failWith("capture already running"));
    await expect(native.startCapture()).rejects.toBe("capture already running");
    bridge.on("checkpoint_meeting", failWith("durationSec must be a whole number"));
    await expect(native.checkpointMeeting(1)).rejects.toBe("durationSec must be a whole number");
  });

  it.each([
    ["getAppVersion", () => native.getAppVersion(), "get_app_version", "?"],
    ["takePendingAutostart", () => native.takePendingAutostart(), "take_pending_autostart", null],
    ["getCurrentMeetingId", () => native.getCurrentMeetingId(), "current_meeting_id", null],
    ["toggleHomeWindow", () => native.toggleHomeWindow(), "toggle_home_window", undefined],
    ["stopAudioLevelTest", () => native.stopAudioLevelTest(), "stop_audio_level_test", undefined],
  ] as const)("%s resolves with its fallback when the command fails", async (_n, call, cmd, fallback) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on(cmd, failWith("boom"));
    await expect(call()).resolves.toBe(fallback);
  });

  it("logs mute failures before rejecting", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("set_mic_muted", failWith("no capture"));
    await expect(native.setMicMuted(true)).rejects.toBe("no capture");
    expect(error).toHaveBeenCalledWith("setMicMuted invoke failed:", "no capture");
  });

  it("kbList gives the docs list, or an empty list when the result has none", async () => {
    bridge.on("kb_list", answer({ docs: [{ id: "d1" }] }));
    expect(await native.kbList("p1")).toEqual([{ id: "d1" }]);
    bridge.on("kb_list", answer({}));
    expect(await native.kbList("p1")).toEqual([]);
  });

  it("openSettings still sends the event when show_home_window fails, and resolves", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.on("show_home_window", failWith("home window is unavailable"));
    const seen: unknown[] = [];
    await native.onUpdateStatus(() => {}); // unrelated listener must not interfere
    const { listen } = await import("./ipc");
    await listen("open-settings", (e) => seen.push(e.payload));
    await expect(native.openSettings("shortcuts")).resolves.toBeUndefined();
    expect(seen).toEqual(["shortcuts"]);
    expect(warn).toHaveBeenCalledWith("[overlay] show_home_window failed:", "home window is unavailable");
    await native.openSettings();
    expect(seen).toEqual(["shortcuts", "general"]);
  });

  it("openHomeAndCloseOverlay still closes the overlay when the event fails", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.on("plugin:event|emit", failWith("emit refused"));
    bridge.on("close_overlay_window", answer(null));
    await expect(native.openHomeAndCloseOverlay()).resolves.toBeUndefined();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["plugin:event|emit", "close_overlay_window"]);
    expect(bridge.calls[0]!.args).toEqual({ event: "open-home", payload: null });
  });

  it("emitMeetingFinishFailed swallows a failed send", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.on("plugin:event|emit", failWith("nope"));
    await expect(native.emitMeetingFinishFailed()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[overlay] emit meeting-finish-failed:", "nope");
  });
});

describe("event subscriptions", () => {
  it.each([
    ["absent payload", null],
    ["other channel", { channel: "X", unprocessed_audio_ms: 10 }],
    ["lower-case channel", { channel: "m", unprocessed_audio_ms: 10 }],
    ["zero", { channel: "M", unprocessed_audio_ms: 0 }],
    ["negative", { channel: "K", unprocessed_audio_ms: -5 }],
    ["not a number", { channel: "K", unprocessed_audio_ms: "10" }],
    ["NaN", { channel: "K", unprocessed_audio_ms: Number.NaN }],
    ["infinite", { channel: "K", unprocessed_audio_ms: Number.POSITIVE_INFINITY }],
    ["missing field", { channel: "M" }],
  ])("a recovery warning with %s reaches no handler", async (_n, payload) => {
    const handler = vi.fn();
    await native.onTranscriptRecoveryWarning(handler);
    bridge.fire("transcript-recovery-warning", payload);
    expect(handler).not.toHaveBeenCalled();
  });

  it("a well-formed recovery warning reaches the handler", async () => {
    const handler = vi.fn();
    await native.onTranscriptRecoveryWarning(handler);
    bridge.fire("transcript-recovery-warning", { channel: "K", unprocessed_audio_ms: 1200 });
    expect(handler).toHaveBeenCalledWith({ channel: "K", unprocessed_audio_ms: 1200 });
  });

  it("payload-less handlers are called without arguments and their rejections are logged", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const handler = vi.fn(async () => {
      throw new Error("start failed");
    });
    await native.onStartMeeting(handler);
    bridge.fire("start-meeting", { ignored: true });
    await flush();
    expect(handler).toHaveBeenCalledWith();
    expect(error).toHaveBeenCalledWith("[overlay] start-meeting handler:", expect.any(Error));
  });

  it("payload subscriptions hand over the payload and unsubscribe", async () => {
    const handler = vi.fn();
    const unlisten = await native.onCaptureStatus(handler);
    bridge.fire("capture-status", { running: true });
    await unlisten();
    bridge.fire("capture-status", { running: false });
    expect(handler.mock.calls).toEqual([[{ running: true }]]);
    expect(bridge.listenerCount("capture-status")).toBe(0);
  });
});

// jsdom's Blob cannot read its bytes back; the engine's (and Node's) can.
describe("fileToBase64", () => {
  it("gives the empty text for an empty file", async () => {
    expect(await native.fileToBase64(new NodeBlob([]) as unknown as Blob)).toBe("");
  });

  it("gives the same text as a conversion in one piece for 100,000 bytes", async () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 131 + 7) % 256);
    const expected = Buffer.from(bytes).toString("base64");
    expect(await native.fileToBase64(new NodeBlob([bytes]) as unknown as Blob)).toBe(expected);
  });
});
