// Keyboard-context sync: tells the native shortcut worker whether the page is editing text,
// showing a modal surface or recording a shortcut (the worker suspends the global shortcuts while
// one is being recorded). Calls reach the native side one at a time, in the order made.
import { useEffect } from "react";
import { invoke, isInShell } from "./ipc";

export type ShortcutContext = "normal" | "editing" | "modal" | "capture";

const EDITABLE = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';
const MODAL =
  '[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"], [data-slot="popover-content"], [data-shortcut-modal]';
const HIDDEN = '[hidden], [data-state="closed"], [aria-hidden="true"]';
const CAPTURE = "[data-shortcut-capture]";
const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";
const WATCHED_ATTRIBUTES = [
  "data-state",
  "data-shortcut-capture",
  "data-shortcut-modal",
  "role",
  "hidden",
  "aria-hidden",
  "style",
  "class",
];

/** A modal surface that has a layout box and lies under no hidden, closed or aria-hidden element. */
export function isModalOpen(doc: Document = document): boolean {
  for (const el of doc.querySelectorAll(MODAL)) {
    if (el.getClientRects().length === 0) continue;
    if (el.closest(HIDDEN)) continue;
    return true;
  }
  return false;
}

export function detectShortcutContext(doc: Document = document): ShortcutContext {
  const focused = doc.hasFocus() ? doc.activeElement : null;
  if (focused && focused.closest(CAPTURE)) return "capture";
  if (isModalOpen(doc)) return "modal";
  if (focused && focused !== doc.body && focused.closest(EDITABLE)) return "editing";
  return "normal";
}

export function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia(REDUCED_MOTION).matches;
  } catch {
    return false;
  }
}

let chain: Promise<unknown> = Promise.resolve();

/** Queues `set_shortcut_context` behind the previous call, whether that one succeeded or not. */
export function setShortcutContext(context: ShortcutContext, reducedMotion: boolean = prefersReducedMotion()) {
  if (!isInShell()) return Promise.resolve();
  const call = chain.then(
    () => invoke<void>("set_shortcut_context", { context, reducedMotion }),
    () => invoke<void>("set_shortcut_context", { context, reducedMotion }),
  );
  chain = call.catch(() => {});
  return call;
}

/** Mounted once by the overlay page and once by the home page; does nothing outside the shell. */
export function useShortcutContextSync(): void {
  useEffect(() => {
    if (!isInShell()) return;
    let lastKey = "";
    let stopped = false;

    const refresh = () => {
      if (stopped) return;
      const context = detectShortcutContext();
      const reduced = prefersReducedMotion();
      const key = `${context}:${reduced ? "true" : "false"}`;
      if (key === lastKey) return;
      lastKey = key;
      setShortcutContext(context, reduced).catch((err) => {
        if (lastKey === key) lastKey = "";
        console.error("shortcut context failed:", err);
      });
    };
    const onFocusOut = () => queueMicrotask(refresh);
    const onWindowBlur = () => {
      lastKey = "";
      refresh();
    };

    let motionQuery: MediaQueryList | null = null;
    try {
      motionQuery = window.matchMedia(REDUCED_MOTION);
      motionQuery.addEventListener("change", refresh);
    } catch {
      motionQuery = null;
    }
    document.addEventListener("focusin", refresh);
    document.addEventListener("focusout", onFocusOut);
    window.addEventListener("focus", refresh);
    window.addEventListener("blur", onWindowBlur);
    const observer = new MutationObserver(refresh);
    observer.observe(document.documentElement, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: WATCHED_ATTRIBUTES,
    });
    refresh();

    return () => {
      stopped = true;
      observer.disconnect();
      motionQuery?.removeEventListener("change", refresh);
      document.removeEventListener("focusin", refresh);
      document.removeEventListener("focusout", onFocusOut);
      window.removeEventListener("focus", refresh);
      window.removeEventListener("blur", onWindowBlur);
      setShortcutContext("normal", prefersReducedMotion()).catch((err) =>
        console.error("shortcut cleanup failed:", err),
      );
    };
  }, []);
}
