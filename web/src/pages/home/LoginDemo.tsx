// The right half of the login screen: a blue-to-black gradient, an optional WebGL background
// (falls back to the plain gradient when no context can be made, as under software rendering),
// and the overlay's own view as a demonstration of a meeting: scaled to fit, draggable with a
// spring back, its controls working locally, a clock from 42 s, a fixed transcript and one help
// suggestion.
import "@fontsource-variable/material-symbols-rounded/fill.css";
import "../overlay/overlay.css";
import "./login-demo.css";
import { useEffect, useMemo, useRef, useState, type PointerEvent } from "react";
import { useLocalization } from "@/lib/i18n/provider";
import { OverlayView, type OverlayTab } from "../overlay/OverlayView";
import { startBackground } from "./login-backgrounds";
import { DEMO_DRAG_FACTOR, DEMO_DRAG_THRESHOLD_PX, DEMO_SPRING, demoScale, type LoginBackground } from "./login-logic";

export const DEMO_OVERLAY_WIDTH = 560;
export const DEMO_OVERLAY_HEIGHT = 600;

export const DEMO_TRANSCRIPT = [
  { speaker: "K", at: "00:08", text: "В целом понимаю, что вы предлагаете. Но цена нас, если честно, не очень устраивает." },
  { speaker: "M", at: "00:16", text: "А с чем сравнивали по цене?" },
  { speaker: "K", at: "00:22", text: "Не буду называть, но за похожий функционал просят почти вдвое меньше." },
  { speaker: "M", at: "00:30", text: "Понятно. А что в их предложении входит и чего там нет?" },
  { speaker: "K", at: "00:38", text: "Если честно, до деталей не доходили: увидели цену и решили сначала с вами поговорить." },
] as const;

export const DEMO_SUGGESTION = [
  "**Реплика:**",
  "Давайте я покажу не цену, а разбивку: что входит в сумму и что докупается отдельно: доработки, миграция, обучение, поддержка. Сравните не ценники, а полные пакеты. Если у конкурента дешевле в той же конфигурации, буду первым, кто это признаёт.",
  "",
  "**Опора:**",
  "- «До деталей не доходили» (00:38): клиент сравнивает по обложке. Можно мягко обернуть в свою пользу.",
  "- «Почти вдвое меньше» (00:22): без расшифровки это выглядит как переплата. Расшифровка закроет 80% сомнения.",
].join("\n");

/** The suggestion's elapsed time: 1.9 in the interface locale with at least one decimal. */
export function demoElapsed(locale: string, seconds: string): string {
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1 }).format(1.9)} ${seconds}`;
}

/** The effect for `kind` on a canvas; none for "gradient" or when WebGL cannot run it here. */
function Background({ kind }: { kind: LoginBackground }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setFailed(false);
    if (kind === "gradient" || !canvas.current) return;
    const running = startBackground(canvas.current, kind);
    if (!running) {
      setFailed(true);
      return;
    }
    return () => running.stop();
  }, [kind]);
  if (kind === "gradient" || failed) return null;
  return <canvas ref={canvas} data-login-bg={kind} aria-hidden="true" className="pointer-events-none absolute inset-0 h-full w-full" />;
}

/** Where the demo's clock starts, in seconds. */
export const DEMO_START_SEC = 42;

/** The demo's clock: counts a second at a time while `run(true)`; only the timer listens. */
function demoClock(start: number) {
  let seconds = start;
  let ticking: ReturnType<typeof setInterval> | null = null;
  const listeners = new Set<() => void>();
  return {
    subscribe(onTick: () => void) {
      listeners.add(onTick);
      return () => void listeners.delete(onTick);
    },
    seconds: () => seconds,
    run(on: boolean) {
      if (on && ticking === null) {
        ticking = setInterval(() => {
          seconds += 1;
          for (const onTick of [...listeners]) onTick();
        }, 1000);
      } else if (!on && ticking !== null) {
        clearInterval(ticking);
        ticking = null;
      }
    },
  };
}

/** The demo's local controls and its clock, which counts while the demo capture runs. */
export function useDemoControls() {
  const [running, setRunning] = useState(true);
  const [muted, setMuted] = useState(false);
  const [sysMuted, setSysMuted] = useState(false);
  const [view, setView] = useState<OverlayTab>("suggestions");
  const [smart, setSmart] = useState(false);
  const [screenshots, setScreenshots] = useState(false);
  const [stealth, setStealth] = useState(true);
  const [clock] = useState(() => demoClock(DEMO_START_SEC));
  useEffect(() => {
    clock.run(running);
    return () => clock.run(false);
  }, [clock, running]);
  return {
    running, muted, sysMuted, view, smart, screenshots, stealth, clock,
    onRunToggle: () => setRunning((r) => !r),
    onMuteToggle: () => setMuted((m) => !m),
    onSysMuteToggle: () => setSysMuted((m) => !m),
    onViewChange: setView,
    onSmartChange: setSmart,
    onScreenshotsChange: setScreenshots,
    onStealthChange: setStealth,
  };
}

export function LoginDemo({ background }: { background: LoginBackground }) {
  const { t, locale } = useLocalization();
  const controls = useDemoControls();
  const seconds = t("с");
  const lines = useMemo(
    () => DEMO_TRANSCRIPT.map((line, i) => ({ id: `demo-${i}`, who: line.speaker, t: line.at, text: t(line.text) })),
    [t],
  );
  const suggestions = useMemo(
    () => [{ id: "demo-help", kind: "help", when: `14:22 · ${demoElapsed(locale, seconds)}`, body: t(DEMO_SUGGESTION) }],
    [t, locale, seconds],
  );
  const box = useRef<HTMLDivElement | null>(null);
  const [scale, setScale] = useState(0.85);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const [dragging, setDragging] = useState(false);
  const drag = useRef<{ x: number; y: number; moved: boolean } | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setScale(demoScale(el.clientWidth, el.clientHeight, DEMO_OVERLAY_WIDTH, DEMO_OVERLAY_HEIGHT));
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if ((e.target as HTMLElement).closest("button, a, input, select, textarea, [role=switch]")) return;
    drag.current = { x: e.clientX, y: e.clientY, moved: false };
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.hypot(dx, dy) < DEMO_DRAG_THRESHOLD_PX) return;
    d.moved = true;
    setDragging(true);
    setOffset({ x: dx * DEMO_DRAG_FACTOR, y: dy * DEMO_DRAG_FACTOR });
  };
  const onUp = () => {
    drag.current = null;
    setDragging(false);
    setOffset({ x: 0, y: 0 });
  };

  return (
    <div
      ref={box}
      data-login-demo
      className="absolute inset-0 flex items-center justify-center"
      style={{ background: "radial-gradient(circle at 50% 30%, #0247b9, #000)" }}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onPointerLeave={onUp}
    >
      <Background kind={background} />
      <div
        data-demo-overlay
        className="vir-root login-demo-overlay"
        style={{
          width: DEMO_OVERLAY_WIDTH,
          height: DEMO_OVERLAY_HEIGHT,
          transform: `translate(${offset.x}px, ${offset.y}px) scale(${scale})`,
          transition: dragging ? "none" : DEMO_SPRING,
        }}
      >
        <OverlayView demo {...controls} lines={lines} suggestions={suggestions} />
      </div>
    </div>
  );
}
