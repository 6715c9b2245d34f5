import { describe, expect, it } from "vitest";
import { defaultGlobalShortcuts, withDefaultShortcuts } from "@/lib/shortcuts";
import { localKeyCommand, overlayActionCommand, type KeyContext, type KeyEventInfo } from "./keys";

const key = (code: string, mods: Partial<KeyEventInfo> = {}): KeyEventInfo => ({
  code,
  key: code.replace(/^Key|^Digit/, ""),
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  repeat: false,
  isComposing: false,
  keyCode: 0,
  defaultPrevented: false,
  ...mods,
});

const ctx = (over: Partial<KeyContext> = {}): KeyContext => ({
  mode: "normal",
  modalOpen: false,
  inShell: false,
  inTextField: false,
  cancellable: false,
  bindings: withDefaultShortcuts(defaultGlobalShortcuts),
  isMac: false,
  ...over,
});

describe("overlay actions from the global shortcuts", () => {
  it.each([
    ["help", "normal", { type: "quick", kind: "help" }],
    ["recap", "normal", { type: "quick", kind: "recap" }],
    ["open-shortcuts", "normal", { type: "settings", section: "shortcuts" }],
    ["cancel", "normal", { type: "cancel" }],
    ["help", "editing", null],
    ["cancel", "editing", { type: "cancel" }],
    ["cancel", "modal", null],
    ["help", "capture", null],
    ["move-left", "normal", null],
  ] as const)("%s in %s", (action, mode, expected) => {
    expect(overlayActionCommand(action, mode)).toEqual(expected);
  });
});

describe("local keys", () => {
  const ctrl = { ctrlKey: true };
  it.each<[string, KeyEventInfo, Partial<KeyContext>, unknown]>([
    ["cancel binding while cancellable", key("Escape"), { cancellable: true }, { type: "cancel" }],
    ["cancel binding repeated", key("Escape", { repeat: true }), { cancellable: true }, null],
    ["Escape in a field leaves it", key("Escape"), { inTextField: true }, { type: "leave-field" }],
    ["cancel wins over leaving the field", key("Escape"), { inTextField: true, cancellable: true }, { type: "cancel" }],
    ["nothing in capture mode", key("Escape"), { mode: "capture", cancellable: true }, null],
    ["nothing while a modal is open", key("Digit1", ctrl), { modalOpen: true }, null],
    ["composing", key("Digit1", { ...ctrl, isComposing: true }), {}, null],
    ["key code 229", key("Digit1", { ...ctrl, keyCode: 229 }), {}, null],
    ["already handled", key("Digit1", { ...ctrl, defaultPrevented: true }), {}, null],
    ["quick help outside the shell", key("Digit1", ctrl), {}, { type: "quick", kind: "help" }],
    ["quick questions outside the shell", key("Digit3", ctrl), {}, { type: "quick", kind: "ask" }],
    ["inside the shell the global shortcuts act", key("Digit1", ctrl), { inShell: true }, null],
    ["inside a text field nothing else", key("Digit1", ctrl), { inTextField: true }, null],
    ["open shortcuts", key("Slash", ctrl), {}, { type: "settings", section: "shortcuts" }],
    ["monitor previous", key("PageUp", ctrl), {}, { type: "window", action: "monitor-previous", accelerated: false }],
    ["monitor next", key("PageDown", ctrl), {}, { type: "window", action: "monitor-next", accelerated: false }],
    ["reset", key("Home", ctrl), {}, { type: "window", action: "reset", accelerated: false }],
    ["move left", key("ArrowLeft", ctrl), {}, { type: "window", action: "move-left", accelerated: false }],
    ["move down accelerated", key("ArrowDown", { ...ctrl, shiftKey: true }), {}, { type: "window", action: "move-down", accelerated: true }],
    ["resize right", key("ArrowRight", { altKey: true }), {}, { type: "window", action: "resize-right", accelerated: false }],
    ["arrow repeats pass", key("ArrowUp", { ...ctrl, repeat: true }), {}, { type: "window", action: "move-up", accelerated: false }],
    ["other repeats do not", key("Digit1", { ...ctrl, repeat: true }), {}, null],
    ["a plain arrow is no binding", key("ArrowUp"), {}, null],
  ])("%s", (_name, event, over, expected) => {
    expect(localKeyCommand(event, ctx(over))).toEqual(expected);
  });

  it("follows the user's bindings", () => {
    const bindings = withDefaultShortcuts({ quick_help: { accelerator: "Alt+KeyH" }, cancel_response: { accelerator: "Control+KeyQ" } });
    expect(localKeyCommand(key("KeyH", { altKey: true }), ctx({ bindings }))).toEqual({ type: "quick", kind: "help" });
    expect(localKeyCommand(key("Digit1", { ctrlKey: true }), ctx({ bindings }))).toBeNull();
    expect(localKeyCommand(key("KeyQ", { ctrlKey: true }), ctx({ bindings, cancellable: true, inShell: true }))).toEqual({ type: "cancel" });
  });
});
