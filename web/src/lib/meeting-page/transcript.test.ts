import { describe, expect, it } from "vitest";
import { scriptedGet } from "@/test/scripted-get";
import {
  applyLivePageToBuffer,
  completeWithBuffer,
  countConfirmedWords,
  createBuffer,
  lineTime,
  mergeTranscriptLines,
  readFullTranscript,
  readTranscriptPage,
  replaceFrom,
  searchTranscript,
  transcriptToText,
  type StoredTranscriptLine,
} from "./transcript";

const MEETING = "11111111-1111-4111-8111-111111111111";
const line = (id: number, ts: number, over: Partial<StoredTranscriptLine> = {}): StoredTranscriptLine => ({
  id, ts_ms: ts, channel: "K", text: `t${id}`, is_final: true, ...over,
});
const ids = (lines: readonly StoredTranscriptLine[]) => lines.map((l) => l.id);

const page = (limit: number, cursor = "") => `/api/meetings/${MEETING}/transcript/page?limit=${limit}${cursor}&include_drafts=true`;

describe("mergeTranscriptLines", () => {
  it("keeps the later copy of an id and orders by time then id", () => {
    const merged = mergeTranscriptLines([line(2, 10), line(1, 10), line(3, 5)], [line(2, 10, { text: "new" })]);
    expect(ids(merged)).toEqual([3, 1, 2]);
    expect(merged[2]!.text).toBe("new");
  });

  it.each([
    ["with recording positions the channel decides", true, [5, 4]],
    ["without them the id decides", false, [4, 5]],
  ])("at one instant: %s", (_name, recorded, order) => {
    const m = line(4, 100, { channel: "M", ...(recorded ? { recording_ms: 1 } : {}) });
    const k = line(5, 100, { channel: "K" });
    expect(ids(mergeTranscriptLines([m], [k]))).toEqual(order);
  });
});

it("counts words of confirmed lines only", () => {
  expect(countConfirmedWords([line(1, 0, { text: "  one  two\nthree " }), line(2, 1, { text: "draft words", is_final: false })])).toBe(3);
});

describe("readTranscriptPage", () => {
  it("cleans markers, drops emptied lines and walks older pages until enough confirmed words", async () => {
    const words = (n: number) => Array.from({ length: n }, () => "w").join(" ");
    const get = scriptedGet({
      [page(60)]: { lines: [line(3, 30, { text: `${words(20)}<fin>` }), line(4, 40, { text: "<end>" })], older_cursor: "o1", live_cursor: "L" },
      [page(60, "&before=o1")]: { lines: [line(2, 20, { text: words(19) })], older_cursor: "o2" },
      [page(60, "&before=o2")]: { lines: [line(1, 10, { text: "last" })], older_cursor: "o3" },
    });
    const result = await readTranscriptPage(get, MEETING, { limit: 60, minConfirmedWords: 40 });
    expect(ids(result.lines)).toEqual([1, 2, 3]);
    expect(result.lines[2]!.text).toBe(words(20));
    expect(result.older_cursor).toBe("o3");
    expect(result.live_cursor).toBe("L");
  });

  it("fails when an older cursor repeats", async () => {
    const get = scriptedGet({
      [page(60)]: { lines: [], older_cursor: "o1" },
      [page(60, "&before=o1")]: { lines: [], older_cursor: "o1" },
    });
    await expect(readTranscriptPage(get, MEETING, { limit: 60, minConfirmedWords: 40 })).rejects.toThrow("transcript cursor did not advance");
  });

  it("falls back to the whole list when the first page is not served", async () => {
    const get = scriptedGet({
      [page(60)]: new Error("HTTP 404: Not Found"),
      [`/api/meetings/${MEETING}/transcript?limit=10000&include_drafts=true`]: [line(1, 500), line(2, 600, { text: "<fin>" })],
    });
    const result = await readTranscriptPage(get, MEETING, { limit: 60 });
    expect(result).toMatchObject({ total: 1, base_ts_ms: 500, older_cursor: null, live_cursor: null, has_more_older: false });
  });

  it("does not fall back for a later page", async () => {
    const get = scriptedGet({ [page(60, "&before=o1")]: new Error("HTTP 404") });
    await expect(readTranscriptPage(get, MEETING, { limit: 60, before: "o1" })).rejects.toThrow("HTTP 404");
  });
});

describe("readFullTranscript", () => {
  it("reads back to the first line", async () => {
    const get = scriptedGet({
      [page(500)]: { lines: [line(3, 30)], older_cursor: "a" },
      [page(500, "&before=a")]: { lines: [line(1, 10), line(2, 20)], older_cursor: null },
    });
    expect(ids((await readFullTranscript(get, MEETING)).lines)).toEqual([1, 2, 3]);
  });

  it("reads a meeting whose pages are not served from its full list", async () => {
    const get = scriptedGet({
      [page(500)]: new Error("HTTP 404: Not Found"),
      [`/api/meetings/${MEETING}/transcript?limit=10000&include_drafts=true`]: [line(1, 500), line(2, 600)],
    });
    expect(ids((await readFullTranscript(get, MEETING)).lines)).toEqual([1, 2]);
    expect(get.calls).toHaveLength(2);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["newer lines remain", { [page(500)]: { lines: [], has_more_newer: true } }, "incomplete transcript snapshot"],
    ["older lines remain without a cursor", { [page(500)]: { lines: [], has_more_older: true } }, "incomplete transcript snapshot"],
    ["a cursor repeats", { [page(500)]: { lines: [], older_cursor: "a" }, [page(500, "&before=a")]: { lines: [], older_cursor: "a" } }, "transcript cursor did not advance"],
  ])("fails when %s", async (_name, pages, message) => {
    await expect(readFullTranscript(scriptedGet(pages), MEETING)).rejects.toThrow(message);
  });
});

describe("snapshot buffers", () => {
  it("drops loaded and buffered lines from a replaced instant before merging live lines", () => {
    let buffer = createBuffer();
    buffer = applyLivePageToBuffer(buffer, { lines: [line(10, 100)] });
    buffer = applyLivePageToBuffer(buffer, { lines: [line(11, 60, { text: "fixed" })], replace_snapshot: true, replace_from_ms: 50 });
    const loaded = [line(1, 10), line(2, 50), line(3, 70)];
    const done = completeWithBuffer(loaded, buffer);
    expect(ids(done)).toEqual([1, 11]);
    expect(buffer.touched).toBe(true);
  });

  it("a replacement without an instant replaces everything", () => {
    const buffer = applyLivePageToBuffer(createBuffer(), { lines: [], replace_snapshot: true });
    expect(completeWithBuffer([line(1, 10)], buffer)).toEqual([]);
  });

  it("an untouched buffer leaves the load as it is", () => {
    const buffer = applyLivePageToBuffer(createBuffer(), { lines: [] });
    expect(buffer.touched).toBe(false);
    expect(ids(completeWithBuffer([line(2, 20), line(1, 10)], buffer))).toEqual([1, 2]);
  });

  it("replaceFrom keeps only the older shown lines", () => {
    expect(ids(replaceFrom([line(1, 10), line(2, 20)], 20, [line(3, 25)]))).toEqual([1, 3]);
  });
});

describe("text and search", () => {
  it("writes each line with label, time from the first line and the draft label", () => {
    const t = (key: string, params?: Record<string, unknown>) => key.replace("{number}", String(params?.number ?? ""));
    const text = transcriptToText(
      [line(1, 1_000, { channel: "M", text: "привет" }), line(2, 3_726_000, { speaker: "2", text: "ответ", is_final: false })],
      t,
      "Черновик",
    );
    expect(text).toBe("Я · 00:00\nпривет\n\nСобеседник 2 · 01:02:05 · Черновик\nответ");
  });

  it.each([
    [0, "00:00"],
    [59_999, "00:59"],
    [3_599_000, "59:59"],
    [3_600_000, "01:00:00"],
    [36_000_000, "10:00:00"],
  ])("a line %i ms after the base reads %s", (offset, shown) => {
    expect(lineTime(line(1, 5_000 + offset), 5_000)).toBe(shown);
    expect(lineTime(line(1, 0, { recording_ms: offset }), 5_000)).toBe(shown);
  });

  it("matches case-insensitively on the trimmed query", () => {
    const lines = [line(1, 0, { text: "Бюджет утверждён" }), line(2, 1, { text: "другое" })];
    expect(ids(searchTranscript(lines, "  БЮДЖЕТ "))).toEqual([1]);
  });
});
