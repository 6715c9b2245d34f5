// The stealth client: the mode as the native side holds it, its change, and the event that tells
// every window about a new mode.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, listen, type UnlistenFn } from "./ipc";

export const STEALTH_CHANGED = "stealth-changed";

/** The descriptor feature the shell sets when its desktop can keep windows out of screen capture. */
export const CAPTURE_EXCLUSION_FEATURE = "capture-exclusion";

/**
 * Whether stealth really keeps the windows out of screen capture here. Inside the shell only its
 * descriptor decides (an X11 desktop has no such mechanism); a plain browser preview shows the
 * full mode.
 */
export function captureExclusionAvailable(): boolean {
  const descriptor = typeof window === "undefined" ? undefined : window.__VIREL_PLATFORM__;
  if (!descriptor || typeof descriptor !== "object") return true;
  return Array.isArray(descriptor.features) && descriptor.features.includes(CAPTURE_EXCLUSION_FEATURE);
}

/**
 * The mode a first run starts with, and what a switch shows until the native answer arrives: on
 * only where it protects. Elsewhere it would only hide the taskbar entry and the tray icon.
 */
export function defaultStealthMode(): boolean {
  return captureExclusionAvailable();
}

/** The Russian source texts that describe the mode; every one is a catalogue key. */
export interface StealthTexts {
  switchLabel: string;
  switchTitle: string;
  quickDescription: string;
  help: string;
  statusOn: string;
  statusOff: string;
}

export const STEALTH_TEXTS_EXCLUDING: StealthTexts = {
  switchLabel: "Невидимка. Скрыть приложение от демонстрации экрана",
  switchTitle: "Скрыть приложение от демонстрации экрана. Не видно в Zoom, Teams, Meet и на записи",
  quickDescription: "Скрыть на демонстрации экрана",
  help: "Прячет приложение от посторонних глаз. Не видно на демонстрации экрана - ни в браузере, ни в Zoom, Teams, Meet и других. Скрывается из панели задач снизу и из Диспетчера задач во вкладке «Приложения».",
  statusOn: "Сейчас ассистент не виден при записи и демонстрации экрана.",
  statusOff: "Сейчас ассистент виден при демонстрации экрана.",
};

/** Where screen recorders still see every window: only what the mode really does. */
export const STEALTH_TEXTS_TASKBAR_ONLY: StealthTexts = {
  switchLabel: "Невидимка. Скрыть приложение из панели задач и трея",
  switchTitle:
    "Скрыть окна из панели задач и значок из трея. Программы записи и демонстрации экрана на этом рабочем столе всё равно видят окна",
  quickDescription: "Скрыть из панели задач и трея",
  help: "Убирает окна приложения из панели задач и прячет значок в трее. На этом рабочем столе программы записи и демонстрации экрана всё равно видят окна ассистента.",
  statusOn:
    "Сейчас окна ассистента скрыты из панели задач и трея, но программы записи и демонстрации экрана на этом рабочем столе их видят.",
  statusOff: "Сейчас ассистент виден при демонстрации экрана.",
};

export function stealthTexts(available: boolean = captureExclusionAvailable()): StealthTexts {
  return available ? STEALTH_TEXTS_EXCLUDING : STEALTH_TEXTS_TASKBAR_ONLY;
}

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
 * The overlay host's stealth switch: the first-run default until the native mode is known, follows the event, moves
 * at once on a toggle and flips back when the change is refused while it still shows the value
 * that was tried.
 */
export function useStealthSwitch(): [boolean, (on: boolean) => void] {
  const [stealth, setStealth] = useState(defaultStealthMode);
  const shown = useRef(defaultStealthMode());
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
