// The overlay view's keyboard: what a key press in the window, or an overlay action sent by the
// global shortcuts, means in the current keyboard mode. Pure decisions; the view carries them out.
import type { ShortcutContext } from "@/lib/shortcut-context";
import {
  matchesShortcut,
  isBindingModifierHeld,
  type GlobalShortcutSettings,
  type KeyEventLike,
  type ShortcutAction,
} from "@/lib/shortcuts";
import type { ActionKind } from "./OverlayView";

export type WindowShortcut =
  | "monitor-previous"
  | "monitor-next"
  | "reset"
  | `move-${"left" | "right" | "up" | "down"}`
  | `resize-${"left" | "right" | "up" | "down"}`;

export type KeyCommand =
  | { type: "quick"; kind: ActionKind }
  | { type: "cancel" }
  | { type: "settings"; section: "shortcuts" }
  | { type: "leave-field" }
  | { type: "window"; action: WindowShortcut; accelerated: boolean };

const OVERLAY_ACTIONS: Record<string, KeyCommand> = {
  help: { type: "quick", kind: "help" },
  say: { type: "quick", kind: "say" },
  ask: { type: "quick", kind: "ask" },
  recap: { type: "quick", kind: "recap" },
  cancel: { type: "cancel" },
  "open-shortcuts": { type: "settings", section: "shortcuts" },
};

/** An action of `shortcut-overlay-action`: nothing while capturing or modal; only cancel while editing. */
export function overlayActionCommand(action: string, mode: ShortcutContext): KeyCommand | null {
  const command = OVERLAY_ACTIONS[action] ?? null;
  if (!command || mode === "capture" || mode === "modal") return null;
  if (mode === "editing" && command.type !== "cancel") return null;
  return command;
}

export interface KeyEventInfo extends KeyEventLike {
  repeat: boolean;
  isComposing: boolean;
  keyCode: number;
  defaultPrevented: boolean;
}

export interface KeyContext {
  mode: ShortcutContext;
  modalOpen: boolean;
  inShell: boolean;
  inTextField: boolean;
  /** An answer is being produced and a cancel callback exists. */
  cancellable: boolean;
  bindings: GlobalShortcutSettings;
  isMac: boolean;
}

const QUICK_KEYS: [ShortcutAction, ActionKind][] = [
  ["quick_help", "help"],
  ["quick_say", "say"],
  ["quick_questions", "ask"],
  ["quick_recap", "recap"],
];
const ARROWS = ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"] as const;
const ARROW_NAME = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" } as const;

/** A key press in the overlay window. */
export function localKeyCommand(event: KeyEventInfo, ctx: KeyContext): KeyCommand | null {
  if (event.defaultPrevented || event.isComposing || event.keyCode === 229) return null;
  if (ctx.mode === "capture" || ctx.modalOpen) return null;
  const b = ctx.bindings;
  if (ctx.cancellable && !event.repeat && matchesShortcut(event, b.cancel_response, ctx.isMac)) return { type: "cancel" };
  if (ctx.inTextField && event.key === "Escape") return { type: "leave-field" };
  // Inside the application the global shortcuts do the rest natively.
  if (ctx.inShell || ctx.inTextField) return null;

  const isArrow = (ARROWS as readonly string[]).includes(event.code);
  if (event.repeat && !isArrow) return null;
  for (const [action, kind] of QUICK_KEYS) {
    if (matchesShortcut(event, b[action], ctx.isMac)) return { type: "quick", kind };
  }
  if (matchesShortcut(event, b.open_shortcuts, ctx.isMac)) return { type: "settings", section: "shortcuts" };
  if (matchesShortcut(event, b.change_monitor, ctx.isMac, ["PageUp", "PageDown"])) {
    return { type: "window", action: event.code === "PageUp" ? "monitor-previous" : "monitor-next", accelerated: false };
  }
  if (matchesShortcut(event, b.reset_window, ctx.isMac)) return { type: "window", action: "reset", accelerated: false };
  if (isArrow) {
    const all = Object.values(b);
    const accelerated = isBindingModifierHeld(event, b.accelerate_window, ctx.isMac);
    const dir = ARROW_NAME[event.code as (typeof ARROWS)[number]];
    if (matchesShortcut(event, b.move_window, ctx.isMac, ARROWS, b.accelerate_window, all)) {
      return { type: "window", action: `move-${dir}`, accelerated };
    }
    if (matchesShortcut(event, b.resize_window, ctx.isMac, ARROWS, b.accelerate_window, all)) {
      return { type: "window", action: `resize-${dir}`, accelerated };
    }
  }
  return null;
}
