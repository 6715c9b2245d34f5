import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { createProfile, deleteProfile, listProfiles, profileDisplayName, setActiveProfile, updateProfile, type AssistantProfile, type ProfilePatch } from "./client";
import { ProfileAutosave, type AutosaveHooks } from "./autosave";
import { UndoNotice, restoreAt } from "./undo";
import { MAX_SECTIONS, addSection, editorSections, sectionsToSend, templateFields, PROFILE_TEMPLATES } from "./templates";

const profile = (over: Partial<AssistantProfile> = {}): AssistantProfile => ({
  id: "p1",
  name: "Мой",
  prompt: "",
  notes_template: null,
  is_auto: false,
  is_default: false,
  is_active: false,
  sort_order: 0,
  ...over,
});

describe("profiles client", () => {
  let bridge: FakeBridge;
  let answer: unknown;
  beforeEach(() => {
    bridge = installFakeBridge();
    answer = null;
    bridge.on("meetings_api_request", () => answer);
  });
  afterEach(() => bridge.uninstall());

  const emitted = () => bridge.callsOf("plugin:event|emit").map((a) => a.event);

  it.each([
    ["list", () => listProfiles(), { method: "GET", path: "/api/profiles", body: null }, []],
    ["create", () => createProfile({ name: "Новый" }), { method: "POST", path: "/api/profiles", body: { name: "Новый" } }, ["profiles:changed"]],
    ["update, inactive result", () => updateProfile("p1", { prompt: "x" }), { method: "PATCH", path: "/api/profiles/p1", body: { prompt: "x" } }, ["profiles:changed"]],
    ["delete", () => deleteProfile("p1"), { method: "DELETE", path: "/api/profiles/p1", body: null }, ["profiles:changed"]],
    ["set active", () => setActiveProfile("p1"), { method: "POST", path: "/api/profiles/p1/set-active", body: null }, ["profiles:changed", "profiles:active-changed"]],
  ])("%s: request and events", async (_name, call, request, events) => {
    answer = _name === "list" ? [] : profile();
    await call();
    await flush();
    expect(bridge.callsOf("meetings_api_request")).toEqual([request]);
    expect(emitted()).toEqual(events);
  });

  it("announces the active profile when an update returns it active", async () => {
    answer = profile({ is_active: true });
    await updateProfile("p1", { name: "a" });
    await flush();
    expect(emitted()).toEqual(["profiles:changed", "profiles:active-changed"]);
  });

  it("a failed notification does not fail the change", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.on("plugin:event|emit", () => Promise.reject(new Error("gone")));
    answer = profile({ is_active: true });
    await expect(setActiveProfile("p1")).resolves.toMatchObject({ id: "p1" });
    await flush();
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["[profiles] changed notification failed:", "[profiles] active notification failed:"]);
    warn.mockRestore();
  });

  it("a failed request emits nothing", async () => {
    bridge.on("meetings_api_request", () => Promise.reject("HTTP 500: x"));
    await expect(deleteProfile("p1")).rejects.toBe("HTTP 500: x");
    await flush();
    expect(emitted()).toEqual([]);
  });

  it.each([
    ["not a list", { items: [] }, []],
    ["records without an id dropped", [profile(), { name: "x" }, null], [profile()]],
  ])("list answer %s", async (_name, body, expected) => {
    answer = body;
    expect(await listProfiles()).toEqual(expected);
  });

  it("shows the base profile under its translated name", () => {
    const tr = (t: string) => (t === "Базовый" ? "Base" : t);
    expect(profileDisplayName(profile({ is_auto: true, name: "auto" }), tr)).toBe("Base");
    expect(profileDisplayName(profile({ name: "Мой" }), tr)).toBe("Мой");
  });
});

/** Manual timers: `run()` fires everything that is due. */
function manualTimers() {
  const due = new Map<number, () => void>();
  let next = 0;
  return {
    set: (fn: () => void) => {
      due.set(++next, fn);
      return next;
    },
    clear: (h: unknown) => void due.delete(h as number),
    count: () => due.size,
    run() {
      const fns = [...due.values()];
      due.clear();
      fns.forEach((fn) => fn());
    },
  };
}

describe("profile autosave", () => {
  type Save = { id: string; patch: ProfilePatch; done: ReturnType<typeof deferred<AssistantProfile>> };
  let saves: Save[];
  let events: string[];
  let timers: ReturnType<typeof manualTimers>;
  let autosave: ProfileAutosave;

  beforeEach(() => {
    saves = [];
    events = [];
    timers = manualTimers();
    const hooks: AutosaveHooks = {
      save: (id, patch) => {
        const done = deferred<AssistantProfile>();
        saves.push({ id, patch, done });
        return done.promise;
      },
      onSaved: (p) => events.push(`saved ${p.id}`),
      onFailed: (id) => events.push(`failed ${id}`),
      onAllSaved: () => events.push("all saved"),
    };
    autosave = new ProfileAutosave(hooks, timers);
  });

  it("merges changes to one profile into one patch, later values winning", async () => {
    autosave.change("p1", { name: "a" });
    autosave.change("p1", { prompt: "b" });
    autosave.change("p1", { name: "c" });
    expect(timers.count()).toBe(1);
    timers.run();
    expect(saves.map((s) => [s.id, s.patch])).toEqual([["p1", { name: "c", prompt: "b" }]]);
    saves[0].done.resolve(profile());
    await flush();
    expect(events).toEqual(["saved p1", "all saved"]);
    expect(autosave.hasPending()).toBe(false);
  });

  it("waits for the save in flight and starts a new timer for changes made meanwhile", async () => {
    autosave.change("p1", { name: "a" });
    timers.run();
    autosave.change("p1", { name: "b" });
    const second = autosave.flush("p1");
    expect(saves).toHaveLength(1);
    saves[0].done.resolve(profile({ name: "a" }));
    expect(await second).toBe(true);
    expect(events).toEqual(["saved p1"]);
    expect(timers.count()).toBe(1);
    timers.run();
    expect(saves[1].patch).toEqual({ name: "b" });
  });

  it("puts a failed patch back under newer changes and does not retry on its own", async () => {
    autosave.change("p1", { name: "a", prompt: "x" });
    timers.run();
    autosave.change("p1", { name: "b" });
    saves[0].done.reject("HTTP 500: x");
    await flush();
    expect(events).toEqual(["failed p1"]);
    expect(autosave.pendingPatch("p1")).toEqual({ name: "b", prompt: "x" });
  });

  it("flush all saves every profile and fails when one save fails", async () => {
    autosave.change("p1", { name: "a" });
    autosave.change("p2", { name: "b" });
    const all = autosave.flushAll();
    await flush();
    expect(saves.map((s) => s.id)).toEqual(["p1", "p2"]);
    expect(timers.count()).toBe(0);
    saves[0].done.resolve(profile());
    saves[1].done.reject("HTTP 500: x");
    expect(await all).toBe(false);
    expect(autosave.pendingPatch("p2")).toEqual({ name: "b" });
    // A retry sends the kept changes.
    const retry = autosave.flushAll();
    await flush();
    saves[2].done.resolve(profile({ id: "p2" }));
    expect(await retry).toBe(true);
    expect(saves[2].patch).toEqual({ name: "b" });
    expect(events.at(-1)).toBe("all saved");
  });

  it("flush all also sends changes made while it waited", async () => {
    autosave.change("p1", { name: "a" });
    timers.run();
    const all = autosave.flushAll();
    autosave.change("p1", { prompt: "later" });
    saves[0].done.resolve(profile());
    await flush();
    expect(saves).toHaveLength(2);
    saves[1].done.resolve(profile());
    expect(await all).toBe(true);
    expect(saves[1].patch).toEqual({ prompt: "later" });
  });

  it("on tear-down stops the timers and sends every pending patch at once", async () => {
    const errors: unknown[] = [];
    autosave.change("p1", { name: "a" });
    autosave.change("p2", { prompt: "b" });
    autosave.dispose((e) => errors.push(e));
    expect(timers.count()).toBe(0);
    expect(saves.map((s) => [s.id, s.patch])).toEqual([["p1", { name: "a" }], ["p2", { prompt: "b" }]]);
    saves[0].done.reject("HTTP 500: x");
    await flush();
    expect(errors).toEqual(["HTTP 500: x"]);
    autosave.change("p1", { name: "ignored" });
    expect(timers.count()).toBe(0);
  });
});

describe("undo notice", () => {
  function notice() {
    let tick: () => void = () => {};
    let stopped = 0;
    const log: string[] = [];
    const n = new UndoNotice(
      { onTick: (s) => log.push(`tick ${s}`), onUndo: () => log.push("undo"), onCommit: () => log.push("commit") },
      { every: (fn) => ((tick = fn), 1), stop: () => void stopped++ },
    );
    return { n, log, tick: () => tick(), stopped: () => stopped };
  }

  it("counts down from 6 and commits once at 0", () => {
    const { n, log, tick, stopped } = notice();
    expect(n.secondsLeft).toBe(6);
    for (let i = 0; i < 8; i++) tick();
    n.dismiss();
    expect(log).toEqual(["tick 5", "tick 4", "tick 3", "tick 2", "tick 1", "tick 0", "commit"]);
    expect(stopped()).toBe(1);
  });

  it.each([
    ["undo then dismiss", ["undo", "dismiss"], ["undo"]],
    ["dismiss twice", ["dismiss", "dismiss"], ["commit"]],
    ["dismiss then undo", ["dismiss", "undo"], ["commit"]],
  ] as const)("%s settles once", (_name, actions, expected) => {
    const { n, log } = notice();
    for (const a of actions) (a === "undo" ? n.undo() : n.dismiss());
    expect(log).toEqual(expected);
  });

  it.each([
    ["old position", ["a", "c"], 1, ["a", "x", "c"]],
    ["position gone", ["a"], 3, ["a", "x"]],
  ])("restores at the %s", (_name, list, index, expected) => {
    expect(restoreAt(list, "x", index)).toEqual(expected);
  });
});

describe("summary sections", () => {
  const tr = (t: string) => `T:${t}`;

  it("sends only sections with a title, trimmed, hints as typed", () => {
    const sections = editorSections([
      { title: "  Итог ", hint: " подсказка " },
      { title: "   ", hint: "kept in editor" },
      { title: "Задачи", hint: "" },
    ]);
    expect(sectionsToSend(sections)).toEqual([
      { title: "Итог", hint: " подсказка " },
      { title: "Задачи", hint: "" },
    ]);
  });

  it.each([
    ["never had a template", [], false, 5],
    ["template emptied by the user", [], true, 1],
    ["some sections", [{ title: "a", hint: "" }], true, 2],
    ["at the maximum", Array.from({ length: MAX_SECTIONS }, (_, i) => ({ title: `s${i}`, hint: "" })), true, MAX_SECTIONS],
  ])("add a section: %s", (_name, start, hadTemplate, count) => {
    const next = addSection(editorSections(start), hadTemplate, tr);
    expect(next).toHaveLength(count);
    if (count === 5) expect(next[0]).toMatchObject({ title: "T:Главное", hint: "T:Ключевые моменты разговора" });
  });

  it("editor keys are unique and never sent", () => {
    const sections = addSection(editorSections([{ title: "a", hint: "" }]), true, tr);
    expect(new Set(sections.map((s) => s.key)).size).toBe(2);
    expect(Object.keys(sectionsToSend(sections)[0])).toEqual(["title", "hint"]);
  });

  it("creates a profile from a template with every text translated", () => {
    const fields = templateFields(PROFILE_TEMPLATES[2], tr);
    expect(fields).toEqual({
      name: "T:Командная встреча",
      prompt: expect.stringMatching(/^T:Ты помогаешь вести рабочую встречу/),
      notes_template: [
        { title: "T:Решения", hint: "T:Что решили" },
        { title: "T:Задачи", hint: "T:Кто что делает и к какому сроку" },
        { title: "T:Открытые вопросы", hint: "T:Что осталось обсудить" },
      ],
    });
  });
});
