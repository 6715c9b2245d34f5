import { describe, expect, it } from "vitest";
import {
  applyTranscriptDelta,
  coachTranscriptText,
  createTranscriptState,
  displayLines,
  latestChannelOrder,
  priorLinesOf,
  reconcileDurableLines,
  speakerLabel,
  timelineLines,
  type DeltaToken,
  type TranscriptDelta,
  type TranscriptState,
} from "./transcript";

const tok = (text: string, ms: number, extra: Partial<DeltaToken> = {}): DeltaToken => ({
  text,
  start_ms: ms,
  recording_ms: ms,
  segment_id: "s1",
  ...extra,
});
const final = (text: string, ms: number, eventId: string, extra: Partial<DeltaToken> = {}) =>
  tok(text, ms, { is_final: true, event_id: eventId, ...extra });

const delta = (channel: "M" | "K", seq: number, tokens: DeltaToken[], extra: Partial<TranscriptDelta> = {}): TranscriptDelta => ({
  channel,
  session_seq: 1,
  timeline: "capture-v2",
  stream_id: `${channel}-stream-a`,
  message_seq: seq,
  tokens,
  ...extra,
});

function fold(...deltas: TranscriptDelta[]): TranscriptState {
  return deltas.reduce((s, d) => applyTranscriptDelta(s, d, 1000), createTranscriptState(true, 0));
}

const texts = (s: TranscriptState) => timelineLines(s).map((l) => `${l.channel}|${l.text}|${l.draft ? "draft" : l.partial ? "partial" : "final"}`);

describe("applyTranscriptDelta", () => {
  it("drops a repeated message_seq of the live stream and applies a higher one", () => {
    const one = fold(delta("M", 1, [tok("hello", 0)]));
    const repeated = applyTranscriptDelta(one, delta("M", 1, [tok("other", 0)]));
    expect(repeated).toBe(one);
    const next = applyTranscriptDelta(one, delta("M", 2, [tok("hello there", 0)]));
    expect(texts(next)).toEqual(["M|hello there|partial"]);
  });

  it("two folds from one state leave that state, and each other, as they were", () => {
    const one = fold(delta("M", 1, [final("first ", 0, "e1")]));
    const left = applyTranscriptDelta(one, delta("M", 2, [final("left", 100, "e2")]));
    const right = applyTranscriptDelta(one, delta("M", 2, [final("right", 100, "e3")]));
    const further = applyTranscriptDelta(left, delta("M", 3, [final(" more", 200, "e4")]));
    expect(texts(one)).toEqual(["M|first |final"]);
    expect(texts(left)).toEqual(["M|first left|final"]);
    expect(texts(right)).toEqual(["M|first right|final"]);
    expect(texts(further)).toEqual(["M|first left more|final"]);
    expect([...(right.timeline?.finals.values() ?? [])].map((t) => t.event_id)).toEqual(["e1", "e3"]);
    expect(one.timeline?.finals.has("e2")).toBe(false);
    expect(right.timeline?.finals.has("e2")).toBe(false);
  });

  it("ignores a delta of a stream the channel has already left", () => {
    const s = fold(delta("M", 1, [tok("old", 0)]), delta("M", 1, [tok("new", 10)], { stream_id: "M-stream-b" }));
    const late = applyTranscriptDelta(s, delta("M", 2, [tok("late", 20)]));
    expect(late).toBe(s);
  });

  it("a replaced stream turns its provisional tokens into drafts", () => {
    const s = fold(delta("M", 1, [tok("old ", 0)]), delta("M", 1, [tok("new", 100)], { stream_id: "M-stream-b" }));
    expect(texts(s)).toEqual(["M|old |draft", "M|new|partial"]);
  });

  it("a revised provisional token keeps its order, so its line keeps its id", () => {
    const a = fold(delta("K", 1, [tok("hel", 500)]));
    const b = applyTranscriptDelta(a, delta("K", 2, [tok("hello", 500)]));
    expect(timelineLines(b)[0].id).toBe(timelineLines(a)[0].id);
    expect(timelineLines(b)[0].text).toBe("hello");
  });

  it.each([
    ["an error with no tokens keeps the provisional words as drafts", { error_code: 503, tokens: [] }, ["M|maybe|draft"]],
    ["no tokens without an end drops the provisional words", { tokens: [] }, []],
    ["finished keeps them as drafts", { finished: true, tokens: [] }, ["M|maybe|draft"]],
  ])("%s", (_name, extra, expected) => {
    const s = fold(delta("M", 1, [tok("maybe", 0)]), delta("M", 2, [], extra as Partial<TranscriptDelta>));
    expect(texts(s)).toEqual(expected);
  });

  it.each([
    ["no recording position", { recording_ms: undefined }],
    ["empty segment", { segment_id: "" }],
    ["empty text", { text: "" }],
  ])("skips a token with %s", (_name, extra) => {
    const s = fold(delta("M", 1, [{ ...tok("word", 0), ...extra } as DeltaToken]));
    expect(timelineLines(s)).toEqual([]);
  });

  it("a final token without an event id is dropped; a non-final one with an event id is a draft", () => {
    const s = fold(delta("M", 1, [tok("gone", 0, { is_final: true }), tok("kept", 10, { event_id: "e9" })]));
    expect(texts(s)).toEqual(["M|kept|draft"]);
  });

  it("malformed deltas change nothing", () => {
    const s = createTranscriptState(true, 0);
    for (const bad of [null, {}, { channel: "X" }, { channel: "M", tokens: "text" }] as TranscriptDelta[]) {
      const next = applyTranscriptDelta(s, bad);
      expect(timelineLines(next)).toEqual([]);
    }
  });

  it("legacy deltas get segments from the markers and event ids for final tokens", () => {
    const s = createTranscriptState(true, 1000);
    const d = (seq: number, tokens: DeltaToken[]) => ({ channel: "M", session_seq: 7, tokens, message_seq: seq });
    const a = applyTranscriptDelta(s, d(1, [{ text: "one", start_ms: 5, is_final: true }, { text: "<end>" }, { text: "two", start_ms: 9 }]), 3000);
    const lines = timelineLines(a);
    expect(lines.map((l) => [l.group, l.text, l.atMs])).toEqual([
      ["legacy:M:7:0", "one", 2005],
      ["legacy:M:7:1", "two", 2009],
    ]);
    expect(a.timeline?.finals.has("legacy:M:7:0:0")).toBe(true);
  });

  it("a legacy delta of markers only ends the stream", () => {
    const a = applyTranscriptDelta(createTranscriptState(true, 0), { channel: "K", session_seq: 1, tokens: [{ text: "hm", start_ms: 0 }] }, 0);
    const b = applyTranscriptDelta(a, { channel: "K", session_seq: 1, tokens: [{ text: "<fin>" }] }, 0);
    expect(texts(b)).toEqual(["K|hm|draft"]);
  });
});

describe("timelineLines", () => {
  it("interleaves two channels word by word and joins one speaker's words within 60 s", () => {
    const s = fold(
      delta("M", 1, [final("I ", 0, "m1"), final("think ", 2000, "m2"), final("so", 70_000, "m3")]),
      delta("K", 1, [final("yes ", 1000, "k1", { speaker: "1" })]),
    );
    expect(timelineLines(s).map((l) => `${l.channel}:${l.text}`)).toEqual(["M:I ", "K:yes ", "M:think ", "M:so"]);
    const solo = fold(delta("M", 1, [final("a ", 0, "m1"), final("b ", 1000, "m2"), final("c", 61_000, "m3")]));
    expect(timelineLines(solo).map((l) => l.text)).toEqual(["a b ", "c"]);
  });

  it("a token glued to the previous word stays in that word", () => {
    const s = fold(delta("M", 1, [final("wo", 0, "a"), final("rd", 10, "b"), final(" next", 20, "c")]));
    expect(timelineLines(s).map((l) => l.text)).toEqual(["word next"]);
  });

  // A meeting's lines are worked out delta by delta from the previous ones; they must be exactly
  // what the whole timeline gives when worked out afresh (a copy of it has no earlier work).
  it.each([1, 2, 3, 4, 5, 6])("lines kept up delta by delta equal the lines worked out afresh (seed %d)", (seed) => {
    let random = seed * 7919;
    const next = (n: number) => {
      random = (random * 48271) % 2147483647;
      return random % n;
    };
    const words = ["yes ", "no ", " so", "we", "ll ", "  ", "ok "];
    let s = createTranscriptState(true, 0);
    const clock = { M: 0, K: 0 };
    const seq = { M: 0, K: 0 };
    const stream = { M: 0, K: 0 };
    let event = 0;
    for (let step = 0; step < 400; step++) {
      const ch = next(3) === 0 ? "K" : "M";
      if (next(40) === 0) stream[ch] += 1;
      const tokens: DeltaToken[] = [];
      const count = 1 + next(4);
      for (let i = 0; i < count; i++) {
        // Mostly forward in time, now and then a token from earlier (a late channel).
        clock[ch] += next(10) === 0 ? -next(3000) : next(2500);
        const at = Math.max(0, clock[ch]);
        const extra: Partial<DeltaToken> = { segment_id: `s${Math.floor(at / 9000)}`, speaker: ch === "K" ? String(1 + next(2)) : null };
        tokens.push(next(2) === 0 ? final(words[next(words.length)], at, `e${event++}`, extra) : tok(words[next(words.length)], at, extra));
      }
      seq[ch] += 1;
      s = applyTranscriptDelta(s, delta(ch, seq[ch], tokens, { stream_id: `${ch}-${stream[ch]}`, finished: next(25) === 0 }), 1000);
      // Lines are not read after every delta: a page renders after several at times.
      if (next(3) === 0 || step === 399) {
        const kept = timelineLines(s);
        const afresh = timelineLines({ ...s, timeline: s.timeline && { ...s.timeline } });
        expect(kept).toEqual(afresh);
      }
    }
  });
});

describe("speakerLabel", () => {
  const hex = "0123456789abcdef0123456789abcdef";
  it.each([
    [{ channel: "M" }, "Я"],
    [{ channel: "K" }, "Собеседник"],
    [{ channel: "K", speaker: "2" }, "Собеседник 2"],
    [{ channel: "K", speaker: "2", speaker_number: 5 }, "Собеседник 5"],
    [{ channel: "K", speaker: "123" }, "Собеседник 123"],
    [{ channel: "K", speaker: "1234" }, "Собеседник"],
    [{ channel: "K", speaker: "02" }, "Собеседник"],
    [{ channel: "K", speaker: `macos-v1:${hex}:3` }, "Собеседник 3"],
    [{ channel: "K", speaker: `macos-v1:${hex.toUpperCase()}:3` }, "Собеседник"],
    [{ channel: "K", speaker: "spk", speaker_number: 4 }, "Собеседник"],
    [{ channel: "K", speaker: "2", speaker_number: 0 }, "Собеседник 2"],
  ])("%j → %s", (line, expected) => {
    expect(speakerLabel(line)).toBe(expected);
  });
});

describe("coachTranscriptText", () => {
  it("leaves drafts out and marks the unconfirmed rest of a partial line", () => {
    const s = fold(
      delta("M", 1, [final("Hello ", 0, "m1"), tok("wor", 10)]),
      delta("K", 1, [tok("lost", 30)]),
      delta("K", 1, [final("Hi", 20, "k1", { speaker: "1" })], { stream_id: "K-stream-b" }),
    );
    expect(coachTranscriptText(s, [])).toBe("Я: Hello [Черновик] wor\nСобеседник 1: Hi");
  });

  it("puts the durable history first by time", () => {
    const prior = priorLinesOf([{ id: 1, channel: "K", text: "earlier", is_final: true, ts_ms: 0, recording_ms: 0 }]);
    const s = fold(delta("M", 1, [final("now", 5000, "m1")]));
    expect(coachTranscriptText(s, prior)).toBe("Собеседник: earlier\nЯ: now");
  });
});

describe("latestChannelOrder", () => {
  it("counts confirmed and provisional tokens but not drafts", () => {
    const s = fold(delta("K", 1, [final("a", 0, "k1"), tok("b", 10)]));
    expect(latestChannelOrder(s, "K")).toBe(2);
    const replaced = applyTranscriptDelta(s, delta("K", 1, [], { stream_id: "K-b", finished: true }));
    expect(latestChannelOrder(replaced, "K")).toBe(1);
    expect(latestChannelOrder(s, "M")).toBe(0);
  });
});

describe("reconcileDurableLines", () => {
  const live = () =>
    fold(
      delta("M", 1, [final("covered", 0, "e1"), tok("draft", 10, { segment_id: "s2" })]),
      delta("M", 1, [tok("live", 20, { segment_id: "s3" })], { stream_id: "M-stream-b" }),
    );

  it("removes covered events and drafts of complete streams; keeps lines of the live stream out", () => {
    const { state, lines } = reconcileDurableLines(
      live(),
      [
        { id: 1, channel: "M", text: "covered", is_final: true, stream_id: "M-stream-a", source_event_ids: ["e1"], stream_complete: true },
        { id: 2, channel: "M", text: "live", is_final: false, stream_id: "M-stream-b" },
      ],
      true,
    );
    expect(lines.map((l) => l.id)).toEqual([1]);
    expect(texts(state)).toEqual(["M|live|partial"]);
  });

  it("without complete streams a draft stays unless its segment is held provisionally", () => {
    const base = live();
    const kept = reconcileDurableLines(base, [{ id: 1, channel: "M", stream_id: "M-stream-a", source_event_ids: ["e1"], is_final: true, stream_complete: true }], false);
    expect(texts(kept.state)).toEqual(["M|draft|draft", "M|live|partial"]);
    const dropped = reconcileDurableLines(base, [{ id: 3, channel: "M", stream_id: "M-stream-a", segment_id: "s2", is_final: false }], false);
    expect(texts(dropped.state)).toEqual(["M|covered|final", "M|live|partial"]);
  });

  it("returns the same state when nothing was removed", () => {
    const base = live();
    expect(reconcileDurableLines(base, [], true).state).toBe(base);
  });
});

describe("displayLines", () => {
  it("merges durable and live lines by time, durable drafts marked", () => {
    const prior = priorLinesOf([
      { id: "a", channel: "M", text: "first", is_final: true, ts_ms: 1_700_000_000_000 },
      { id: "b", channel: "K", text: " ", is_final: true, ts_ms: 1_700_000_000_500 },
      { id: "c", channel: "K", text: "maybe", is_final: false, ts_ms: 1_700_000_090_000 },
    ]);
    const s = fold(delta("K", 1, [final("live", 60_000, "k1")]));
    expect(displayLines(s, prior).map((l) => [l.id, l.t, l.partial, l.draft])).toEqual([
      ["prior-a", "00:00", false, false],
      ["K:s1:1", "01:00", false, false],
      ["prior-c", "01:30", true, true],
    ]);
  });
});
