import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import {
  beginOverlayGesture,
  computeResizeRect,
  createGeometrySender,
  finishOverlayGesture,
  keyboardResizeDelta,
  onDragMouseDown,
  positionTopCenter,
  promoteSouthEdge,
  resetGestureCounterForTests,
  resizeHandleBounds,
  startOverlayDrag,
  topCenterRect,
} from "./motion";

let bridge: FakeBridge;
const BOUNDS = { minX: 0, minY: 0, maxX: 1920, maxY: 1040, x: 680, y: 16, width: 560, height: 400, dpr: 1 };

beforeEach(() => {
  bridge = installFakeBridge();
  resetGestureCounterForTests();
});
afterEach(() => bridge.uninstall());

describe("computeResizeRect", () => {
  const base = [100, 100, 560, 400] as const;
  const area = [0, 0, 1920, 1040] as const;
  it.each([
    ["E", 40, 0, 1, { x: 100, y: 100, width: 600, height: 400 }],
    ["W", 400, 0, 1, { x: 340, y: 100, width: 320, height: 400 }],
    ["N", 0, -30, 1, { x: 100, y: 70, width: 560, height: 430 }],
    ["S", 0, -50, 1, { x: 100, y: 100, width: 560, height: 400 }],
    ["SE", 10.5, 10.5, 2, { x: 100, y: 100, width: 661, height: 821 }],
    ["NW", -500, -500, 1, { x: 0, y: 0, width: 660, height: 500 }],
    ["E", 5000, 0, 1, { x: 100, y: 100, width: 1820, height: 400 }],
  ])("%s by (%d, %d) at dpr %d", (dir, dx, dy, dpr, expected) => {
    expect(computeResizeRect(dir, ...base, dx, dy, dpr, ...area)).toEqual(expected);
  });

  it("keeps the right edge when the west handle passes the minimum width", () => {
    const r = computeResizeRect("W", 100, 100, 560, 400, 1000, 0, 1.5, ...area);
    expect(r.width).toBe(480);
    expect(r.x + r.width).toBe(660);
  });

  it("falls back to dpr 1 and caps the minimum by the work area", () => {
    expect(computeResizeRect("E", 0, 0, 100, 100, 0, 0, Number.NaN, 0, 0, 300, 350)).toEqual({
      x: 0,
      y: 0,
      width: 300,
      height: 350,
    });
  });
});

describe("handle helpers", () => {
  it("resizeHandleBounds in CSS pixels, infinite sides give the plain size", () => {
    expect(resizeHandleBounds({ ...BOUNDS, dpr: 2, width: 1120, height: 800, x: 100, y: 40 })).toEqual({
      width: 560,
      height: 400,
      maxWidthEast: 910,
      maxWidthWest: 610,
      maxHeightSouth: 500,
      maxHeightNorth: 420,
    });
    const open = { ...BOUNDS, minX: -Infinity, maxX: Infinity, minY: -Infinity, maxY: Infinity };
    expect(resizeHandleBounds(open)).toMatchObject({ maxWidthEast: 560, maxHeightNorth: 400 });
  });

  it.each([
    ["E", { key: "ArrowRight" }, { dx: 8, dy: 0 }],
    ["E", { key: "ArrowRight", shiftKey: true }, { dx: 24, dy: 0 }],
    ["W", { key: "ArrowLeft" }, { dx: -8, dy: 0 }],
    ["S", { key: "ArrowUp" }, { dx: 0, dy: -8 }],
    ["E", { key: "ArrowRight", ctrlKey: true }, null],
    ["E", { key: "ArrowDown" }, null],
    ["N", { key: "ArrowDown", isComposing: true }, null],
  ] as const)("keyboardResizeDelta %s %o", (dir, ev, expected) => {
    const event = { ctrlKey: false, altKey: false, metaKey: false, shiftKey: false, isComposing: false, ...ev };
    expect(keyboardResizeDelta(dir, event)).toEqual(expected);
  });

  it("S becomes SE from 8 CSS pixels sideways", () => {
    expect(promoteSouthEdge("S", 7)).toBe("S");
    expect(promoteSouthEdge("S", -8)).toBe("SE");
    expect(promoteSouthEdge("E", 50)).toBe("E");
  });

  it("top centre is rounded halves up, 12 × dpr below the work area's top", () => {
    expect(topCenterRect({ ...BOUNDS, width: 561, minY: 40, dpr: 1.5 })).toEqual({ x: 680, y: 58, width: 561, height: 400 });
  });
});

describe("gestures", () => {
  it("a finished gesture cancels its generation once; an overtaken one does nothing", async () => {
    bridge.on("begin_overlay_pointer_gesture", () => ({ ...BOUNDS, generation: 7 }));
    bridge.on("cancel_overlay_motion", () => null);
    bridge.on("start_overlay_drag", () => null);
    const first = await beginOverlayGesture();
    const second = await beginOverlayGesture();
    await finishOverlayGesture(first);
    expect(bridge.callsOf("cancel_overlay_motion")).toEqual([]);
    await finishOverlayGesture(second);
    await finishOverlayGesture(second);
    expect(bridge.callsOf("cancel_overlay_motion")).toEqual([{ generation: 7 }]);
    const third = await beginOverlayGesture();
    await startOverlayDrag();
    await finishOverlayGesture(third);
    expect(bridge.callsOf("cancel_overlay_motion")).toHaveLength(1);
  });

  it("the geometry sender keeps one call in flight and sends only the latest after it", async () => {
    const answers: ReturnType<typeof deferred>[] = [];
    bridge.on("set_overlay_geometry", () => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    const sender = createGeometrySender({ generation: 3 });
    void sender.send({ x: 1, y: 0, width: 400, height: 400 });
    void sender.send({ x: 2, y: 0, width: 400, height: 400 });
    const last = sender.send({ x: 3, y: 0, width: 400, height: 400 });
    await flush();
    expect(bridge.callsOf("set_overlay_geometry").map((a) => a.x)).toEqual([1]);
    answers[0].resolve(null);
    await flush();
    expect(bridge.callsOf("set_overlay_geometry").map((a) => a.x)).toEqual([1, 3]);
    expect(bridge.callsOf("set_overlay_geometry")[1].generation).toBe(3);
    answers[1].reject("overlay motion worker stopped");
    await expect(last).rejects.toBe("overlay motion worker stopped");
  });

  it("a failure is swallowed when a newer rectangle waits", async () => {
    let n = 0;
    bridge.on("set_overlay_geometry", () => (n++ === 0 ? Promise.reject("stale") : null));
    const sender = createGeometrySender({ generation: 1 });
    const p = sender.send({ x: 1, y: 0, width: 400, height: 400 });
    void sender.send({ x: 2, y: 0, width: 400, height: 400 });
    await expect(p).resolves.toBeUndefined();
  });

  it("positionTopCenter places, then finishes the gesture whatever the answer", async () => {
    bridge.on("begin_overlay_pointer_gesture", () => ({ ...BOUNDS, x: 10, generation: 4 }));
    bridge.on("set_overlay_geometry", () => Promise.reject("overlay main window is missing"));
    bridge.on("cancel_overlay_motion", () => null);
    await positionTopCenter();
    expect(bridge.callsOf("set_overlay_geometry")[0]).toEqual({ x: 680, y: 12, width: 560, height: 400, generation: 4 });
    expect(bridge.callsOf("cancel_overlay_motion")).toEqual([{ generation: 4 }]);
  });

  it("mouse-down drags from empty parts, double click goes to the top centre", async () => {
    bridge.on("start_overlay_drag", () => null);
    bridge.on("begin_overlay_pointer_gesture", () => ({ ...BOUNDS, generation: 2 }));
    bridge.on("set_overlay_geometry", () => null);
    bridge.on("cancel_overlay_motion", () => null);
    document.body.innerHTML =
      '<div class="vir-win"><button id="b">x</button><div class="vir-scroll"><p id="t">line</p>' +
      '<div class="vir-empty"><span id="e">empty</span></div></div><div id="free"></div></div>';
    const press = (id: string, detail = 1, button = 0) =>
      onDragMouseDown({ button, detail, target: document.getElementById(id), preventDefault: () => {} });
    press("b");
    press("t");
    press("free", 1, 2);
    await flush();
    expect(bridge.callsOf("start_overlay_drag")).toHaveLength(0);
    press("e");
    press("free");
    await flush();
    expect(bridge.callsOf("start_overlay_drag")).toHaveLength(2);
    press("free", 2);
    await flush();
    expect(bridge.callsOf("set_overlay_geometry")).toHaveLength(1);
  });
});
