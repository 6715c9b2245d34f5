import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { isSignedOutFailure, MeetingsList, UNDO_MS } from "./meetings-list";

// Meeting ids that are UUID text: n in the last group.
const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const items = (from: number, count: number) =>
  Array.from({ length: count }, (_, i) => ({ id: id(from + i), title: `m${from + i}`, started_at: "2026-01-01T10:00:00Z" }));

let bridge: FakeBridge;
let service: { id: string; title: string }[];
let lists: { offset: number; limit: number }[];
let deletes: string[];
let hooks: { signOut: ReturnType<typeof vi.fn<() => void>>; deleteFailed: ReturnType<typeof vi.fn<(id: string) => void>> };

beforeEach(() => {
  bridge = installFakeBridge();
  service = [];
  lists = [];
  deletes = [];
  hooks = { signOut: vi.fn<() => void>(), deleteFailed: vi.fn<(id: string) => void>() };
  bridge.on("meetings_api_request", (args) => {
    const path = String(args.path);
    if (args.method === "DELETE") {
      deletes.push(path);
      return null;
    }
    const q = new URLSearchParams(path.split("?")[1]);
    const offset = Number(q.get("offset"));
    const limit = Number(q.get("limit"));
    lists.push({ offset, limit });
    return service.slice(offset, offset + limit);
  });
});
afterEach(() => {
  vi.useRealTimers();
  bridge.uninstall();
});

const ids = (list: MeetingsList) => list.snapshot().rows.map((r) => r.id);

describe("meeting list", () => {
  it.each([
    [50, true],
    [49, false],
  ])("a first page of %d meetings allows another page: %s", async (count, more) => {
    service = items(0, count + 30);
    service.length = count; // the service has exactly `count`
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    expect(list.snapshot().morePages).toBe(more);
    service = items(0, 80);
    await list.loadOlder();
    expect(ids(list).length).toBe(more ? 80 : count);
    expect(lists.map((l) => l.offset)).toEqual(more ? [0, 50] : [0]);
  });

  it("duplicates collapse (the last wins) and ids that are not UUID text are left out", async () => {
    service = [
      { id: id(1), title: "old" },
      { id: "x/../y", title: "bad" },
      { id: id(1), title: "new" },
    ];
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    expect(list.snapshot().rows.map((r) => [r.id, r.title])).toEqual([[id(1), "new"]]);
  });

  it.each([
    ["HTTP 401: {}", true],
    ["HTTP 403: forbidden", true],
    ["token refresh failed: 400", true],
    ["Session expired", true],
    ["HTTP 500: boom", false],
    ["network: timeout", false],
  ])("a list failure %s signs out: %s", async (text, out) => {
    expect(isSignedOutFailure(text)).toBe(out);
    bridge.on("meetings_api_request", () => {
      throw text;
    });
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    expect(hooks.signOut).toHaveBeenCalledTimes(out ? 1 : 0);
    expect(list.snapshot().status).toBe(out ? "loading" : "error");
  });

  it("an overtaken full load is dropped", async () => {
    const first = deferred<unknown>();
    let call = 0;
    bridge.on("meetings_api_request", () => (++call === 1 ? first.promise : items(10, 2)));
    const list = new MeetingsList(hooks);
    const stale = list.fullLoad();
    await list.fullLoad();
    first.resolve(items(0, 3));
    await stale;
    expect(ids(list)).toEqual([id(10), id(11)]);
  });

  it("refreshes are coalesced: one runs, one more is queued, however many arrive", async () => {
    service = items(0, 3);
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    lists = [];
    const gate = deferred<void>();
    bridge.on("meetings_api_request", async () => {
      lists.push({ offset: 0, limit: 50 });
      await gate.promise;
      return service;
    });
    const running = list.quietRefresh();
    void list.quietRefresh();
    void list.quietRefresh();
    void list.quietRefresh();
    expect(list.snapshot().refreshBar).toBe(false); // quiet
    void list.quietRefresh(true); // the page became visible: the bar shows until the queued run ends
    expect(list.snapshot().refreshBar).toBe(true);
    gate.resolve();
    await running;
    await flush();
    expect(lists.length).toBe(2);
    expect(list.snapshot().refreshBar).toBe(false);
  });

  it("a refresh reloads every loaded page and stops after a short one", async () => {
    service = items(0, 120);
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    await list.loadOlder();
    await list.loadOlder();
    expect(ids(list).length).toBe(120);
    lists = [];
    service = items(0, 70);
    await list.quietRefresh();
    expect(lists.map((l) => l.offset)).toEqual([0, 50]);
    expect(ids(list).length).toBe(70);
    expect(list.snapshot().morePages).toBe(false);
  });

  it("undo within the window puts the row back at its place and deletes nothing", async () => {
    vi.useFakeTimers();
    service = items(0, 4);
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    list.remove(id(1));
    expect(ids(list)).toEqual([id(0), id(2), id(3)]);
    await list.quietRefresh(); // a refresh meanwhile keeps it hidden
    expect(ids(list)).not.toContain(id(1));
    await vi.advanceTimersByTimeAsync(UNDO_MS - 1);
    list.undoRemove(id(1));
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(ids(list)).toEqual([id(0), id(1), id(2), id(3)]);
    expect(deletes).toEqual([]);
  });

  it("a delete that the service refuses puts the row back and says so", async () => {
    vi.useFakeTimers();
    service = items(0, 3);
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    bridge.on("meetings_api_request", (args) => {
      if (args.method === "DELETE") throw "HTTP 500: no";
      return service;
    });
    list.remove(id(1));
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(ids(list)).toEqual([id(0), id(1), id(2)]);
    expect(hooks.deleteFailed).toHaveBeenCalledWith(id(1));
  });

  it("after a delete, scrolling to the end refreshes instead of loading an older page", async () => {
    vi.useFakeTimers();
    service = items(0, 100);
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    // The refresh that follows the delete fails, so the offsets are still shifted.
    let listsDown = true;
    bridge.on("meetings_api_request", (args) => {
      if (args.method === "DELETE") {
        deletes.push(String(args.path));
        service = service.filter((m) => !String(args.path).endsWith(m.id));
        return null;
      }
      const q = new URLSearchParams(String(args.path).split("?")[1]);
      lists.push({ offset: Number(q.get("offset")), limit: 50 });
      if (listsDown) throw "network: down";
      return service.slice(Number(q.get("offset")), Number(q.get("offset")) + 50);
    });
    list.remove(id(3));
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(deletes).toEqual([`/api/meetings/${id(3)}`]);
    listsDown = false;
    lists = [];
    await list.loadOlder();
    expect(lists.map((l) => l.offset)).toEqual([0]);
    await list.loadOlder();
    expect(lists.map((l) => l.offset)).toEqual([0, 50]);
    expect(ids(list)).toEqual(service.map((m) => m.id));
  });

  it("leaving the screen cancels the undo windows: nothing is deleted", async () => {
    vi.useFakeTimers();
    service = items(0, 2);
    const list = new MeetingsList(hooks);
    await list.fullLoad();
    list.remove(id(0));
    list.dispose();
    await vi.advanceTimersByTimeAsync(UNDO_MS * 2);
    expect(deletes).toEqual([]);
  });
});
