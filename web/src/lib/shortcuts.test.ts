import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import {
  defaultGlobalShortcuts,
  formatAccelerator,
  getGlobalShortcuts,
  matchesShortcut,
  onShortcutActionError,
  onShortcutSettingsChanged,
  setGlobalShortcuts,
  shortcutKeyCode,
  SHORTCUT_ACTIONS,
  subscribeShortcutSnapshot,
  withDefaultShortcuts,
  type KeyEventLike,
  type ShortcutSnapshot,
} from "./shortcuts";

function key(code: string, keyText: string, mods: Partial<Pick<KeyEventLike, "altKey" | "ctrlKey" | "metaKey" | "shiftKey">> = {}): KeyEventLike {
  return { code, key: keyText, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods };
}
const b = (accelerator: string) => ({ accelerator });
const ctrl = { ctrlKey: true };

describe("withDefaultShortcuts", () => {
  it("of an empty object equals the default table, in table order", () => {
    const done = withDefaultShortcuts({});
    expect(done).toEqual(defaultGlobalShortcuts);
    expect(Object.keys(done)).toEqual([...SHORTCUT_ACTIONS]);
  });

  it("keeps given bindings, fills null ones, drops keys that name no action", () => {
    const done = withDefaultShortcuts({ quick_help: b("Alt+KeyH"), quick_say: null, bogus: b("KeyB") });
    expect(Object.keys(done)).toHaveLength(12);
    expect(done.quick_help).toEqual(b("Alt+KeyH"));
    expect(done.quick_say).toEqual(defaultGlobalShortcuts.quick_say);
    expect("bogus" in done).toBe(false);
  });

  it("completes the snapshots and events of the shortcut commands", async () => {
    const bridge = installFakeBridge();
    bridge.on("get_global_shortcuts", () => ({ settings: { quick_help: b("Alt+KeyH") }, revision: 3 }));
    bridge.on("set_global_shortcuts", () => ({ settings: {}, revision: 4 }));
    expect((await getGlobalShortcuts()).settings.toggle_overlay).toEqual(defaultGlobalShortcuts.toggle_overlay);
    await setGlobalShortcuts(withDefaultShortcuts({}), 3);
    expect(bridge.callsOf("set_global_shortcuts")).toEqual([{ settings: withDefaultShortcuts({}), expectedRevision: 3 }]);
    const seen: unknown[] = [];
    await onShortcutSettingsChanged((s) => seen.push(s));
    bridge.fire("shortcut-settings-changed", {});
    expect(seen).toEqual([withDefaultShortcuts({})]);
  });
});

describe("shortcutKeyCode", () => {
  it.each([
    [key("Numpad1", "1"), "Digit1"],
    [key("NumpadDivide", "/"), "Slash"],
    [key("NumpadEnter", "Enter"), "Enter"],
    [key("Numpad1", "End"), "End"],
    [key("KeyA", "a"), "KeyA"],
    [key("Digit1", "!"), "Digit1"],
  ])("%o gives %s", (event, word) => {
    expect(shortcutKeyCode(event)).toBe(word);
  });
});

describe("matchesShortcut (Windows: CommandOrControl is Ctrl)", () => {
  const digit1 = b("CommandOrControl+Digit1");
  const numpad1 = b("CommandOrControl+Numpad1");
  it.each([
    ["Ctrl+1 on the main row", key("Digit1", "1", ctrl), digit1, {}, true],
    ["Ctrl + number-pad 1, Num Lock on", key("Numpad1", "1", ctrl), digit1, {}, true],
    ["number-pad 1 with Num Lock off", key("Numpad1", "End", ctrl), digit1, {}, false],
    ["Ctrl+Shift+1", key("Digit1", "!", { ctrlKey: true, shiftKey: true }), digit1, {}, false],
    ["Ctrl+Shift+1 with accelerate binding Shift", key("Digit1", "!", { ctrlKey: true, shiftKey: true }), digit1, { accel: b("Shift") }, true],
    ["1 without Ctrl", key("Digit1", "1"), digit1, {}, false],
    ["Meta+1 is not Ctrl+1", key("Digit1", "1", { metaKey: true }), digit1, {}, false],
    ["numpad binding and numpad press", key("Numpad1", "1", ctrl), numpad1, { all: [digit1, numpad1] }, true],
    ["main-row binding loses the numpad press to the numpad binding", key("Numpad1", "1", ctrl), digit1, { all: [digit1, numpad1] }, false],
    ["main-row press stays with the main-row binding", key("Digit1", "1", ctrl), digit1, { all: [digit1, numpad1] }, true],
    ["numpad binding does not take the main-row press", key("Digit1", "1", ctrl), numpad1, { all: [digit1, numpad1] }, false],
    ["numpad binding with Num Lock off", key("Numpad1", "End", ctrl), numpad1, {}, false],
    ["Ctrl+Enter", key("Enter", "Enter", ctrl), b("CommandOrControl+Enter"), {}, true],
    ["Ctrl+number-pad Enter", key("NumpadEnter", "Enter", ctrl), b("CommandOrControl+Enter"), {}, true],
    ["NumpadEnter binding, main Enter", key("Enter", "Enter", ctrl), b("CommandOrControl+NumpadEnter"), {}, true],
    ["NumpadEnter binding, number-pad Enter", key("NumpadEnter", "Enter", ctrl), b("CommandOrControl+NumpadEnter"), {}, true],
    ["NumpadDecimal binding with Num Lock off", key("NumpadDecimal", "Delete"), b("NumpadDecimal"), {}, false],
    ["NumpadDecimal binding with Num Lock on", key("NumpadDecimal", "."), b("NumpadDecimal"), {}, true],
    ["move binding with arrow codes", key("ArrowLeft", "ArrowLeft", ctrl), b("CommandOrControl+ArrowUp"), { codes: ["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"] }, true],
    ["move binding with arrow codes, wrong key", key("KeyA", "a", ctrl), b("CommandOrControl+ArrowUp"), { codes: ["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"] }, false],
    ["a modifier alone never matches a key press", key("ShiftLeft", "Shift", { shiftKey: true }), b("Shift"), {}, false],
    ["Escape", key("Escape", "Escape"), b("Escape"), {}, true],
    ["Ctrl+/ on the number pad", key("NumpadDivide", "/", ctrl), b("CommandOrControl+Slash"), {}, true],
  ] as const)("%s", (_name, event, binding, opts: { accel?: { accelerator: string }; all?: readonly { accelerator: string }[]; codes?: readonly string[] }, expected) => {
    expect(matchesShortcut(event, binding, false, opts.codes, opts.accel, opts.all)).toBe(expected);
  });

  it("on Apple systems CommandOrControl is Cmd", () => {
    expect(matchesShortcut(key("Digit1", "1", { metaKey: true }), digit1, true)).toBe(true);
    expect(matchesShortcut(key("Digit1", "1", ctrl), digit1, true)).toBe(false);
  });
});

describe("formatAccelerator", () => {
  it.each([
    ["CommandOrControl+Alt+KeyK", false, "Ctrl + Alt + K"],
    ["CommandOrControl+Alt+KeyK", true, "Cmd + Option + K"],
    ["Alt+ArrowUp", false, "Alt + ↑"],
    ["Command+Shift+Digit1", false, "Cmd + Shift + 1"],
    ["Control+PageDown", true, "Ctrl + Page Down"],
    ["CommandOrControl+Slash", false, "Ctrl + /"],
    ["Escape", false, "Esc"],
    ["CommandOrControl+Home", false, "Ctrl + Home"],
    ["ArrowLeft+ArrowRight+ArrowDown+PageUp", false, "← + → + ↓ + Page Up"],
  ])("%s (mac=%s) shows %s", (accelerator, isMac, label) => {
    expect(formatAccelerator(accelerator, isMac)).toBe(label);
  });
});

describe("subscribeShortcutSnapshot", () => {
  let bridge: FakeBridge;
  const snap = (revision: number): ShortcutSnapshot =>
    ({ settings: {}, registrations: {}, revision, migration_warning: null }) as unknown as ShortcutSnapshot;
  beforeEach(() => {
    bridge = installFakeBridge();
  });

  it("discards an overtaken fetch and drops older revisions; an equal revision is delivered again", async () => {
    const fetch = deferred<ShortcutSnapshot>();
    bridge.on("get_global_shortcuts", () => fetch.promise);
    const revisions: number[] = [];
    const stop = subscribeShortcutSnapshot((s) => revisions.push(s.revision));
    await flush();
    expect(bridge.callsOf("get_global_shortcuts")).toHaveLength(1);
    bridge.fire("shortcut-status-changed", snap(5));
    fetch.resolve(snap(7));
    await flush();
    bridge.fire("shortcut-status-changed", snap(4));
    bridge.fire("shortcut-status-changed", snap(5));
    expect(revisions).toEqual([5, 5]);
    stop();
    bridge.fire("shortcut-status-changed", snap(9));
    expect(revisions).toEqual([5, 5]);
    expect(bridge.listenerCount("shortcut-status-changed")).toBe(0);
  });

  it("a settings event starts a fetch; only the newest fetch's failure reaches onError", async () => {
    const first = deferred<ShortcutSnapshot>();
    const second = deferred<ShortcutSnapshot>();
    const answers = [first.promise, second.promise];
    bridge.on("get_global_shortcuts", () => answers.shift());
    const onError = vi.fn();
    const revisions: number[] = [];
    subscribeShortcutSnapshot((s) => revisions.push(s.revision), onError);
    await flush();
    bridge.fire("shortcut-settings-changed", {});
    first.reject("shortcut_runtime_unavailable");
    second.resolve(snap(2));
    await flush();
    expect(onError).not.toHaveBeenCalled();
    expect(revisions).toEqual([2]);
  });

  it("unsubscribing before the registrations complete undoes them and delivers nothing", async () => {
    bridge.on("get_global_shortcuts", () => snap(1));
    const onSnapshot = vi.fn();
    const stop = subscribeShortcutSnapshot(onSnapshot);
    stop();
    await flush();
    expect(bridge.listenerCount("shortcut-status-changed")).toBe(0);
    expect(bridge.listenerCount("shortcut-settings-changed")).toBe(0);
    expect(onSnapshot).not.toHaveBeenCalled();
  });

  it("a failed registration reaches onError and a fetch is made anyway", async () => {
    bridge.on("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    bridge.on("get_global_shortcuts", () => snap(1));
    const onError = vi.fn();
    const onSnapshot = vi.fn();
    subscribeShortcutSnapshot(onSnapshot, onError);
    await flush();
    expect(onError).toHaveBeenCalledWith("Command plugin:event|listen not allowed by ACL");
    expect(onSnapshot).toHaveBeenCalledTimes(1);
  });
});

describe("onShortcutActionError", () => {
  it("calls the handler without arguments while active; a late registration is undone", async () => {
    const bridge = installFakeBridge();
    const handler = vi.fn();
    const stop = onShortcutActionError(handler);
    await flush();
    bridge.fire("shortcut-action-error", { action: "quick_help", error: "x" });
    expect(handler).toHaveBeenCalledWith();
    stop();
    bridge.fire("shortcut-action-error", {});
    expect(handler).toHaveBeenCalledTimes(1);

    const late = onShortcutActionError(handler);
    late();
    await flush();
    expect(bridge.listenerCount("shortcut-action-error")).toBe(0);
  });
});
