import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { setReportSink } from "@/lib/report";
import { captureBanner, MeetingController, noPageHooks, TEXTS, type FullStatus } from "./meeting-controller";

const MEETING = "123e4567-e89b-42d3-a456-426614174000";
const RUNNING = { running: true, mic_ok: true, loopback_ok: true, error: null, issue_code: null };
const STOPPED = { running: false, mic_ok: false, loopback_ok: false, error: null, issue_code: null };

let bridge: FakeBridge;
let order: string[];
let autostart: unknown;

const record = (name: string, answer: (args: Record<string, unknown>) => unknown) => (args: Record<string, unknown>) => {
  order.push(name);
  return answer(args);
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  order = [];
  autostart = { meetingId: MEETING, elapsedSec: 0, capSeconds: 10800 };
  bridge.on("take_pending_autostart", () => {
    const a = autostart;
    autostart = null;
    return a;
  });
  bridge.on("current_meeting_id", () => MEETING);
  bridge.on("get_status", () => STOPPED);
  bridge.on("set_mic_muted", () => null);
  bridge.on("set_loopback_muted", () => null);
  bridge.on("start_capture", record("start", () => RUNNING));
  bridge.on("stop_capture", record("stop", () => STOPPED));
  bridge.on("checkpoint_meeting", record("checkpoint", () => null));
  bridge.on("finish_current_meeting", record("finish", () => null));
  // The command answers the service's duration as a bare number.
  bridge.on("clear_current_meeting", record("clear", () => 95));
  bridge.on("complete_tray_exit", record("tray exit", () => null));
  bridge.on("close_overlay_window", record("close overlay", () => null));
});
afterEach(() => {
  setReportSink(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
  bridge.uninstall();
});

async function started(hooks = noPageHooks) {
  const c = new MeetingController(hooks);
  await c.startFromAutostart();
  return c;
}

describe("meeting controller: start and time", () => {
  it("a resume starts the timer at its elapsed time with its cap and offset", async () => {
    autostart = { meetingId: MEETING, elapsedSec: 125.7, capSeconds: 3600 };
    const c = await started();
    expect(bridge.callsOf("start_capture")).toEqual([
      { micName: null, loopbackName: null, capSeconds: 3600, recordingOffsetMs: 125000 },
    ]);
    expect(c.snapshot().elapsedSec).toBe(125);
  });

  it("nothing starts without an autostart, during a clear, or with unacknowledged persistence", async () => {
    autostart = null;
    await started();
    expect(bridge.callsOf("start_capture")).toEqual([]);
    const c = new MeetingController();
    c.onCaptureStatus({ ...STOPPED, issue_code: "stt_persistence_failed" } as never);
    autostart = { meetingId: MEETING, elapsedSec: 0, capSeconds: 10800 };
    await c.startFromAutostart();
    expect(bridge.callsOf("start_capture")).toEqual([]);
  });

  it("a failed unmute stops the start with its banner", async () => {
    bridge.on("set_loopback_muted", () => {
      throw "no";
    });
    const c = await started();
    expect(bridge.callsOf("start_capture")).toEqual([]);
    expect(c.snapshot().actionError).toBe(TEXTS.unmuteFailed);
  });

  it("a failed history restore is tried twice 400 ms apart and leaves a warning; the start goes on", async () => {
    const restore = vi.fn().mockRejectedValue(new Error("404"));
    const c = new MeetingController({ ...noPageHooks, restoreHistory: restore });
    const start = c.startFromAutostart();
    await vi.advanceTimersByTimeAsync(399);
    expect(restore).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await start;
    expect(restore).toHaveBeenCalledTimes(2);
    expect(restore).toHaveBeenCalledWith(MEETING);
    expect(c.snapshot().historyWarning?.text).toBe(TEXTS.historyFailed);
    expect(bridge.callsOf("start_capture").length).toBe(1);
  });

  it("counts seconds while running and checkpoints every 10 s; a failed checkpoint changes nothing but is reported", async () => {
    bridge.on("checkpoint_meeting", () => {
      throw "disk";
    });
    const reports: unknown[][] = [];
    setReportSink({ captureMessage: () => {}, captureError: (...args) => reports.push(args) });
    let pageChanges = 0;
    const c = new MeetingController(noPageHooks, () => pageChanges++);
    c.attach();
    await vi.advanceTimersByTimeAsync(0);
    const changesOnceStarted = pageChanges;
    const clockReadings: number[] = [];
    const stopListening = c.clock.subscribe(() => clockReadings.push(c.clock.seconds()));
    await vi.advanceTimersByTimeAsync(25_000);
    expect(c.snapshot().elapsedSec).toBe(25);
    // A tick tells the clock alone; the page is not rendered again every second.
    expect(clockReadings.slice(0, 3)).toEqual([1, 2, 3]);
    expect(clockReadings.at(-1)).toBe(25);
    expect(pageChanges).toBe(changesOnceStarted);
    stopListening();
    expect(bridge.callsOf("checkpoint_meeting")).toEqual([
      { durationSec: 10, finishRequested: false },
      { durationSec: 20, finishRequested: false },
    ]);
    expect(c.snapshot().running).toBe(true);
    expect(reports).toEqual([
      ["disk", "error", { stage: "meeting_checkpoint" }],
      ["disk", "error", { stage: "meeting_checkpoint" }],
    ]);
    c.detach();
  });

  it("a restart after 30 s, a 20 s pause and 10 s more sends the recording position without the pause", async () => {
    autostart = { meetingId: MEETING, elapsedSec: 7, capSeconds: 10800 };
    const c = await started();
    await vi.advanceTimersByTimeAsync(30_000);
    c.toggleCapture();
    await vi.advanceTimersByTimeAsync(20_000);
    c.toggleCapture();
    await vi.advanceTimersByTimeAsync(10_000);
    await c.restartCapture();
    const starts = bridge.callsOf("start_capture");
    expect(starts.map((s) => s.recordingOffsetMs)).toEqual([7000, 30_000 + 7000, 40_000 + 7000]);
  });
});

describe("meeting controller: capture loop", () => {
  it("two clicks while a start is in flight end in the state of the last click", async () => {
    const c = await started();
    const gate = deferred<unknown>();
    bridge.on("stop_capture", () => gate.promise);
    c.toggleCapture(); // stop
    c.toggleCapture(); // start again
    c.toggleCapture(); // stop again
    gate.resolve(STOPPED);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.snapshot().running).toBe(false);
    expect(bridge.callsOf("stop_capture").length).toBe(1);
    expect(bridge.callsOf("start_capture").length).toBe(1); // only the autostart
  });

  it("a start the capture does not confirm fails, shows the error and puts elapsed back", async () => {
    bridge.on("start_capture", () => STOPPED);
    const c = await started();
    expect(c.snapshot().status.error).toBe(TEXTS.startUnconfirmed);
    expect(c.snapshot().banner).toEqual({ text: "Не удалось продолжить запись.", action: TEXTS.restartRecording });
  });

  it("a status event during the command wins over the command's answer", async () => {
    const c = await started();
    const gate = deferred<unknown>();
    bridge.on("stop_capture", () => gate.promise);
    const stopping = c.setCaptureRunning(false);
    c.onCaptureStatus({ ...STOPPED, issue_code: "mic_disconnected" } as never);
    gate.resolve({ ...STOPPED, issue_code: "other" });
    await stopping;
    expect(c.snapshot().status.issue_code).toBe("mic_disconnected");
  });
});

describe("meeting controller: finish and clear", () => {
  it("finish: durable checkpoint, deferred stop, finish, then home and close", async () => {
    const c = await started();
    order = [];
    await c.finish();
    expect(order).toEqual(["checkpoint", "stop", "finish", "close overlay"]);
    expect(bridge.callsOf("stop_capture")).toEqual([{ deferPersistence: true }]);
    expect(bridge.callsOf("checkpoint_meeting")).toEqual([{ durationSec: 0, finishRequested: true }]);
  });

  it("a failed finish checkpoint makes the stop wait for persistence itself", async () => {
    bridge.on("checkpoint_meeting", () => {
      throw "journal";
    });
    const c = await started();
    await c.finish();
    expect(bridge.callsOf("stop_capture")).toEqual([{ deferPersistence: false }]);
    expect(bridge.callsOf("finish_current_meeting").length).toBe(1);
  });

  it.each([
    ["third attempt succeeds after 400 and 800 ms", 2, true],
    ["three failures show the finish banner", 3, false],
  ])("finish retries: %s", async (_name, failures, closes) => {
    let calls = 0;
    bridge.on("finish_current_meeting", () => {
      calls++;
      if (calls <= failures) throw "offline";
      return null;
    });
    const failed = vi.fn();
    bridge.on("plugin:event|emit", (args) => {
      if (args.event === "meeting-finish-failed") failed();
      return null;
    });
    const c = await started();
    const finishing = c.finish();
    await vi.advanceTimersByTimeAsync(399);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(799);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    await finishing;
    expect(calls).toBe(3);
    expect(bridge.callsOf("close_overlay_window").length).toBe(closes ? 1 : 0);
    expect(c.snapshot().finishBanner).toEqual(closes ? null : { text: TEXTS.finishFailed, action: TEXTS.retryFinish });
    expect(failed).toHaveBeenCalledTimes(closes ? 0 : 1);
  });

  it("a finish failing with unacknowledged persistence says the last lines were not saved", async () => {
    const c = await started();
    bridge.on("stop_capture", () => {
      throw "transcript persistence was not acknowledged";
    });
    bridge.on("get_status", () => ({ ...STOPPED, issue_code: "stt_persistence_failed", error: "x" }));
    bridge.on("checkpoint_meeting", () => {
      throw "journal";
    });
    await c.finish();
    expect(c.snapshot().finishBanner?.text).toBe(TEXTS.persistenceUnconfirmed);
    expect(bridge.callsOf("finish_current_meeting")).toEqual([]);
  });

  it("a clear keeps the service's duration as the new offset and empties the page", async () => {
    const hooks = { ...noPageHooks, clearChat: vi.fn(), resetTranscript: vi.fn(), setHeight: vi.fn() };
    const c = new MeetingController(hooks);
    c.attach();
    await vi.advanceTimersByTimeAsync(12_000);
    order = [];
    expect(await c.clear()).toBe(true);
    expect(order).toEqual(["stop", "clear"]);
    expect(bridge.callsOf("stop_capture")).toEqual([{ deferPersistence: false }]);
    expect(bridge.callsOf("clear_current_meeting")).toEqual([{ durationSec: 12 }]);
    expect(c.snapshot().elapsedSec).toBe(0);
    expect(c.snapshot().durationSec).toBe(95);
    expect(hooks.setHeight).toHaveBeenCalledWith(400);
    c.detach();
  });

  it("after a clear the checkpoints, a second clear and the finish count on from the service's duration", async () => {
    const c = new MeetingController();
    c.attach();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(await c.clear()).toBe(true);
    await c.setCaptureRunning(true);
    await vi.advanceTimersByTimeAsync(10_000);
    // The clock checkpoints every tenth second of its own: here 8 s after the clear.
    expect(bridge.callsOf("checkpoint_meeting").at(-1)).toEqual({ durationSec: 95 + 8, finishRequested: false });
    bridge.on("clear_current_meeting", record("clear", (args) => Number(args.durationSec) + 1));
    expect(await c.clear()).toBe(true);
    expect(bridge.callsOf("clear_current_meeting").at(-1)).toEqual({ durationSec: 105 });
    expect(c.snapshot().durationSec).toBe(106);
    await c.finish();
    expect(bridge.callsOf("finish_current_meeting")).toEqual([{ durationSec: 106, openDetail: false }]);
    c.detach();
  });

  it("a tray exit during a clear: the clear completes, then the finish ends with the tray exit", async () => {
    const c = await started();
    const gate = deferred<unknown>();
    bridge.on("clear_current_meeting", (args) => {
      order.push("clear");
      return gate.promise.then(() => args.durationSec);
    });
    order = [];
    const clearing = c.clear();
    await vi.advanceTimersByTimeAsync(0);
    await c.finish(true); // the tray exit arrives
    expect(order).toEqual(["stop", "clear"]);
    gate.resolve(null);
    await clearing;
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["stop", "clear", "checkpoint", "stop", "finish", "tray exit"]);
    expect(bridge.callsOf("close_overlay_window")).toEqual([]);
  });
});

describe("meeting controller: banners and recovery", () => {
  const status = (s: Partial<FullStatus>): FullStatus => ({ ...STOPPED, ...s });
  it.each([
    ["reconnecting", status({ running: true, issue_code: "stt_reconnecting" }), null],
    ["system sound down", status({ running: true, mic_ok: true }), "Перезапустить звук"],
    ["microphone down", status({ running: true, loopback_ok: true }), "Перезапустить звук"],
    ["duration limit", status({ issue_code: "duration_limit" }), undefined],
    ["persistence", status({ issue_code: "stt_persistence_failed" }), undefined],
    ["overflow", status({ issue_code: "audio_overflow" }), "Перезапустить запись"],
    ["unknown code", status({ issue_code: "zzz" }), "Перезапустить запись"],
    ["error without code", status({ error: "boom" }), "Перезапустить запись"],
    ["all well", status({ running: true, mic_ok: true, loopback_ok: true }), null],
  ])("%s", (_name, s, action) => {
    const banner = captureBanner(s, false);
    if (action === null) expect(banner).toBeNull();
    else expect(banner?.action).toBe(action);
    expect(captureBanner(s, true)).toBeNull();
  });

  it("a lost microphone is restarted automatically after 300 ms; duration_limit is not", async () => {
    const c = await started();
    order = [];
    c.onCaptureStatus({ ...STOPPED, issue_code: "mic_disconnected" } as never);
    expect(c.snapshot().banner).toBeNull(); // recovery pending
    await vi.advanceTimersByTimeAsync(300);
    expect(order).toEqual(["start"]);
    expect(c.snapshot().running).toBe(true);

    order = [];
    c.onCaptureStatus({ ...STOPPED, issue_code: "duration_limit" } as never);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(order).toEqual([]);
    expect(c.snapshot().banner).toEqual({ text: "Достигнут лимит длительности встречи." });
  });

  it("three failed recoveries open the audio check", async () => {
    const c = await started();
    bridge.on("start_capture", () => ({ ...STOPPED, issue_code: "loopback_unavailable" }));
    bridge.on("get_status", () => ({ ...STOPPED, issue_code: "loopback_unavailable" }));
    bridge.on("list_devices", () => [
      { name: "mic-a", kind: "mic", is_default: false },
      { name: "mic-b", kind: "mic", is_default: true },
      { name: "spk", kind: "loopback", is_default: false },
    ]);
    c.onCaptureStatus({ ...STOPPED, issue_code: "loopback_unavailable" } as never);
    await vi.advanceTimersByTimeAsync(300 + 1500 + 4000);
    expect(bridge.callsOf("start_capture").length).toBe(1 + 3);
    expect(c.snapshot().audioCheck.open).toBe(true);
    expect(c.snapshot().audioCheck.mic).toBe("mic-b");
    expect(c.snapshot().audioCheck.loopback).toBe("spk");
  });
});

describe("meeting controller: settings", () => {
  it("the quick settings' device names win over the stored ones; with none stored the local ones are written once", async () => {
    window.localStorage.setItem("virel-assistant.audio.mic_name", "local-mic");
    window.localStorage.setItem("virel-assistant.quick.smart", "1");
    window.localStorage.setItem("virel-assistant.user_mode", "Я продаю складскую технику");
    bridge.on("patch_quick_settings", (args) => args.patch);
    const fresh = new MeetingController();
    fresh.adoptQuickSettings(null, true);
    fresh.adoptQuickSettings(null);
    expect(bridge.callsOf("patch_quick_settings")).toEqual([
      {
        patch: {
          mic_name: "local-mic",
          loopback_name: "",
          smart: true,
          screenshots_master: false,
          user_mode: "Я продаю складскую технику",
          stt_language_hints: ["en"],
        },
      },
    ]);

    const c = new MeetingController();
    c.adoptQuickSettings({ mic_name: "qs-mic", loopback_name: "qs-spk", user_mode: "Я рекрутер" } as never);
    await c.startFromAutostart();
    expect(bridge.callsOf("start_capture")[0]).toMatchObject({ micName: "qs-mic", loopbackName: "qs-spk" });
    expect(window.localStorage.getItem("virel-assistant.audio.mic_name")).toBe("qs-mic");
    expect(window.localStorage.getItem("virel-assistant.user_mode")).toBe("Я рекрутер");
    expect(c.currentUserMode()).toBe("Я рекрутер");
  });

  it("while the page's own save is under way an event's device names are not taken; its user_mode is", () => {
    const c = new MeetingController();
    c.adoptQuickSettings({ mic_name: "mine", loopback_name: "my-spk", user_mode: "" } as never);
    c.adoptQuickSettings({ mic_name: "older", loopback_name: "older-spk", user_mode: "Я юрист" } as never, false, true);
    expect(c.deviceNames()).toEqual({ mic: "mine", loopback: "my-spk" });
    expect(c.currentUserMode()).toBe("Я юрист");
    c.adoptQuickSettings({ mic_name: "newer", loopback_name: "newer-spk", user_mode: "Я юрист" } as never);
    expect(c.deviceNames()).toEqual({ mic: "newer", loopback: "newer-spk" });
  });
});
