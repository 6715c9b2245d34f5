import { describe, expect, it, vi } from "vitest";
import { AURORA, FRAME_RATE, hexToRgb, LIGHT_RAYS, startBackground, type BackgroundKind } from "./login-backgrounds";

/** A WebGL context that records what the effect does; `fail` makes one build step fail. */
function fakeGl(fail?: "compile" | "link", renderer = "Mesa Intel(R) UHD Graphics 620") {
  const uniforms = new Map<string, unknown>();
  const calls: string[] = [];
  const gl = {
    VERTEX_SHADER: 1, FRAGMENT_SHADER: 2, COMPILE_STATUS: 3, LINK_STATUS: 4, ARRAY_BUFFER: 5, STATIC_DRAW: 6,
    FLOAT: 7, BLEND: 8, ONE: 9, ONE_MINUS_SRC_ALPHA: 10, COLOR_BUFFER_BIT: 11, TRIANGLES: 12,
    createShader: () => ({}), shaderSource: () => {}, compileShader: () => {}, deleteShader: () => {},
    getShaderParameter: () => fail !== "compile",
    createProgram: () => ({}), attachShader: () => {}, linkProgram: () => {}, deleteProgram: () => calls.push("deleteProgram"),
    getProgramParameter: () => fail !== "link",
    useProgram: () => {}, createBuffer: () => ({}), bindBuffer: () => {}, bufferData: () => {}, deleteBuffer: () => {},
    getAttribLocation: () => 0, enableVertexAttribArray: () => {}, vertexAttribPointer: () => {},
    enable: () => {}, blendFunc: () => {}, viewport: () => {}, clearColor: () => {}, clear: () => {},
    getUniformLocation: (_: unknown, name: string) => name,
    uniform1f: (name: string, v: number) => uniforms.set(name, v),
    uniform2f: (name: string, x: number, y: number) => uniforms.set(name, [x, y]),
    uniform3fv: (name: string, v: Float32Array) => uniforms.set(name, [...v]),
    drawArrays: () => calls.push("draw"),
    RENDERER: 13,
    getParameter: (p: number) => (p === 13 || p === 14 ? renderer : null),
    getExtension: (name: string) =>
      name === "WEBGL_debug_renderer_info" ? { UNMASKED_RENDERER_WEBGL: 14 } : { loseContext: () => calls.push("lose") },
  };
  return { gl, uniforms, calls };
}

function canvasWith(context: unknown): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.getContext = (() => context) as never;
  return canvas;
}

describe("login backgrounds", () => {
  it.each([
    ["#fafafa", [250 / 255, 250 / 255, 250 / 255]],
    ["#6D92D4", [0x6d / 255, 0x92 / 255, 0xd4 / 255]],
    ["red", [1, 1, 1]],
  ])("colour %s", (hex, rgb) => expect(hexToRgb(hex)).toEqual(rgb));

  it.each<[string, unknown]>([
    ["no context", null],
    ["a shader that does not build", fakeGl("compile").gl],
    ["a program that does not link", fakeGl("link").gl],
    ["a software rasterizer", fakeGl(undefined, "llvmpipe (LLVM 15.0.6, 256 bits)").gl],
    ["another software rasterizer", fakeGl(undefined, "Google SwiftShader").gl],
  ])("%s leaves the plain gradient", (_, context) => {
    expect(startBackground(canvasWith(context), "aurora")).toBeNull();
  });

  it.each([
    ["a shell without accelerated drawing", ["tray", "stealth"], false],
    ["a shell with accelerated drawing", ["accelerated-graphics"], true],
  ])("%s", (_, features, starts) => {
    window.__VIREL_PLATFORM__ = { os: "linux", windowsCompatible: true, features };
    try {
      const running = startBackground(canvasWith(fakeGl().gl), "aurora", () => 1, () => {});
      expect(running !== null).toBe(starts);
      running?.stop();
    } finally {
      delete window.__VIREL_PLATFORM__;
    }
  });

  it("a context that throws leaves the plain gradient", () => {
    const canvas = document.createElement("canvas");
    canvas.getContext = (() => {
      throw new Error("blocked");
    }) as never;
    expect(startBackground(canvas, "lightrays")).toBeNull();
  });

  it.each<[BackgroundKind, Record<string, unknown>]>([
    ["aurora", { uAmplitude: AURORA.amplitude, uBlend: AURORA.blend, uStops: AURORA.colorStops.flatMap(hexToRgb) }],
    ["lightrays", { uSpread: LIGHT_RAYS.spread, uLength: LIGHT_RAYS.length, uFade: LIGHT_RAYS.fadeDistance, uInfluence: LIGHT_RAYS.mouseInfluence, uColor: [1, 1, 1] }],
  ])("%s draws each frame with its settings until stopped", (kind, settings) => {
    const { gl, uniforms, calls } = fakeGl();
    const frames: ((t: number) => void)[] = [];
    const cancel = vi.fn();
    const running = startBackground(canvasWith(gl), kind, (cb) => frames.push(cb), cancel)!;
    expect(running).not.toBeNull();
    for (const [name, value] of Object.entries(settings)) {
      const got = uniforms.get(name);
      if (Array.isArray(value)) (value as number[]).forEach((v, i) => expect((got as number[])[i]).toBeCloseTo(v, 5));
      else expect(got).toBeCloseTo(value as number, 5);
    }
    frames.at(-1)!(2000);
    expect(uniforms.get("uTime")).toBeCloseTo(2 * (kind === "aurora" ? AURORA.speed : LIGHT_RAYS.speed), 5);
    expect(calls.filter((c) => c === "draw")).toHaveLength(1);
    // A frame sooner than the frame rate allows is skipped, the next one after it is drawn.
    frames.at(-1)!(2000 + 1000 / FRAME_RATE / 2);
    expect(calls.filter((c) => c === "draw")).toHaveLength(1);
    frames.at(-1)!(2000 + 1000 / FRAME_RATE);
    expect(calls.filter((c) => c === "draw")).toHaveLength(2);
    running.stop();
    expect(cancel).toHaveBeenCalledWith(frames.length);
    frames.at(-1)!(3000);
    expect(calls.filter((c) => c === "draw")).toHaveLength(2);
    expect(calls).toContain("lose");
  });
});
