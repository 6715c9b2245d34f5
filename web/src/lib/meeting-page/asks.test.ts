import { describe, expect, it, vi } from "vitest";
import {
  ASK_STOPPED,
  attachmentSizeText,
  chooseAttachments,
  pendingAskKey,
  rejectedAttachment,
  runPendingAsk,
  sha256Hex,
  type AskResult,
  type AskStatus,
  type PendingAskDeps,
} from "./asks";

const MEETING = "11111111-1111-4111-8111-111111111111";
const STORED_ID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const NEW_ID = "12345678-1234-4234-9234-123456789abc";
const RECEIPT = { version: "full-v1", mode: "full", complete: true, snapshot_sha256: "f".repeat(64) };
const result = (context: object = RECEIPT): AskResult => ({ id: 7, answer: "ok", context: context as AskResult["context"] });

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) { return this.items.get(key) ?? null; }
  setItem(key: string, value: string) { this.items.set(key, value); }
  removeItem(key: string) { this.items.delete(key); }
}

function deps(over: Partial<PendingAskDeps> & { statuses?: Array<AskStatus | Error> } = {}) {
  const storage = new MemoryStorage();
  const statuses = over.statuses ?? [];
  const readStatus = vi.fn(async (_id: string) => {
    const next = statuses.shift();
    if (next === undefined) throw new Error("no more statuses");
    if (next instanceof Error) throw next;
    return next;
  });
  const d = {
    storage,
    send: vi.fn(async (_id: string) => result()),
    readStatus,
    newId: () => NEW_ID,
    now: () => 1000,
    sleep: vi.fn(async () => {}),
    ...over,
  };
  if (over.readStatus === undefined) d.readStatus = readStatus;
  return d;
}

const payload = { question: "Что решили?" };

describe("pending-ask key", () => {
  it("hashes the compact JSON of the payload with its keys in order", async () => {
    const withFiles = { question: "q", userMode: "", files: [{ name: "a.txt", dataBase64: "eA==", mediaType: "text/plain" }] };
    expect(await pendingAskKey(MEETING, withFiles)).toBe(
      `assistant.ask.pending.v1:${MEETING}:${await sha256Hex('{"question":"q","userMode":"","files":[{"name":"a.txt","dataBase64":"eA==","mediaType":"text/plain"}]}')}`,
    );
    expect(await sha256Hex("abc")).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  });

  it("changes with one character of the question or an added file", async () => {
    const keys = new Set([
      await pendingAskKey(MEETING, { question: "q" }),
      await pendingAskKey(MEETING, { question: "q!" }),
      await pendingAskKey(MEETING, { question: "q", userMode: "", files: [] }),
    ]);
    expect(keys.size).toBe(3);
    expect(await pendingAskKey(MEETING, { question: "q" })).toBe(await pendingAskKey(MEETING, { question: "q" }));
  });
});

describe("runPendingAsk", () => {
  it("stores the id while sending and removes it after a checked answer", async () => {
    const d = deps();
    const key = await pendingAskKey(MEETING, payload);
    d.send = vi.fn(async (id: string) => {
      expect(JSON.parse(d.storage.getItem(key)!)).toEqual({ id: NEW_ID, created: 1000 });
      expect(id).toBe(NEW_ID);
      return result();
    });
    await expect(runPendingAsk(MEETING, payload, d)).resolves.toMatchObject({ id: 7 });
    expect((d.storage as MemoryStorage).items.size).toBe(0);
  });

  it("re-uses a stored id and only reads the status", async () => {
    const d = deps({ statuses: [{ status: "pending" }, { status: "completed", result: result(), context: RECEIPT }] });
    d.storage.setItem(await pendingAskKey(MEETING, payload), JSON.stringify({ id: STORED_ID, created: 5 }));
    await expect(runPendingAsk(MEETING, payload, d)).resolves.toMatchObject({ id: 7 });
    expect(d.send).not.toHaveBeenCalled();
    expect(d.readStatus).toHaveBeenCalledWith(STORED_ID);
    expect(d.sleep).toHaveBeenCalledTimes(1);
    expect((d.storage as MemoryStorage).items.size).toBe(0);
  });

  it.each([
    ["an id that is not a version-4 UUID", { id: "aaaaaaaa-bbbb-1ccc-8ddd-eeeeeeeeeeee", created: 5 }],
    ["a missing creation time", { id: STORED_ID }],
    ["text that is not JSON", "{"],
  ])("fails without a request on %s and drops the entry", async (_name, entry) => {
    const d = deps();
    const key = await pendingAskKey(MEETING, payload);
    d.storage.setItem(key, typeof entry === "string" ? entry : JSON.stringify(entry));
    await expect(runPendingAsk(MEETING, payload, d)).rejects.toThrow("coach_context_unavailable");
    expect(d.send).not.toHaveBeenCalled();
    expect(d.readStatus).not.toHaveBeenCalled();
    expect((d.storage as MemoryStorage).items.size).toBe(0);
  });

  it.each([
    ["HTTP 429: slow down"],
    ["HTTP 404"],
    ["HTTP 422: bad"],
    ["upstream said coach_context_not_started"],
  ])("a send refused with %s drops the entry without status reads", async (message) => {
    const d = deps({ send: vi.fn(async () => { throw new Error(message); }) });
    await expect(runPendingAsk(MEETING, payload, d)).rejects.toThrow(message);
    expect(d.readStatus).not.toHaveBeenCalled();
    expect((d.storage as MemoryStorage).items.size).toBe(0);
  });

  it.each<[string, AskResult | Error, Array<AskStatus | Error>, string | null, boolean]>([
    ["a completed status", new Error("network"), [{ status: "completed", result: result(), context: RECEIPT }], null, false],
    ["a status receipt of another snapshot", new Error("timed out"), [{ status: "completed", result: result(), context: { ...RECEIPT, snapshot_sha256: "e".repeat(64) } }], "coach_context_unavailable", true],
    ["an answer without a receipt, then failed", result({}), [{ status: "failed" }], "coach_context_unavailable", false],
    ["an unknown status", new Error("HTTP 502: gateway"), [{ status: "weird" }], "coach_context_unavailable", true],
    ["a failing status read", new Error("network"), [new Error("HTTP 500: boom")], "HTTP 500: boom", true],
    ["eight pending reads", new Error("network"), Array.from({ length: 8 }, () => ({ status: "pending" })), "coach_context_unavailable", true],
  ])("after an uncertain send: %s", async (_name, sendOutcome, statuses, failure, entryKept) => {
    const reads = statuses.length;
    const d = deps({
      statuses,
      send: vi.fn(async () => {
        if (sendOutcome instanceof Error) throw sendOutcome;
        return sendOutcome;
      }),
    });
    const run = runPendingAsk(MEETING, payload, d);
    if (failure) await expect(run).rejects.toThrow(failure);
    else await expect(run).resolves.toMatchObject({ id: 7 });
    expect((d.storage as MemoryStorage).items.size).toBe(entryKept ? 1 : 0);
    expect(d.sleep).toHaveBeenCalledTimes(Math.max(0, Math.min(reads, 8) - 1));
  });

  it("sends again under the same id once when the service never saw the request", async () => {
    const d = deps({ statuses: [new Error("HTTP 404: unknown request"), new Error("HTTP 404: unknown request")] });
    d.storage.setItem(await pendingAskKey(MEETING, payload), JSON.stringify({ id: STORED_ID, created: 5 }));
    await expect(runPendingAsk(MEETING, payload, d)).resolves.toMatchObject({ id: 7 });
    expect(d.send).toHaveBeenCalledWith(STORED_ID);

    const lost = deps({ statuses: [new Error("HTTP 404: a"), new Error("HTTP 404: b")], send: vi.fn(async () => { throw new Error("network"); }) });
    await expect(runPendingAsk(MEETING, payload, lost)).rejects.toThrow("HTTP 404: b");
    expect(lost.send).toHaveBeenCalledTimes(2);
    expect((lost.storage as MemoryStorage).items.size).toBe(1);
  });

  it("stops reading the status when the page is left, keeping the entry", async () => {
    const leaving = new AbortController();
    const d = deps({
      statuses: Array.from({ length: 8 }, () => ({ status: "pending" })),
      send: vi.fn(async () => { throw new Error("network"); }),
      signal: leaving.signal,
      sleep: vi.fn(async () => leaving.abort()),
    });
    await expect(runPendingAsk(MEETING, payload, d)).rejects.toThrow(ASK_STOPPED);
    expect(d.readStatus).toHaveBeenCalledTimes(1);
    expect((d.storage as MemoryStorage).items.size).toBe(1);
  });

  it("wakes from the wait between status reads when the page is left", async () => {
    vi.useFakeTimers();
    try {
      const leaving = new AbortController();
      const d = deps({ statuses: [{ status: "pending" }], send: vi.fn(async () => { throw new Error("network"); }), signal: leaving.signal });
      delete (d as Partial<typeof d>).sleep;
      const run = runPendingAsk(MEETING, payload, d);
      const outcome = expect(run).rejects.toThrow(ASK_STOPPED);
      await vi.waitFor(() => expect(d.readStatus).toHaveBeenCalledTimes(1));
      await Promise.resolve();
      leaving.abort();
      await outcome;
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shares one outcome between identical questions asked together", async () => {
    let release!: (r: AskResult) => void;
    const d = deps({ send: vi.fn(() => new Promise<AskResult>((resolve) => { release = resolve; })) });
    const first = runPendingAsk(MEETING, payload, d);
    const second = runPendingAsk(MEETING, payload, d);
    await vi.waitFor(() => expect(d.send).toHaveBeenCalled());
    release(result());
    expect(await second).toBe(await first);
    expect(d.send).toHaveBeenCalledTimes(1);
  });
});

describe("chooseAttachments", () => {
  const file = (name: string, mb = 0.001) => ({ name, size: Math.round(mb * 1024 * 1024) });

  it("adds five of six small files and stops at the limit", () => {
    const { added, notices } = chooseAttachments([], ["1.txt", "2.md", "3.csv", "4.pdf", "5.PNG", "6.jpg"].map((n) => file(n)));
    expect(added).toHaveLength(5);
    expect(notices).toEqual(["Можно прикрепить не больше 5 файлов"]);
  });

  it.each<[string, ReturnType<typeof file>[], ReturnType<typeof file>[], string[], number]>([
    ["a file of another type", [], [file("run.exe"), file("noext")], ["run.exe: неподдерживаемый формат", "noext: неподдерживаемый формат"], 0],
    ["a file over 20 MiB", [], [file("big.pdf", 21)], ["big.pdf: файл больше 20 МБ"], 0],
    ["exactly 20 MiB", [], [file("edge.pdf", 20)], [], 1],
    ["a total over 50 MiB", [file("a.pdf", 20), file("b.pdf", 20)], [file("c.pdf", 11), file("d.txt", 10)], ["Общий размер вложений больше 50 МБ"], 1],
  ])("%s", (_name, chosen, offered, notices, addedCount) => {
    const outcome = chooseAttachments(chosen, offered);
    expect(outcome.notices).toEqual(notices);
    expect(outcome.added).toHaveLength(addedCount);
  });
});

describe("attachmentSizeText", () => {
  it.each<[number, string]>([
    [0, "0 Б"],
    [1023, "1 023 Б"],
    [1025, "2 КБ"],
    [1024 * 1024 - 1, "1 024 КБ"],
    [1.25 * 1024 * 1024, "1,3 МБ"],
    [10 * 1024 * 1024 + 600_000, "11 МБ"],
  ])("%d bytes", (bytes, text) => {
    expect(attachmentSizeText(bytes, "ru").replace(/\u00a0/g, " ")).toBe(text);
  });
});

it("finds the rejected attachment of an HTTP refusal", () => {
  expect(rejectedAttachment(new Error('HTTP 422: {"detail":{"attachment":"scan.pdf"}}'))).toBe("scan.pdf");
  expect(rejectedAttachment("HTTP 422: not json")).toBeNull();
  expect(rejectedAttachment("network")).toBeNull();
});
