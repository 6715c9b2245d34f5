// The overlay window is transparent, and without accelerated compositing the web view lays each
// update over its old pixels: where something closes and leaves the clear background behind, its
// pixels would stay on screen. The shell can redraw the page afresh; the overlay asks for that
// whenever a popup, tooltip, dialog, menu or banner closes, when the banners above the view change
// height and when the tab changes.
import { useEffect, useRef, type RefObject } from "react";
import { invoke } from "@/lib/ipc";

export const REFRESH_SURFACE = "plugin:window|refresh_surface";

let enabled = false;
let pending = false;

/**
 * Turns the requests on: the overlay page does at start. The same components shown elsewhere (the
 * login screen's demonstration in the opaque home window) ask for nothing.
 */
export function enableSurfaceRefresh(on = true): void {
  enabled = on;
}

/**
 * Asks the shell for a fresh redraw once the current change has been painted. Requests made
 * before that frame share one call; a failure (outside the shell, a refused window) is ignored.
 */
export function requestSurfaceRefresh(): void {
  if (!enabled || pending) return;
  pending = true;
  const send = () => {
    pending = false;
    invoke(REFRESH_SURFACE).catch(() => {});
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(send);
  else setTimeout(send, 0);
}

/** Requests a redraw each time `open` turns from true to false (and when an open one unmounts). */
export function useSurfaceRefreshOnClose(open: boolean): void {
  const was = useRef(open);
  useEffect(() => {
    if (was.current && !open) requestSurfaceRefresh();
    was.current = open;
  }, [open]);
  useEffect(() => () => {
    if (was.current) requestSurfaceRefresh();
  }, []);
}

/** Requests a redraw each time `value` changes after the first render. */
export function useSurfaceRefreshOnChange(value: unknown): void {
  const last = useRef(value);
  useEffect(() => {
    if (Object.is(last.current, value)) return;
    last.current = value;
    requestSurfaceRefresh();
  }, [value]);
}

/**
 * Requests a redraw each time the element's height changes after it was first measured: what
 * lies below it moves, and the clear parts of the window it uncovers would keep their old pixels.
 */
export function useSurfaceRefreshOnResize(ref: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let height: number | null = null;
    const observer = new ResizeObserver(() => {
      const now = el.getBoundingClientRect().height;
      if (height !== null && now !== height) requestSurfaceRefresh();
      height = now;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
}
