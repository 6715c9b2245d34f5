// The animated WebGL backgrounds of the login screen's right half: an aurora band and light rays
// from the top centre. Each is one full-screen triangle with a fragment shader; starting one gives
// null when the shell draws its pages in software (its platform descriptor lacks the accelerated
// graphics feature), when no context can be made, when a known software rasterizer would draw it,
// or when a shader does not build; the screen then keeps its plain gradient.
import { acceleratedDrawing } from "@/lib/ipc";

export const AURORA = {
  colorStops: ["#fafafa", "#6d92d4", "#c2d6ef"],
  amplitude: 1,
  blend: 0.65,
  speed: 0.7,
} as const;

export const LIGHT_RAYS = {
  color: "#ffffff",
  speed: 1,
  spread: 2.2,
  length: 5,
  fadeDistance: 2,
  saturation: 1,
  mouseInfluence: 0.18,
  noise: 0,
  distortion: 0,
} as const;

export type BackgroundKind = "aurora" | "lightrays";

/** Frames drawn per second at most. */
export const FRAME_RATE = 30;

/** "#rrggbb" as three channels in 0..1; anything else is white. */
export function hexToRgb(hex: string): [number, number, number] {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) return [1, 1, 1];
  return [parseInt(m[1]!, 16) / 255, parseInt(m[2]!, 16) / 255, parseInt(m[3]!, 16) / 255];
}

const VERTEX = `
attribute vec2 position;
varying vec2 vUv;
void main() {
  vUv = position * 0.5 + 0.5;
  gl_Position = vec4(position, 0.0, 1.0);
}`;

// A smooth hash-based value noise, summed over two octaves, shapes the top edge of the band; the
// colour runs across the width through the three stops.
const AURORA_FRAGMENT = `
precision mediump float;
varying vec2 vUv;
uniform float uTime;
uniform float uAmplitude;
uniform float uBlend;
uniform vec3 uStops[3];
uniform vec2 uResolution;

float hash(float n) { return fract(sin(n) * 43758.5453123); }
float noise1(float x) {
  float i = floor(x);
  float f = fract(x);
  float u = f * f * (3.0 - 2.0 * f);
  return mix(hash(i), hash(i + 1.0), u);
}
vec3 ramp(float t) {
  return t < 0.5 ? mix(uStops[0], uStops[1], t * 2.0) : mix(uStops[1], uStops[2], (t - 0.5) * 2.0);
}
void main() {
  float x = vUv.x * 2.5;
  float wave = noise1(x + uTime * 0.35) * 0.65 + noise1(x * 2.1 - uTime * 0.2) * 0.35;
  float height = 0.55 + (wave - 0.5) * 0.5 * uAmplitude;
  float band = vUv.y - height;
  float edge = max(uBlend * 0.5, 0.001);
  float alpha = (1.0 - smoothstep(-edge, edge, band)) * smoothstep(0.0, 0.45, vUv.y);
  vec3 color = ramp(clamp(vUv.x, 0.0, 1.0));
  gl_FragColor = vec4(color * alpha * 0.6, alpha * 0.6);
}`;

// Rays leave a point just above the top centre; their direction leans toward the pointer by the
// influence. Brightness falls off with the angle to the main direction (spread), with the distance
// against the ray length and, near the far end, over the fade distance.
const RAYS_FRAGMENT = `
precision mediump float;
varying vec2 vUv;
uniform float uTime;
uniform vec2 uResolution;
uniform vec3 uColor;
uniform float uSpread;
uniform float uLength;
uniform float uFade;
uniform float uSaturation;
uniform vec2 uMouse;
uniform float uInfluence;

float rays(vec2 origin, vec2 dir, vec2 p, float a, float b) {
  vec2 toP = p - origin;
  float dist = length(toP);
  float c = dot(normalize(toP), dir);
  float angular = pow(max(c, 0.0), 1.0 / max(uSpread, 0.01));
  float stripes = 0.45 + 0.15 * sin(c * a + uTime) + 0.2 * cos(-c * b + uTime * 0.7);
  float reach = uLength * uResolution.y;
  float lengthFall = clamp((reach - dist) / reach, 0.0, 1.0);
  float fadeFall = clamp((uFade * uResolution.y - dist) / (uFade * uResolution.y), 0.5, 1.0);
  return angular * stripes * lengthFall * fadeFall;
}
void main() {
  vec2 p = vUv * uResolution;
  vec2 origin = vec2(0.5, 1.2) * uResolution;
  vec2 base = vec2(0.0, -1.0);
  vec2 toMouse = normalize(uMouse * uResolution - origin);
  vec2 dir = normalize(mix(base, toMouse, uInfluence));
  float v = rays(origin, dir, p, 36.22, 21.11) * 0.5 + rays(origin, dir, p, 22.39, 18.02) * 0.4;
  vec3 color = uColor * v;
  float grey = dot(color, vec3(0.299, 0.587, 0.114));
  color = mix(vec3(grey), color, uSaturation);
  gl_FragColor = vec4(color, clamp(v, 0.0, 1.0));
}`;

type GL = WebGLRenderingContext;

function compile(gl: GL, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    gl.deleteShader(shader);
    return null;
  }
  return shader;
}

function program(gl: GL, fragment: string): WebGLProgram | null {
  const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
  const fs = compile(gl, gl.FRAGMENT_SHADER, fragment);
  if (!vs || !fs) return null;
  const p = gl.createProgram();
  if (!p) return null;
  gl.attachShader(p, vs);
  gl.attachShader(p, fs);
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) {
    gl.deleteProgram(p);
    return null;
  }
  return p;
}

const SOFTWARE_RENDERERS = /llvmpipe|softpipe|swiftshader|swrast|software/i;

/**
 * Whether the context draws on the processor: a full-window effect there costs most of a core for
 * a decoration, so the screen keeps its gradient instead.
 */
export function softwareRenderer(gl: GL): boolean {
  try {
    const info = gl.getExtension("WEBGL_debug_renderer_info") as { UNMASKED_RENDERER_WEBGL: number } | null;
    const renderer = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return typeof renderer === "string" && SOFTWARE_RENDERERS.test(renderer);
  } catch {
    return false;
  }
}

export interface RunningBackground {
  stop(): void;
}

/**
 * Starts the effect on the canvas; null when it cannot run here. `now` and `frame` are the clock
 * and the frame scheduler (the page's by default).
 */
export function startBackground(
  canvas: HTMLCanvasElement,
  kind: BackgroundKind,
  frame: (cb: (t: number) => void) => number = (cb) => requestAnimationFrame(cb),
  cancel: (id: number) => void = (id) => cancelAnimationFrame(id),
): RunningBackground | null {
  // A shell that draws its pages in software would spend most of a core on the effect.
  if (!acceleratedDrawing()) return null;
  let gl: GL | null = null;
  try {
    gl = (canvas.getContext("webgl", {
      alpha: true,
      premultipliedAlpha: true,
      antialias: false,
      failIfMajorPerformanceCaveat: true,
    }) as GL | null) ?? null;
  } catch {
    gl = null;
  }
  if (!gl) return null;
  if (softwareRenderer(gl)) {
    gl.getExtension("WEBGL_lose_context")?.loseContext();
    return null;
  }
  const prog = program(gl, kind === "aurora" ? AURORA_FRAGMENT : RAYS_FRAGMENT);
  if (!prog) return null;
  const g = gl;
  g.useProgram(prog);

  const buffer = g.createBuffer();
  g.bindBuffer(g.ARRAY_BUFFER, buffer);
  g.bufferData(g.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), g.STATIC_DRAW);
  const position = g.getAttribLocation(prog, "position");
  g.enableVertexAttribArray(position);
  g.vertexAttribPointer(position, 2, g.FLOAT, false, 0, 0);
  g.enable(g.BLEND);
  g.blendFunc(g.ONE, g.ONE_MINUS_SRC_ALPHA);

  const u = (name: string) => g.getUniformLocation(prog, name);
  const uTime = u("uTime");
  const uResolution = u("uResolution");
  let speed: number = LIGHT_RAYS.speed;
  if (kind === "aurora") {
    speed = AURORA.speed;
    g.uniform1f(u("uAmplitude"), AURORA.amplitude);
    g.uniform1f(u("uBlend"), AURORA.blend);
    g.uniform3fv(u("uStops"), new Float32Array(AURORA.colorStops.flatMap(hexToRgb)));
  } else {
    g.uniform3fv(u("uColor"), new Float32Array(hexToRgb(LIGHT_RAYS.color)));
    g.uniform1f(u("uSpread"), LIGHT_RAYS.spread);
    g.uniform1f(u("uLength"), LIGHT_RAYS.length);
    g.uniform1f(u("uFade"), LIGHT_RAYS.fadeDistance);
    g.uniform1f(u("uSaturation"), LIGHT_RAYS.saturation);
    g.uniform1f(u("uInfluence"), LIGHT_RAYS.mouseInfluence);
  }
  const uMouse = u("uMouse");

  // The pointer position (0..1, y up) that the rays lean toward, eased so they follow smoothly.
  const target = { x: 0.5, y: 0.5 };
  const eased = { x: 0.5, y: 0.5 };
  const onMove = (e: PointerEvent) => {
    const r = canvas.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    target.x = (e.clientX - r.left) / r.width;
    target.y = 1 - (e.clientY - r.top) / r.height;
  };
  if (kind === "lightrays") window.addEventListener("pointermove", onMove);

  // Both effects are soft: they are drawn below the display resolution (the canvas is stretched)
  // and at most FRAME_RATE times a second, which keeps them cheap under software rendering.
  const scale = (kind === "aurora" ? 0.5 : 0.75) * Math.min(window.devicePixelRatio || 1, 2);
  let handle = 0;
  let running = true;
  let last = -Infinity;
  const draw = (t: number) => {
    if (!running) return;
    if (t - last < 1000 / FRAME_RATE - 1) {
      handle = frame(draw);
      return;
    }
    last = t;
    const w = Math.max(1, Math.floor(canvas.clientWidth * scale));
    const h = Math.max(1, Math.floor(canvas.clientHeight * scale));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    g.viewport(0, 0, w, h);
    g.uniform1f(uTime, (t / 1000) * speed);
    g.uniform2f(uResolution, w, h);
    if (uMouse) {
      eased.x += (target.x - eased.x) * 0.08;
      eased.y += (target.y - eased.y) * 0.08;
      g.uniform2f(uMouse, eased.x, eased.y);
    }
    g.clearColor(0, 0, 0, 0);
    g.clear(g.COLOR_BUFFER_BIT);
    g.drawArrays(g.TRIANGLES, 0, 3);
    handle = frame(draw);
  };
  handle = frame(draw);

  return {
    stop() {
      running = false;
      cancel(handle);
      window.removeEventListener("pointermove", onMove);
      g.deleteBuffer(buffer);
      g.deleteProgram(prog);
      g.getExtension("WEBGL_lose_context")?.loseContext();
    },
  };
}
