import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { setReportSink } from "@/lib/report";
import { LiveTranscript, mergeLines, RESTORE_FAILED_TEXT, type HistoryApi, type TranscriptPage } from "./live-transcript";
import type { DurableLine } from "./transcript";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const MEETING = "m1";
const line = (id: number, extra: Partial<DurableLine> = {}): DurableLine => ({
  id,
  meeting_id: MEETING,
  channel: "K",
  text: `line ${id}`,
  is_final: true,
  ts_ms: id * 1000,
  stream_id: "K-old",
  source_event_ids: [`e${id}`],
  ...extra,
});

function api(over: Partial<HistoryApi> = {}): HistoryApi & { pages: TranscriptPage[] } {
  const pages: TranscriptPage[] = [];
  return {
    pages,
    currentMeetingId: async () => MEETING,
    loadTurns: async () => [],
    loadTranscript: async () => ({ lines: [line(1)], live_cursor: "c1" }),
    loadAfter: async () => pages.shift() ?? { lines: [] },
    ...over,
  };
}

const kDelta = (seq: number, text: string, stream = "K-live") => ({
  channel: "K",
  session_seq: 3,
  timeline: "capture-v2",
  stream_id: stream,
  message_seq: seq,
  tokens: [{ text, start_ms: seq, recording_ms: 5000 + seq, segment_id: "s", is_final: true, event_id: `k${seq}` }],
});

describe("live transcript", () => {
  it("before any meeting start the context gate lets questions through", () => {
    const live = new LiveTranscript(api());
    expect(live.contextCurrent()).toBe(true);
  });

  it("a start restores the history, hands the turns over and makes the context current", async () => {
    const turns = [{ id: 1, response: "r" }];
    const live = new LiveTranscript(api({ loadTurns: async () => turns }));
    const seen: unknown[] = [];
    live.onTurns = (t, first) => seen.push([t, first]);
    const run = live.start(MEETING);
    expect(live.contextCurrent()).toBe(false);
    await run;
    expect(seen).toEqual([[turns, 1000]]);
    expect(live.contextCurrent()).toBe(true);
    expect(live.lines().map((l) => l.text)).toEqual(["line 1"]);
    expect(live.coachText()).toBe("Собеседник: line 1");
    live.dispose();
  });

  it("a failed load is tried once more after 400 ms", async () => {
    let attempts = 0;
    const live = new LiveTranscript(
      api({
        loadTranscript: async () => {
          attempts += 1;
          if (attempts === 1) throw new Error("503");
          return { lines: [], live_cursor: "c" };
        },
      }),
    );
    const run = live.start(MEETING);
    await vi.advanceTimersByTimeAsync(399);
    expect(attempts).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(attempts).toBe(2);
    expect(live.contextCurrent()).toBe(true);
    live.dispose();
  });

  it.each([
    ["no meeting id", { currentMeetingId: async () => null }, null],
    ["another meeting's line", { loadTranscript: async () => ({ lines: [line(1, { meeting_id: "m2" })], live_cursor: "c" }) }, MEETING],
    ["no live cursor", { loadTranscript: async () => ({ lines: [], live_cursor: null }) }, MEETING],
  ])("%s blocks questions until a restore succeeds", async (_name, over, meetingId) => {
    const live = new LiveTranscript(api(over as Partial<HistoryApi>));
    const run = live.start(meetingId);
    await vi.advanceTimersByTimeAsync(500);
    await run;
    expect(live.contextCurrent()).toBe(false);
    live.dispose();
  });

  it("a failed restore shows the warning and reports its error; the gate's retry can succeed", async () => {
    const reports: unknown[][] = [];
    setReportSink({ captureMessage: (...args) => reports.push(args), captureError: (...args) => reports.push(args) });
    onTestFinished(() => setReportSink(null));
    const failure = new Error("down");
    let fail = true;
    const live = new LiveTranscript(
      api({
        loadTranscript: async () => {
          if (fail) throw failure;
          return { lines: [], live_cursor: "c" };
        },
      }),
    );
    const run = live.start(MEETING);
    await vi.advanceTimersByTimeAsync(400);
    await run;
    expect(live.warning).toBe(RESTORE_FAILED_TEXT);
    expect(reports).toEqual([[failure, "warning", { stage: "resume_history_restore" }]]);
    fail = false;
    const ok = live.ensureContext();
    await vi.advanceTimersByTimeAsync(0);
    expect(await ok).toBe(true);
    expect(live.warning).toBeNull();
    live.dispose();
  });

  it("the sync adds new lines after the cursor every 1.5 s; a line without provenance fails it", async () => {
    const history = api();
    const live = new LiveTranscript(history);
    await live.start(MEETING);
    history.pages.push({ lines: [line(2)], live_cursor: "c2" });
    await vi.advanceTimersByTimeAsync(1500);
    expect(live.lines().map((l) => l.text)).toEqual(["line 1", "line 2"]);
    expect(live.liveCursor).toBe("c2");
    history.pages.push({ lines: [line(3, { source_event_ids: [] })] });
    await vi.advanceTimersByTimeAsync(1500);
    expect(live.contextCurrent()).toBe(false);
    expect(live.warning).toBe(RESTORE_FAILED_TEXT);
    live.dispose();
  });

  it("a replacing page keeps only the older remembered lines", async () => {
    const history = api({ loadTranscript: async () => ({ lines: [line(1), line(5)], live_cursor: "c1" }) });
    const live = new LiveTranscript(history);
    await live.start(MEETING);
    history.pages.push({ lines: [line(6)], replace_snapshot: true, replace_from_ms: 4000 });
    await vi.advanceTimersByTimeAsync(1500);
    expect(live.durable.map((l) => l.id)).toEqual([1, 6]);
    live.dispose();
  });

  it("system-sound speech moves the context sequence and the latest event id", async () => {
    const live = new LiveTranscript(api());
    live.applyDelta(kDelta(1, "hello"));
    expect(live.contextSequence).toBe(1);
    expect(live.latestKEventId).toBe(`${live.overlaySessionId}:3:1`);
    live.applyDelta({ ...kDelta(2, "<end>"), tokens: [{ text: "<end>" }] });
    expect(live.contextSequence).toBe(1);
    live.applyDelta({ channel: "M", session_seq: 1, timeline: "capture-v2", stream_id: "M", message_seq: 1, tokens: [{ text: "me", recording_ms: 1, segment_id: "m", is_final: true, event_id: "m1" }] });
    expect(live.contextSequence).toBe(1);
    live.dispose();
  });

  it("a replaced live stream asks for a reconcile and a restore", async () => {
    const history = api();
    const live = new LiveTranscript(history);
    await live.start(MEETING);
    live.applyDelta(kDelta(1, "a"));
    expect(live.contextCurrent()).toBe(true);
    const load = vi.spyOn(history, "loadTranscript");
    live.applyDelta(kDelta(1, "b", "K-next"));
    expect(live.contextCurrent()).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalled();
    expect(live.contextCurrent()).toBe(true);
    live.dispose();
  });

  it("a recovery warning blocks questions until the next restore", async () => {
    const live = new LiveTranscript(api());
    await live.start(MEETING);
    live.recoveryWarning();
    expect(live.contextCurrent()).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(live.contextCurrent()).toBe(true);
    live.dispose();
  });

  it("a new meeting renews the session ids and empties the model without restoring", () => {
    const history = api();
    const load = vi.spyOn(history, "loadTranscript");
    const live = new LiveTranscript(history);
    live.applyDelta(kDelta(1, "hello"));
    const before = live.overlaySessionId;
    live.newMeeting();
    expect(live.overlaySessionId).not.toBe(before);
    expect([live.contextSequence, live.latestKEventId, live.lines()]).toEqual([0, null, []]);
    expect(load).not.toHaveBeenCalled();
    expect(live.contextCurrent()).toBe(true);
    live.dispose();
  });

  it("a clear forgets the restore so the gate lets questions through", async () => {
    const live = new LiveTranscript(api({ loadTranscript: () => Promise.reject("down") }));
    const run = live.start(MEETING);
    await vi.advanceTimersByTimeAsync(400);
    await run;
    expect(live.contextCurrent()).toBe(false);
    live.clear();
    expect(live.contextCurrent()).toBe(true);
    live.dispose();
  });
});

describe("mergeLines", () => {
  it("the new line wins on the same id; order by time, then channel when positions exist, then id", () => {
    const merged = mergeLines(
      [line(1, { text: "old" }), line(2, { ts_ms: 5000, channel: "M", recording_ms: 1 })],
      [line(1, { text: "new" }), line(3, { ts_ms: 5000, channel: "K" })],
    );
    expect(merged.map((l) => [l.id, l.text])).toEqual([
      [1, "new"],
      [3, "line 3"],
      [2, "line 2"],
    ]);
  });
});
