// The overlay page's side of moving and resizing its window: gestures through the native motion
// commands (begin, a stream of geometry stamped with the gesture's generation, finish), the
// native drag, the height requests, and the pure geometry of the resize handles. The page never
// places its window itself.
import { invoke } from "@/lib/ipc";

export interface OverlayPointerBounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
  x: number;
  y: number;
  width: number;
  height: number;
  dpr: number;
  generation?: number;
}

export interface OverlayGesture extends OverlayPointerBounds {
  gestureId: number;
}

export interface PhysicalRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ResizeBounds {
  width: number;
  height: number;
  maxWidthEast: number;
  maxWidthWest: number;
  maxHeightSouth: number;
  maxHeightNorth: number;
}

export type ResizeDirection = "N" | "E" | "S" | "W" | "NW" | "NE" | "SE" | "SW";

export const MIN_WIDTH = 320;
export const MIN_HEIGHT = 400;
export const SOUTH_TO_SOUTH_EAST = 8;
export const TOP_MARGIN = 12;
export const ANSWER_HEIGHT = 640;
export const CLEARED_HEIGHT = 400;
export const INITIAL_RESIZE_BOUNDS: ResizeBounds = {
  width: 560,
  height: 400,
  maxWidthEast: 560,
  maxWidthWest: 560,
  maxHeightSouth: 400,
  maxHeightNorth: 400,
};

// ---- Gesture bookkeeping (page-wide) ----

let overlayGestureCounter = 0;

export function gestureCounter(): number {
  return overlayGestureCounter;
}

export function resetGestureCounterForTests(): void {
  overlayGestureCounter = 0;
}

export async function beginOverlayGesture(): Promise<OverlayGesture> {
  const gestureId = ++overlayGestureCounter;
  const bounds = await invoke<OverlayPointerBounds>("begin_overlay_pointer_gesture");
  return { ...bounds, gestureId };
}

export async function startOverlayDrag(): Promise<void> {
  overlayGestureCounter++;
  await invoke("start_overlay_drag");
}

/** Ends a gesture on the native side unless a newer gesture or drag has already done so. */
export async function finishOverlayGesture(gesture: Pick<OverlayGesture, "gestureId" | "generation">): Promise<void> {
  if (gesture.gestureId !== overlayGestureCounter || gesture.generation === undefined) return;
  overlayGestureCounter++;
  await invoke("cancel_overlay_motion", { generation: gesture.generation });
}

export function requestOverlayHeight(height: number, growOnly: boolean): Promise<unknown> {
  return invoke("set_overlay_height", { height, growOnly });
}

/**
 * One sender per gesture: at most one `set_overlay_geometry` in flight; a newer rectangle replaces
 * the pending one, so the native side gets the first and then only the latest after each answer.
 */
export function createGeometrySender(gesture: Pick<OverlayGesture, "generation">) {
  let pending: PhysicalRect | null = null;
  let loop: Promise<void> | null = null;
  const run = async () => {
    try {
      while (pending) {
        const rect = pending;
        pending = null;
        try {
          await invoke("set_overlay_geometry", { ...rect, generation: gesture.generation });
        } catch (err) {
          if (!pending) throw err;
        }
      }
    } finally {
      loop = null;
    }
  };
  return {
    send(rect: PhysicalRect): Promise<void> {
      pending = rect;
      if (!loop) loop = run();
      return loop;
    },
    settled(): Promise<void> {
      return loop ?? Promise.resolve();
    },
  };
}

// ---- Pure geometry ----

/** Nearest integer, halves towards positive infinity. */
const roundUp = (v: number) => Math.floor(v + 0.5);
const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

export function computeResizeRect(
  direction: string,
  baseX: number,
  baseY: number,
  baseWidth: number,
  baseHeight: number,
  deltaCssX: number,
  deltaCssY: number,
  dpr: number,
  minX: number,
  minY: number,
  maxX: number,
  maxY: number,
): PhysicalRect {
  const p = Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  const minW = Math.min(roundUp(MIN_WIDTH * p), maxX - minX);
  const minH = Math.min(roundUp(MIN_HEIGHT * p), maxY - minY);
  const width = clamp(baseWidth, minW, maxX - minX);
  const height = clamp(baseHeight, minH, maxY - minY);
  const x = clamp(baseX, minX, maxX - width);
  const y = clamp(baseY, minY, maxY - height);
  const dx = roundUp(deltaCssX * p);
  const dy = roundUp(deltaCssY * p);
  let left = x;
  let top = y;
  let right = x + width;
  let bottom = y + height;
  if (direction.includes("W")) left = Math.max(minX, Math.min(x + dx, right - minW));
  else if (direction.includes("E")) right = Math.max(x + minW, Math.min(right + dx, maxX));
  if (direction.includes("N")) top = Math.max(minY, Math.min(y + dy, bottom - minH));
  else if (direction.includes("S")) bottom = Math.max(y + minH, Math.min(bottom + dy, maxY));
  return { x: left, y: top, width: right - left, height: bottom - top };
}

export function resizeHandleBounds(
  base: OverlayPointerBounds,
  size: { width: number; height: number } = base,
): ResizeBounds {
  const dpr = base.dpr;
  const width = roundUp(size.width / dpr);
  const height = roundUp(size.height / dpr);
  const bound = (limit: number, span: number, floor: number, plain: number) =>
    Number.isFinite(limit) ? Math.max(floor, roundUp(span / dpr)) : plain;
  return {
    width,
    height,
    maxWidthEast: bound(base.maxX, base.maxX - base.x, MIN_WIDTH, width),
    maxWidthWest: bound(base.minX, base.x + base.width - base.minX, MIN_WIDTH, width),
    maxHeightSouth: bound(base.maxY, base.maxY - base.y, MIN_HEIGHT, height),
    maxHeightNorth: bound(base.minY, base.y + base.height - base.minY, MIN_HEIGHT, height),
  };
}

export function keyboardResizeDelta(
  direction: ResizeDirection,
  event: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "metaKey" | "shiftKey" | "isComposing">,
): { dx: number; dy: number } | null {
  if (event.ctrlKey || event.altKey || event.metaKey || event.isComposing) return null;
  const step = event.shiftKey ? 24 : 8;
  let dx = 0;
  let dy = 0;
  if (direction === "E" || direction === "W") {
    if (event.key === "ArrowRight") dx = step;
    else if (event.key === "ArrowLeft") dx = -step;
  } else if (direction === "S" || direction === "N") {
    if (event.key === "ArrowDown") dy = step;
    else if (event.key === "ArrowUp") dy = -step;
  }
  return dx === 0 && dy === 0 ? null : { dx, dy };
}

export function promoteSouthEdge(direction: ResizeDirection, deltaCssX: number): ResizeDirection {
  return direction === "S" && Math.abs(deltaCssX) >= SOUTH_TO_SOUTH_EAST ? "SE" : direction;
}

/** The top centre of the gesture's work area. */
export function topCenterRect(g: OverlayPointerBounds): PhysicalRect {
  return {
    x: roundUp(g.minX + (g.maxX - g.minX - g.width) / 2),
    y: g.minY + roundUp(TOP_MARGIN * g.dpr),
    width: g.width,
    height: g.height,
  };
}

export async function positionTopCenter(): Promise<void> {
  try {
    const gesture = await beginOverlayGesture();
    try {
      await invoke("set_overlay_geometry", { ...topCenterRect(gesture), generation: gesture.generation });
    } finally {
      await finishOverlayGesture(gesture);
    }
  } catch (err) {
    console.warn("positionTopCenter failed:", err);
  }
}

const NO_DRAG = "button, input, textarea, select, a, [role='tab'], .vir-copy, .vir-tobottom, .vir-qs-pop";

/** Mouse-down on the view: a drag of the window, or the top-centre placement on a double click. */
export function onDragMouseDown(event: Pick<MouseEvent, "button" | "detail" | "target" | "preventDefault">): void {
  if (event.button !== 0) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target) {
    if (target.closest(NO_DRAG)) return;
    if (target.closest(".vir-scroll") && !target.closest(".vir-empty")) return;
  }
  event.preventDefault();
  if (event.detail === 2) {
    void positionTopCenter();
    return;
  }
  startOverlayDrag().catch(() => {});
}
