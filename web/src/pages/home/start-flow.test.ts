import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runStartFlow, type StartDeps } from "./start-flow";

const CREATED = "123e4567-e89b-42d3-a456-426614174000";
const ACTIVE = "223e4567-e89b-42d3-a456-426614174001";
const CONFLICT = `HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${ACTIVE}"}}`;

function deps(overrides: Partial<Record<keyof StartDeps, () => Promise<unknown>>> = {}) {
  const log: string[] = [];
  const step =
    (key: keyof StartDeps, name: string, value: unknown) =>
    (...args: unknown[]) => {
      log.push([name, ...args].join(" "));
      const custom = overrides[key];
      return custom ? custom() : Promise.resolve(value);
    };
  const d: StartDeps = {
    prepareNextMeeting: step("prepareNextMeeting", "prepare", null),
    finishMeeting: step("finishMeeting", "finish", null),
    readOutputLocale: step("readOutputLocale", "locale", "de") as StartDeps["readOutputLocale"],
    openPendingOverlay: step("openPendingOverlay", "open", 7) as StartDeps["openPendingOverlay"],
    createMeeting: step("createMeeting", "create", { id: CREATED }) as StartDeps["createMeeting"],
    bind: step("bind", "bind", null),
    abort: step("abort", "abort", null),
    deleteMeeting: step("deleteMeeting", "delete", null),
  };
  return { d, log };
}

const reject = (e: unknown) => () => Promise.reject(e);

describe("meeting start flow", () => {
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
  afterEach(() => vi.restoreAllMocks());

  it("binds the created meeting to the start generation", async () => {
    const { d, log } = deps();
    expect(await runStartFlow(d)).toEqual({ kind: "started", meetingId: CREATED });
    expect(log).toEqual(["prepare", "locale", "open", "create de", `bind 7 ${CREATED}`]);
  });

  it.each([
    ["creation fails, overlay opened: the generation is aborted", { createMeeting: reject("HTTP 500: x") }, ["abort 7"]],
    ["overlay fails, meeting created: the meeting is deleted", { openPendingOverlay: reject("Запуск встречи уже выполняется") }, [`delete ${CREATED}`]],
    ["bind fails: both undone", { bind: reject("MEETING_START_FAILED:startup_timeout") }, ["abort 7", `delete ${CREATED}`]],
    ["the hand-off fails: nothing to undo", { prepareNextMeeting: reject("network: down") }, []],
    ["settings unreadable: nothing to undo", { readOutputLocale: reject(new Error("Настройки не прочитались")) }, []],
    ["both fail: the overlay's error wins and nothing is left", { openPendingOverlay: reject("overlay"), createMeeting: reject("create") }, []],
  ])("%s", async (_name, overrides, undo) => {
    const { d, log } = deps(overrides as never);
    const outcome = await runStartFlow(d);
    expect(outcome.kind).toBe("failed");
    expect(log.filter((l) => l.startsWith("abort") || l.startsWith("delete"))).toEqual(undo);
    if (_name.startsWith("both")) expect(outcome).toEqual({ kind: "failed", error: "overlay" });
  });

  it("a failing rollback does not hide the start's own failure", async () => {
    const { d } = deps({ bind: reject("bind"), abort: reject("abort"), deleteMeeting: reject("delete") });
    expect(await runStartFlow(d)).toEqual({ kind: "failed", error: "bind" });
  });

  it("409 meeting_already_active asks once; the replacement finishes that meeting with 0 s first", async () => {
    const first = deps({ createMeeting: reject(CONFLICT) });
    expect(await runStartFlow(first.d)).toEqual({ kind: "conflict", meetingId: ACTIVE });
    expect(first.log).toContain("abort 7");

    const again = deps();
    expect(await runStartFlow(again.d, ACTIVE)).toEqual({ kind: "started", meetingId: CREATED });
    expect(again.log.slice(0, 2)).toEqual(["prepare", `finish ${ACTIVE} 0`]);

    // A replacement that meets another conflict reports it as a failure.
    const still = deps({ createMeeting: reject(CONFLICT) });
    expect((await runStartFlow(still.d, ACTIVE)).kind).toBe("failed");
  });
});
