// The stealth client: the mode as the native side holds it, its change, and the event that tells
// every window about a new mode.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen, type UnlistenFn } from "./ipc";

export const STEALTH_CHANGED = "stealth-changed";

export async function getStealthMode(): Promise<boolean> {
  return (await invoke<boolean>("get_stealth_mode")) === true;
}

export async function setStealthMode(enabled: boolean): Promise<void> {
  await invoke("set_stealth_mode", { enabled });
}

export function onStealthChanged(callback: (enabled: boolean) => void): Promise<UnlistenFn> {
  return listen<boolean>(STEALTH_CHANGED, (event) => callback(event.payload === true));
}

/**
 * The overlay host's stealth switch: on until the native mode is known, follows the event, moves
 * at once on a toggle and flips back when the change is refused while it still shows the value
 * that was tried.
 */
export function useStealthSwitch(): [boolean, (on: boolean) => void] {
  const [stealth, setStealth] = useState(true);
  const shown = useRef(true);
  const show = useCallback((on: boolean) => {
    shown.current = on;
    setStealth(on);
  }, []);
  useEffect(() => {
    let alive = true;
    let unlisten: UnlistenFn | null = null;
    getStealthMode()
      .then((on) => alive && show(on))
      .catch((err) => console.warn("[overlay] getStealthMode failed:", err));
    onStealthChanged((on) => alive && show(on))
      .then((fn) => {
        if (alive) unlisten = fn;
        else fn();
      })
      .catch((err) => console.warn("[overlay] stealth listen failed:", err));
    return () => {
      alive = false;
      void unlisten?.().catch(() => {});
    };
  }, [show]);
  const toggle = useCallback(
    (on: boolean) => {
      show(on);
      setStealthMode(on).catch(() => {
        if (shown.current === on) show(!on);
        console.warn("setStealthMode failed");
      });
    },
    [show],
  );
  return [stealth, toggle];
}
