import { afterEach, describe, expect, it, vi } from "vitest";
import { quickSettingsDefaults, type QuickSettings } from "@/lib/quick-settings";
import { defaultGlobalShortcuts, withDefaultShortcuts } from "@/lib/shortcuts";
import { deferred, flush } from "@/test/fake-bridge";
import {
  acceleratorFromKey,
  applyQuickPatch,
  devicesLoadError,
  emailProblem,
  formatPhone,
  initialShortcutPage,
  modifierFromRelease,
  pageSnapshot,
  recordKey,
  rowStatus,
  saveShortcuts,
  shortcutSaveError,
  startLevelTest,
  startUpdateCheck,
  takeSnapshot,
  toggleTranscriptLanguage,
  transcriptButtonText,
  type KeyPress,
  type ShortcutPageState,
  type TestPhase,
} from "./logic";

const t = (s: string) => s;

describe("optimistic quick-setting change", () => {
  it("moves the view at once and takes the stored record on success", async () => {
    let view: QuickSettings = { ...quickSettingsDefaults, agc: true };
    const answer = deferred<QuickSettings>();
    const done = applyQuickPatch({ agc: false }, {
      getView: () => view,
      setView: (v) => (view = v),
      patch: () => answer.promise,
      failed: () => {},
    });
    expect(view.agc).toBe(false);
    answer.resolve({ ...quickSettingsDefaults, agc: false, output_locale: "de" });
    expect(await done).toBe(true);
    expect(view.output_locale).toBe("de");
  });

  it("puts back the view it replaced and reports a refused patch", async () => {
    let view: QuickSettings = { ...quickSettingsDefaults, screenshots_master: true, output_locale: "fr" };
    const failed = vi.fn();
    const ok = await applyQuickPatch({ screenshots_master: false }, {
      getView: () => view,
      setView: (v) => (view = v),
      patch: () => Promise.reject("settings file damaged"),
      failed,
    });
    expect(ok).toBe(false);
    expect(view.screenshots_master).toBe(true);
    expect(view.output_locale).toBe("fr");
    expect(failed).toHaveBeenCalledWith("settings file damaged");
  });
});

describe("transcript languages", () => {
  it.each([
    [["en"], "en", null],
    [["en"], "de", ["en", "de"]],
    [["en", "de"], "en", ["de"]],
    [["ru", "en", "de"], "en", ["ru", "de"]],
  ])("toggling in %j the code %s gives %j", (hints, code, expected) => {
    expect(toggleTranscriptLanguage(hints, code)).toEqual(expected);
  });

  it.each([
    [["de"], "Deutsch"],
    [["xx"], "xx"],
    [["ru", "en"], "Выбрано: 2"],
  ])("button text for %j", (hints, text) => {
    expect(transcriptButtonText(hints, "ru", t)).toBe(text);
  });
});

describe("device level test", () => {
  function deps(alive: () => boolean) {
    const phases: TestPhase[] = [];
    const d = {
      start: vi.fn(async () => {}),
      stop: vi.fn(async () => {}),
      chime: vi.fn(async () => {}),
      alive,
      setPhase: (p: TestPhase) => phases.push(p),
      failed: vi.fn(),
    };
    return { d, phases };
  }

  it("a system test plays the chime on the row's device; a mic test does not", async () => {
    const sys = deps(() => true);
    await startLevelTest("system", "Speakers", sys.d);
    expect(sys.d.start).toHaveBeenCalledWith("system", "Speakers");
    expect(sys.d.chime).toHaveBeenCalledWith("Speakers");
    expect(sys.phases).toEqual(["starting", "testing"]);
    const mic = deps(() => true);
    await startLevelTest("mic", "", mic.d);
    expect(mic.d.start).toHaveBeenCalledWith("mic", null);
    expect(mic.d.chime).not.toHaveBeenCalled();
  });

  it("a failed chime is reported but the test keeps running", async () => {
    const sys = deps(() => true);
    sys.d.chime.mockRejectedValue("busy");
    await startLevelTest("system", "", sys.d);
    expect(sys.d.failed).toHaveBeenCalledWith("busy");
    expect(sys.phases.at(-1)).toBe("testing");
  });

  it("a test that comes up after its row is gone is stopped at once", async () => {
    let alive = true;
    const gate = deferred<void>();
    const row = deps(() => alive);
    row.d.start.mockReturnValue(gate.promise);
    const run = startLevelTest("system", "", row.d);
    alive = false;
    gate.resolve();
    await run;
    expect(row.d.stop).toHaveBeenCalledTimes(1);
    expect(row.d.chime).not.toHaveBeenCalled();
    expect(row.phases).toEqual(["starting"]);
  });
});

describe("update check", () => {
  afterEach(() => vi.useRealTimers());

  it("gives the button back after 65 s when no status ever arrives", () => {
    vi.useFakeTimers();
    const busy: boolean[] = [];
    startUpdateCheck({ check: () => new Promise(() => {}), setBusy: (b) => busy.push(b), failed: () => {} });
    vi.advanceTimersByTime(64_999);
    expect(busy).toEqual([true]);
    vi.advanceTimersByTime(1);
    expect(busy).toEqual([true, false]);
  });

  it("a refused check clears the flag at once", async () => {
    const busy: boolean[] = [];
    const failed = vi.fn();
    const cancel = startUpdateCheck({ check: () => Promise.reject("no"), setBusy: (b) => busy.push(b), failed });
    await flush(1);
    cancel();
    expect(busy).toEqual([true, false]);
    expect(failed).toHaveBeenCalledWith("no");
  });
});

function snap(revision: number, overrides: Record<string, string> = {}, extra: Record<string, unknown> = {}) {
  const settings: Record<string, { accelerator: string }> = withDefaultShortcuts({});
  for (const [k, v] of Object.entries(overrides)) settings[k] = { accelerator: v };
  return pageSnapshot({ settings, toggle_overlay: { error: null, failed_accelerators: [] }, registrations: {}, revision, migration_warning: null, ...extra });
}

describe("shortcut snapshots", () => {
  it("an older snapshot never replaces a newer one", () => {
    let s = takeSnapshot(initialShortcutPage(), snap(5, { quick_help: "Alt+KeyH" }), false);
    s = takeSnapshot(s, snap(4), false);
    expect(s.latest?.revision).toBe(5);
    expect(s.working.quick_help.accelerator).toBe("Alt+KeyH");
  });

  it("a newer snapshot replaces an untouched working copy, but keeps the user's edits", () => {
    let s = takeSnapshot(initialShortcutPage(), snap(1), false);
    s = takeSnapshot(s, snap(2, { quick_say: "Alt+KeyS" }), false);
    expect(s.working.quick_say.accelerator).toBe("Alt+KeyS");
    expect(s.expectedRevision).toBe(2);

    const edited: ShortcutPageState = { ...s, working: { ...s.working, quick_help: { accelerator: "Alt+KeyJ" } } };
    const after = takeSnapshot(edited, snap(3, { quick_recap: "Alt+KeyR" }), false);
    expect(after.working.quick_help.accelerator).toBe("Alt+KeyJ");
    expect(after.working.quick_recap.accelerator).toBe(defaultGlobalShortcuts.quick_recap.accelerator);
    expect(after.expectedRevision).toBe(2);
    expect(after.latest?.revision).toBe(3);
  });
});

describe("saving shortcuts", () => {
  const edited = (): ShortcutPageState => {
    const s = takeSnapshot(initialShortcutPage(), snap(1), false);
    return { ...s, working: { ...s.working, quick_help: { accelerator: "CommandOrControl+Shift+KeyK" } }, saving: true };
  };

  it("sends the working copy under the expected revision and takes the answer in", async () => {
    const state = edited();
    const set = vi.fn(async () => snap(2, { quick_help: "CommandOrControl+Shift+KeyK" }));
    const out = await saveShortcuts(() => state, { set, get: vi.fn() });
    expect(set).toHaveBeenCalledWith(state.working, 1);
    expect(out.ok && out.allRegistered).toBe(true);
    expect(out.state.expectedRevision).toBe(2);
    expect(out.state.saving).toBe(false);
  });

  it("a save overtaken by a newer snapshot is a conflict; retrying sends the edits against the newest revision", async () => {
    let state = edited();
    const gate = deferred<unknown>();
    const pending = saveShortcuts(() => state, { set: () => gate.promise, get: async () => snap(7, { quick_say: "Alt+KeyS" }) });
    state = takeSnapshot(state, snap(7, { quick_say: "Alt+KeyS" }), false);
    gate.resolve(snap(6, { quick_help: "CommandOrControl+Shift+KeyK" }));
    const out = await pending;
    expect(out.ok).toBe(false);
    if (out.ok) return;
    expect(shortcutSaveError(out.error, t)).toBe("Настройки изменены в другом окне. Проверьте сочетания и сохраните снова.");
    expect(out.state.working.quick_help.accelerator).toBe("CommandOrControl+Shift+KeyK");
    expect(out.state.expectedRevision).toBe(7);

    const set = vi.fn(async () => snap(8, { quick_help: "CommandOrControl+Shift+KeyK" }));
    const retry = await saveShortcuts(() => ({ ...out.state, saving: true }), { set, get: vi.fn() });
    expect(set).toHaveBeenCalledWith(out.state.working, 7);
    expect(retry.ok).toBe(true);
  });

  it("a refused save keeps the working copy and reports a failed refresh only in the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const state = edited();
    const out = await saveShortcuts(() => state, {
      set: () => Promise.reject("shortcut_duplicate"),
      get: () => Promise.reject("gone"),
    });
    expect(out.ok).toBe(false);
    expect(out.state.working.quick_help.accelerator).toBe("CommandOrControl+Shift+KeyK");
    expect(warn).toHaveBeenCalledWith("shortcut recovery refresh failed:", "gone");
    warn.mockRestore();
  });

  it("a save that registers with errors gives no success and shows the row status", async () => {
    const state = edited();
    const answer = snap(2, {}, { registrations: { quick_help: { error: "shortcut_unavailable", failed_accelerators: ["CommandOrControl+Digit1"] } } });
    const out = await saveShortcuts(() => state, { set: async () => answer, get: vi.fn() });
    expect(out.ok && out.allRegistered).toBe(false);
    expect(rowStatus("quick_help", out.state, t, false)).toEqual({ text: "Сочетание занято другим приложением (Ctrl + 1)", alert: true });
  });

  it.each([
    ["shortcut_registration_failed:quick_help:HotKey already registered: CommandOrControl+KeyK",
      "Сочетание не работает. Выберите другое или сохраните ещё раз. (HotKey already registered: Ctrl + K)"],
    ["shortcut_duplicate", "Сочетания клавиш должны отличаться"],
    ["shortcut_invalid:move_window", "Некорректное сочетание клавиш"],
    ["boom", "Не удалось сохранить горячие клавиши."],
  ])("error %s reads %s", (err, text) => {
    expect(shortcutSaveError(err, t, false)).toBe(text);
  });
});

const key = (code: string, k: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code, key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
});

describe("recorder key table", () => {
  it.each<[string, KeyPress, string | null]>([
    ["Ctrl+Shift+K", key("KeyK", "K", { ctrlKey: true, shiftKey: true }), "CommandOrControl+Shift+KeyK"],
    ["keypad 1 with NumLock on", key("Numpad1", "1", { ctrlKey: true }), "CommandOrControl+Digit1"],
    ["keypad 1 with NumLock off", key("Numpad1", "End", { ctrlKey: true }), "CommandOrControl+End"],
    ["keypad Enter", key("NumpadEnter", "Enter", { ctrlKey: true }), "CommandOrControl+Enter"],
    ["keypad divide", key("NumpadDivide", "/", { altKey: true }), "Alt+Slash"],
    ["keypad plus is not a key", key("NumpadAdd", "+", { ctrlKey: true }), null],
    ["Shift alone is not enough", key("KeyK", "K", { shiftKey: true }), null],
    ["lone Control", key("ControlLeft", "Control", { ctrlKey: true }), null],
    ["Ctrl+Escape", key("Escape", "Escape", { ctrlKey: true }), "CommandOrControl+Escape"],
    ["Alt+Tab", key("Tab", "Tab", { altKey: true }), "Alt+Tab"],
    ["Ctrl+Meta+Alt+F24", key("F24", "F24", { ctrlKey: true, metaKey: true, altKey: true }), "CommandOrControl+Command+Alt+F24"],
    ["F25 is unknown", key("F25", "F25", { ctrlKey: true }), null],
  ])("%s", (_name, press, expected) => {
    expect(acceleratorFromKey(press, false)).toBe(expected);
  });

  it("a Mac page takes Meta as the primary modifier", () => {
    expect(acceleratorFromKey(key("KeyK", "k", { metaKey: true, ctrlKey: true }), true)).toBe("CommandOrControl+Control+KeyK");
  });

  it.each<[string, "standard" | "arrows" | "pages", KeyPress, unknown]>([
    ["arrows take any arrow as ArrowUp", "arrows", key("ArrowLeft", "ArrowLeft", { ctrlKey: true }), { binding: "CommandOrControl+ArrowUp" }],
    ["arrows refuse a letter", "arrows", key("KeyK", "k", { ctrlKey: true }), { hint: "Добавьте стрелку к новому сочетанию." }],
    ["pages take PageDown as PageUp", "pages", key("PageDown", "PageDown", { altKey: true }), { binding: "Alt+PageUp" }],
    ["pages refuse Home", "pages", key("Home", "Home", { altKey: true }), { hint: "Добавьте Page Up или Page Down к новому сочетанию." }],
    ["Shift+K asks for a modifier", "standard", key("KeyK", "K", { shiftKey: true }), { hint: "Добавьте Ctrl, Alt или Cmd и обычную клавишу." }],
    ["Shift alone waits", "standard", key("ShiftLeft", "Shift", { shiftKey: true }), { wait: true }],
  ])("%s", (_name, kind, press, expected) => {
    expect(recordKey(kind, press)).toEqual(expected);
  });

  it.each([
    ["Alt", false, "Alt"],
    ["Meta", false, "Command"],
    ["Control", false, "CommandOrControl"],
    ["Control", true, "Control"],
    ["Meta", true, "CommandOrControl"],
    ["k", false, null],
  ] as const)("released %s (mac %s) gives %s", (k, mac, expected) => {
    expect(modifierFromRelease(k, mac)).toBe(expected);
  });
});

describe("account forms", () => {
  it.each([
    ["89991234567", "+7 (999) 123-45-67"],
    ["9991234567", "+7 (999) 123-45-67"],
    ["+7 (999) 123-45-6789", "+7 (999) 123-45-67"],
    ["8999", "+7 (999"],
    ["79991", "+7 (999) 1"],
    ["abc", ""],
  ])("phone %s shows as %s", (typed, shown) => {
    expect(formatPhone(typed)).toBe(shown);
  });

  it.each([
    ["", "Укажите email."],
    ["   ", "Укажите email."],
    ["user@example", "Проверьте адрес почты."],
    ["us er@example.com", "Проверьте адрес почты."],
    ["a@b@example.com", "Проверьте адрес почты."],
    [" user@example.com ", null],
  ])("e-mail %j gives %s", (email, problem) => {
    expect(emailProblem(email)).toBe(problem);
  });

  it.each([
    ["HTTP 503: service unavailable", "Список устройств временно недоступен. Попробуйте позже."],
    ["HTTP 500: boom", "Список устройств не загрузился"],
    ["network down 503", "Список устройств не загрузился"],
  ])("device list failure %s", (err, text) => {
    expect(devicesLoadError(err)).toBe(text);
  });
});
