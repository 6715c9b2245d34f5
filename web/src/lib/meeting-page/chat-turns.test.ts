import { describe, expect, it } from "vitest";
import { scriptedGet } from "@/test/scripted-get";
import { readChatTurns } from "./chat-turns";

const MEETING = "11111111-1111-4111-8111-111111111111";
const SNAP = "a".repeat(64);
const turn = (id: number, ts = id * 10, over: Record<string, unknown> = {}) => ({ id, meeting_id: MEETING, ts_ms: ts, response: `r${id}`, ...over });


const base = `/api/meetings/${MEETING}/turns`;
const first = `${base}/page?limit=500`;
const after = (cursor: string) => `${base}/page?limit=500&after=${cursor}`;

describe("readChatTurns", () => {
  it("follows cursors across pages in order", async () => {
    const get = scriptedGet({
      [first]: { turns: [turn(1), turn(2)], snapshot: SNAP, next_cursor: "c1" },
      [after("c1")]: { turns: [turn(3, 20)], snapshot: SNAP, next_cursor: null },
    });
    expect((await readChatTurns(get, MEETING)).map((t) => t.id)).toEqual([1, 2, 3]);
    expect(get.calls).toEqual([first, after("c1")]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a changed snapshot", { [first]: { turns: [turn(1)], snapshot: SNAP, next_cursor: "c1" }, [after("c1")]: { turns: [turn(2)], snapshot: "b".repeat(64), next_cursor: null } }, "chat snapshot changed"],
    ["a snapshot that is not 64 hex", { [first]: { turns: [], snapshot: "abc", next_cursor: null } }, "chat snapshot changed"],
    ["an empty cursor", { [first]: { turns: [turn(1)], snapshot: SNAP, next_cursor: "" } }, "incomplete chat page"],
    ["a cursor with no turns", { [first]: { turns: [], snapshot: SNAP, next_cursor: "c1" } }, "incomplete chat page"],
    ["a turn of another meeting", { [first]: { turns: [turn(1, 10, { meeting_id: "other" })], snapshot: SNAP, next_cursor: null } }, "incomplete chat turn"],
    ["a turn without an answer", { [first]: { turns: [turn(1, 10, { response: null })], snapshot: SNAP, next_cursor: null } }, "incomplete chat turn"],
    ["a fractional id", { [first]: { turns: [turn(1.5)], snapshot: SNAP, next_cursor: null } }, "incomplete chat turn"],
    ["a zero id", { [first]: { turns: [turn(0, 5)], snapshot: SNAP, next_cursor: null } }, "incomplete chat turn"],
    ["a repeated id", { [first]: { turns: [turn(1, 10), turn(1, 20)], snapshot: SNAP, next_cursor: null } }, "duplicate chat turn"],
    ["an older turn after a newer one", { [first]: { turns: [turn(2, 20), turn(3, 10)], snapshot: SNAP, next_cursor: null } }, "chat page out of order"],
    ["a lower id at the same instant", { [first]: { turns: [turn(3, 10), turn(2, 10)], snapshot: SNAP, next_cursor: null } }, "chat page out of order"],
    ["a repeated cursor", { [first]: { turns: [turn(1)], snapshot: SNAP, next_cursor: "c1" }, [after("c1")]: { turns: [turn(2)], snapshot: SNAP, next_cursor: "c1" } }, "chat cursor did not advance"],
  ])("fails on %s", async (_name, pages, message) => {
    await expect(readChatTurns(scriptedGet(pages), MEETING)).rejects.toThrow(message);
  });

  it("passes on failures other than 404", async () => {
    await expect(readChatTurns(scriptedGet({ [first]: new Error("HTTP 500: boom") }), MEETING)).rejects.toThrow("HTTP 500: boom");
  });

  describe("older offset list after a 404", () => {
    const legacy = (offset: number) => `${base}?limit=1000&offset=${offset}`;
    const many = (from: number, count: number) => Array.from({ length: count }, (_, i) => turn(from + i));

    it("reads until a short page", async () => {
      const get = scriptedGet({ [first]: new Error("HTTP 404: not found"), [legacy(0)]: many(1, 1000), [legacy(1000)]: many(1001, 2) });
      expect(await readChatTurns(get, MEETING)).toHaveLength(1002);
      expect(get.calls).toEqual([first, legacy(0), legacy(1000)]);
    });

    it.each<[string, unknown, string]>([
      ["not a list", { turns: [] }, "incomplete legacy chat"],
      ["more than a page", many(1, 1001), "incomplete legacy chat"],
      ["a repeated id", [turn(1), turn(1)], "duplicate legacy chat turn"],
      ["an entry that is not a turn", [turn(1), null], "incomplete legacy chat"],
      ["a turn without an answer", [turn(1, 10, { response: null })], "incomplete legacy chat"],
      ["a turn without a usable id", [turn(1), { ...turn(2), id: "2" }], "incomplete legacy chat"],
    ])("fails on %s", async (_name, page, message) => {
      await expect(readChatTurns(scriptedGet({ [first]: new Error("HTTP 404"), [legacy(0)]: page }), MEETING)).rejects.toThrow(message);
    });
  });
});
