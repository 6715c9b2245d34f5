// The overlay's eight resize handles: pointer resizes stream rectangles through one geometry
// sender per gesture; the edge handles also resize from the keyboard, one gesture per key.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import {
  beginOverlayGesture,
  computeResizeRect,
  createGeometrySender,
  finishOverlayGesture,
  INITIAL_RESIZE_BOUNDS,
  keyboardResizeDelta,
  MIN_HEIGHT,
  MIN_WIDTH,
  promoteSouthEdge,
  resizeHandleBounds,
  type OverlayGesture,
  type PhysicalRect,
  type ResizeBounds,
  type ResizeDirection,
} from "./motion";

interface Resize {
  pointerId: number;
  startX: number;
  startY: number;
  direction: ResizeDirection;
  dx: number;
  dy: number;
  moved: boolean;
  running: boolean;
  base: OverlayGesture | null;
  sender: ReturnType<typeof createGeometrySender> | null;
  frame: number | null;
  last: PhysicalRect | null;
  cleanup: () => void;
}

const EDGES: ResizeDirection[] = ["N", "E", "S", "W"];
const CORNERS: ResizeDirection[] = ["NW", "NE", "SE", "SW"];

function rectFor(r: Resize): PhysicalRect | null {
  if (!r.base || !r.moved) return null;
  const b = r.base;
  return computeResizeRect(r.direction, b.x, b.y, b.width, b.height, r.dx, r.dy, b.dpr, b.minX, b.minY, b.maxX, b.maxY);
}

export function ResizeHandles() {
  const { t } = useLocalization();
  const [bounds, setBounds] = useState<ResizeBounds>(INITIAL_RESIZE_BOUNDS);
  const active = useRef<Resize | null>(null);

  const update = useCallback((r: Resize) => {
    r.frame = null;
    const rect = rectFor(r);
    if (!rect || !r.sender) return;
    r.last = rect;
    r.sender.send(rect).catch((err) => console.warn("overlay resize failed:", err));
  }, []);

  const release = useCallback((r: Resize, withUpdate: boolean) => {
    if (r.frame !== null) cancelAnimationFrame(r.frame);
    r.frame = null;
    if (withUpdate) {
      update(r);
      if (r.base && r.last) setBounds(resizeHandleBounds(r.base, r.last));
    }
    r.cleanup();
    if (active.current === r) active.current = null;
  }, [update]);

  const cancel = useCallback((r: Resize) => {
    if (!r.running) return;
    r.running = false;
    if (r.base) finishOverlayGesture(r.base).catch((err) => console.warn("overlay resize cancel failed:", err));
    release(r, false);
  }, [release]);

  useEffect(() => () => {
    if (active.current) cancel(active.current);
  }, [cancel]);

  const onPointerDown = (direction: ResizeDirection) => (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    if (active.current) cancel(active.current);
    const handle = event.currentTarget;
    const r: Resize = {
      pointerId: event.pointerId,
      startX: event.screenX,
      startY: event.screenY,
      direction,
      dx: 0,
      dy: 0,
      moved: false,
      running: true,
      base: null,
      sender: null,
      frame: null,
      last: null,
      cleanup: () => {},
    };
    active.current = r;
    const schedule = () => {
      if (r.frame === null) r.frame = requestAnimationFrame(() => update(r));
    };
    const onMove = (e: PointerEvent) => {
      if (e.pointerId !== r.pointerId || !r.running) return;
      r.dx = e.screenX - r.startX;
      r.dy = e.screenY - r.startY;
      r.moved = true;
      r.direction = promoteSouthEdge(r.direction, r.dx);
      schedule();
    };
    const onUp = (e: PointerEvent) => {
      if (e.pointerId !== r.pointerId || !r.running) return;
      r.running = false;
      release(r, true);
      const finish = () => {
        if (r.base) finishOverlayGesture(r.base).catch((err) => console.warn("overlay gesture finish failed:", err));
      };
      (r.sender ? r.sender.settled() : Promise.resolve()).then(finish, finish);
    };
    const onCancel = () => cancel(r);
    try {
      handle.setPointerCapture(event.pointerId);
    } catch {
      // capture is best effort
    }
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onCancel);
    window.addEventListener("blur", onCancel);
    r.cleanup = () => {
      try {
        handle.releasePointerCapture(r.pointerId);
      } catch {
        // already released
      }
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onCancel);
      window.removeEventListener("blur", onCancel);
    };
    beginOverlayGesture().then(
      (base) => {
        r.base = base;
        if (!r.running) {
          // Released before the gesture began: end it at once, nothing moves.
          finishOverlayGesture(base).catch(() => {});
          return;
        }
        r.sender = createGeometrySender(base);
        schedule();
      },
      (err) => console.warn("overlay resize preparation failed:", err),
    );
  };

  const onKeyDown = (direction: ResizeDirection) => (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const delta = keyboardResizeDelta(direction, event.nativeEvent);
    if (!delta) return;
    event.preventDefault();
    event.stopPropagation();
    void (async () => {
      try {
        const gesture = await beginOverlayGesture();
        const rect = computeResizeRect(direction, gesture.x, gesture.y, gesture.width, gesture.height, delta.dx, delta.dy,
          gesture.dpr, gesture.minX, gesture.minY, gesture.maxX, gesture.maxY);
        setBounds(resizeHandleBounds(gesture, rect));
        try {
          await invoke("set_overlay_geometry", { ...rect, generation: gesture.generation });
        } finally {
          await finishOverlayGesture(gesture);
        }
      } catch {
        // keyboard resizes ignore failures
      }
    })();
  };

  const refresh = () => {
    beginBoundsRefresh(setBounds);
  };

  return (
    <>
      {EDGES.map((d) => {
        const vertical = d === "N" || d === "S";
        return (
          <div
            key={d}
            className={`vir-resize vir-resize-${d.toLowerCase()}`}
            role="separator"
            tabIndex={0}
            aria-label={t(vertical ? "Изменить высоту окна" : "Изменить ширину окна")}
            aria-orientation={vertical ? "horizontal" : "vertical"}
            aria-valuemin={vertical ? MIN_HEIGHT : MIN_WIDTH}
            aria-valuemax={
              d === "N" ? bounds.maxHeightNorth : d === "S" ? bounds.maxHeightSouth : d === "W" ? bounds.maxWidthWest : bounds.maxWidthEast
            }
            aria-valuenow={vertical ? bounds.height : bounds.width}
            onFocus={refresh}
            onPointerDown={onPointerDown(d)}
            onKeyDown={onKeyDown(d)}
          />
        );
      })}
      {CORNERS.map((d) => (
        <div key={d} className={`vir-resize vir-resize-${d.toLowerCase()}`} aria-hidden="true" onPointerDown={onPointerDown(d)} />
      ))}
    </>
  );
}

// The bounds shown on the handles, read from the window and its monitor (physical pixels).
function beginBoundsRefresh(set: (b: ResizeBounds) => void) {
  readOverlayWindowBase()
    .then((base) => set(resizeHandleBounds(base)))
    .catch(() => {});
}

interface MonitorAnswer {
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } };
}

export async function readOverlayWindowBase() {
  const [size, position, current, primary, scale] = await Promise.all([
    invoke<{ width: number; height: number }>("plugin:window|outer_size", { label: "main" }),
    invoke<{ x: number; y: number }>("plugin:window|outer_position", { label: "main" }),
    invoke<MonitorAnswer | null>("plugin:window|current_monitor", { label: "main" }).catch(() => null),
    invoke<MonitorAnswer | null>("plugin:window|primary_monitor", { label: "main" }).catch(() => null),
    invoke<number>("plugin:window|scale_factor", { label: "main" }).catch(() => 1),
  ]);
  const monitor = current ?? primary;
  const area = monitor?.workArea;
  return {
    x: position.x,
    y: position.y,
    width: size.width,
    height: size.height,
    minX: area ? area.position.x : -Infinity,
    minY: area ? area.position.y : -Infinity,
    maxX: area ? area.position.x + area.size.width : Infinity,
    maxY: area ? area.position.y + area.size.height : Infinity,
    dpr: (typeof window !== "undefined" && window.devicePixelRatio) || scale || 1,
  };
}
