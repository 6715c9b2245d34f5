// The pages' share of the global shortcuts: the default table of the twelve actions, wrappers of
// the native shortcut commands and events (every settings map is completed with the defaults so
// a page never sees fewer than twelve bindings), an ordered snapshot subscription, the
// accelerator matcher used for in-window keys and while recording a shortcut, and the labels.
import { invoke, listen, type UnlistenFn } from "./ipc";

export const SHORTCUT_ACTIONS = [
  "toggle_overlay",
  "quick_help",
  "quick_say",
  "quick_questions",
  "quick_recap",
  "open_shortcuts",
  "cancel_response",
  "move_window",
  "resize_window",
  "accelerate_window",
  "change_monitor",
  "reset_window",
] as const;

export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];

export interface ShortcutBinding {
  accelerator: string;
}

export type GlobalShortcutSettings = Record<ShortcutAction, ShortcutBinding>;

export interface ShortcutRegistrations {
  active: boolean;
  error: string | null;
  accelerators: string[];
  failed_accelerators: string[];
  suspended: boolean;
  [field: string]: unknown;
}

export interface ShortcutSnapshot {
  settings: GlobalShortcutSettings;
  registrations: ShortcutRegistrations;
  revision: number;
  migration_warning: string | null;
}

export const defaultGlobalShortcuts: Readonly<GlobalShortcutSettings> = Object.freeze({
  toggle_overlay: { accelerator: "CommandOrControl+Enter" },
  quick_help: { accelerator: "CommandOrControl+Digit1" },
  quick_say: { accelerator: "CommandOrControl+Digit2" },
  quick_questions: { accelerator: "CommandOrControl+Digit3" },
  quick_recap: { accelerator: "CommandOrControl+Digit4" },
  open_shortcuts: { accelerator: "CommandOrControl+Slash" },
  cancel_response: { accelerator: "Escape" },
  move_window: { accelerator: "CommandOrControl+ArrowUp" },
  resize_window: { accelerator: "Alt+ArrowUp" },
  accelerate_window: { accelerator: "Shift" },
  change_monitor: { accelerator: "CommandOrControl+PageUp" },
  reset_window: { accelerator: "CommandOrControl+Home" },
});

/** Exactly the twelve actions in table order; a missing or null entry takes its default binding. */
export function withDefaultShortcuts(settings: unknown): GlobalShortcutSettings {
  const given = settings && typeof settings === "object" ? (settings as Record<string, unknown>) : {};
  const out = {} as GlobalShortcutSettings;
  for (const action of SHORTCUT_ACTIONS) {
    const entry = given[action];
    out[action] =
      entry === undefined || entry === null ? { ...defaultGlobalShortcuts[action] } : (entry as ShortcutBinding);
  }
  return out;
}

function completeSnapshot(snapshot: ShortcutSnapshot): ShortcutSnapshot {
  return { ...snapshot, settings: withDefaultShortcuts(snapshot?.settings) };
}

// ---- Commands and events ----

export async function getGlobalShortcuts(): Promise<ShortcutSnapshot> {
  return completeSnapshot(await invoke<ShortcutSnapshot>("get_global_shortcuts"));
}

export async function setGlobalShortcuts(
  settings: GlobalShortcutSettings,
  expectedRevision?: number | null,
): Promise<ShortcutSnapshot> {
  return completeSnapshot(
    await invoke<ShortcutSnapshot>("set_global_shortcuts", {
      settings,
      expectedRevision: expectedRevision ?? null,
    }),
  );
}

export async function setOverlayShortcutCancelEnabled(enabled: boolean): Promise<void> {
  await invoke("set_overlay_shortcut_cancel_enabled", { enabled });
}

export const onShortcutSettingsChanged = (handler: (settings: GlobalShortcutSettings) => void) =>
  listen<unknown>("shortcut-settings-changed", (e) => handler(withDefaultShortcuts(e.payload)));

export const onShortcutStatusChanged = (handler: (snapshot: ShortcutSnapshot) => void) =>
  listen<ShortcutSnapshot>("shortcut-status-changed", (e) => handler(completeSnapshot(e.payload)));

export const onShortcutOverlayAction = (handler: (payload: { action: string; accelerated: boolean }) => void) =>
  listen<{ action: string; accelerated: boolean }>("shortcut-overlay-action", (e) => handler(e.payload));

/** Returns at once; a registration that completes after unsubscribing is undone at once. */
export function onShortcutActionError(handler: () => void): () => void {
  let active = true;
  let unlisten: UnlistenFn | null = null;
  listen("shortcut-action-error", () => {
    if (active) handler();
  }).then(
    (fn) => {
      if (active) unlisten = fn;
      else void fn().catch(() => {});
    },
    (err) => console.error("shortcut error listener failed:", err),
  );
  return () => {
    active = false;
    if (unlisten) void unlisten().catch(() => {});
    unlisten = null;
  };
}

/**
 * Snapshots in order: a fetch overtaken by a later fetch or status event is discarded, and a
 * snapshot older than the last delivered revision is dropped (an equal revision is delivered).
 */
export function subscribeShortcutSnapshot(
  onSnapshot: (snapshot: ShortcutSnapshot) => void,
  onError?: (error: unknown) => void,
): () => void {
  let active = true;
  let fetchCounter = 0;
  let lastRevision = -1;
  const unlistens: UnlistenFn[] = [];

  const deliver = (snapshot: ShortcutSnapshot) => {
    if (!active) return;
    const revision = typeof snapshot.revision === "number" ? snapshot.revision : -1;
    if (revision < lastRevision) return;
    lastRevision = revision;
    onSnapshot(snapshot);
  };

  const fetch = () => {
    const mine = ++fetchCounter;
    getGlobalShortcuts().then(
      (snapshot) => {
        if (fetchCounter === mine) deliver(snapshot);
      },
      (err) => {
        if (active && fetchCounter === mine) onError?.(err);
      },
    );
  };

  const keep = (fn: UnlistenFn) => {
    if (active) unlistens.push(fn);
    else void fn().catch(() => {});
  };

  const status = onShortcutStatusChanged((snapshot) => {
    fetchCounter++;
    deliver(snapshot);
  }).then(keep);
  const settings = onShortcutSettingsChanged(() => fetch()).then(keep);

  Promise.all([status, settings]).then(
    () => {
      if (active) fetch();
    },
    (err) => {
      if (active) onError?.(err);
      fetch();
    },
  );

  return () => {
    active = false;
    for (const fn of unlistens.splice(0)) void fn().catch(() => {});
  };
}

// ---- Matching and labels ----

export interface KeyEventLike {
  code: string;
  key: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export interface ModifierSet {
  alt: boolean;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
}

/** Whether the engine's platform text names an Apple system; "CommandOrControl" then means Cmd. */
export function isMacPlatform(): boolean {
  if (typeof navigator === "undefined") return false;
  return /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent || "");
}

/** The accelerator key word of a keyboard event; number-pad keys give the key they produce. */
export function shortcutKeyCode(event: KeyEventLike): string {
  if (event.code.startsWith("Numpad")) {
    if (/^[0-9]$/.test(event.key)) return `Digit${event.key}`;
    if (event.key === "/") return "Slash";
    return event.key;
  }
  return event.code;
}

export function acceleratorModifiers(accelerator: string, isMac: boolean): ModifierSet {
  const parts = accelerator.split("+");
  const has = (word: string) => parts.includes(word);
  return {
    alt: has("Alt"),
    ctrl: has("Control") || (has("CommandOrControl") && !isMac),
    meta: has("Command") || (has("CommandOrControl") && isMac),
    shift: has("Shift"),
  };
}

function heldModifiers(event: KeyEventLike): ModifierSet {
  return { alt: event.altKey, ctrl: event.ctrlKey, meta: event.metaKey, shift: event.shiftKey };
}

/** Whether the first modifier (alt, ctrl, meta, shift) of the binding is held; false without one. */
export function isBindingModifierHeld(event: KeyEventLike, binding: ShortcutBinding, isMac: boolean): boolean {
  const mods = acceleratorModifiers(binding.accelerator, isMac);
  const held = heldModifiers(event);
  for (const m of ["alt", "ctrl", "meta", "shift"] as const) {
    if (mods[m]) return held[m];
  }
  return false;
}

function lastPart(accelerator: string): string {
  const parts = accelerator.split("+");
  return parts[parts.length - 1] ?? "";
}

export function matchesShortcut(
  event: KeyEventLike,
  binding: ShortcutBinding,
  isMac: boolean,
  codes?: readonly string[],
  accelerateBinding?: ShortcutBinding,
  allBindings?: readonly ShortcutBinding[],
): boolean {
  const bindingLast = lastPart(binding.accelerator);
  const key = bindingLast === "NumpadEnter" ? "Enter" : bindingLast;

  // A binding that names this number-pad key exactly takes it away from main-row bindings.
  if (allBindings && event.code.startsWith("Numpad") && bindingLast !== event.code) {
    for (const other of allBindings) {
      if (lastPart(other.accelerator) === event.code && matchesShortcut(event, other, isMac)) return false;
    }
  }

  if (/^Numpad[0-9]$/.test(key)) {
    if (event.key !== key.slice(6)) return false;
  } else if (key === "NumpadDecimal") {
    if (event.key === "Delete") return false;
  }

  const word = key.startsWith("Numpad") ? event.code : shortcutKeyCode(event);
  if (codes) {
    if (!codes.includes(word)) return false;
  } else if (word !== key) {
    return false;
  }

  const required = acceleratorModifiers(binding.accelerator, isMac);
  const extra: ModifierSet =
    accelerateBinding && isBindingModifierHeld(event, accelerateBinding, isMac)
      ? acceleratorModifiers(accelerateBinding.accelerator, isMac)
      : { alt: false, ctrl: false, meta: false, shift: false };
  const held = heldModifiers(event);
  return (["alt", "ctrl", "meta", "shift"] as const).every((m) => held[m] === (required[m] || extra[m]));
}

const LABELS: Record<string, string> = {
  Command: "Cmd",
  Control: "Ctrl",
  Shift: "Shift",
  ArrowLeft: "←",
  ArrowRight: "→",
  ArrowUp: "↑",
  ArrowDown: "↓",
  PageUp: "Page Up",
  PageDown: "Page Down",
  Escape: "Esc",
  Slash: "/",
};

export function formatAccelerator(accelerator: string, isMac: boolean = isMacPlatform()): string {
  return accelerator
    .split("+")
    .map((part) => {
      if (part === "CommandOrControl") return isMac ? "Cmd" : "Ctrl";
      if (part === "Alt") return isMac ? "Option" : "Alt";
      const label = LABELS[part];
      if (label !== undefined) return label;
      return part.replace(/^Key/, "").replace(/^Digit/, "");
    })
    .join(" + ");
}
