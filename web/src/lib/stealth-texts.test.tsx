// Stealth must never promise what the desktop cannot do: where the shell reports no capture
// exclusion the texts say the mode only hides the taskbar entry and the tray icon, and a first run
// shows it off; where exclusion works the mode keeps its full wording and starts on.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { localeTags } from "@/lib/i18n/locales";
import { GeneralSection } from "@/pages/home/settings/GeneralSection";
import {
  captureExclusionAvailable,
  defaultStealthMode,
  STEALTH_TEXTS_EXCLUDING,
  STEALTH_TEXTS_TASKBAR_ONLY,
  stealthTexts,
  useStealthSwitch,
  type StealthTexts,
} from "./stealth";

const catalogues = Object.fromEntries(
  localeTags.map((tag) => [
    tag,
    JSON.parse(readFileSync(join(__dirname, "..", "locales", `${tag}.json`), "utf8")) as Record<string, string>,
  ]),
);

const X11 = { os: "linux", windowsCompatible: true, features: ["tray", "stealth"] };
const EXCLUDING = { os: "linux", windowsCompatible: true, features: ["tray", "stealth", "capture-exclusion"] };

let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  vi.restoreAllMocks();
});

describe("capture exclusion as the shell reports it", () => {
  it.each([
    ["a desktop that cannot exclude windows", X11, false],
    ["a desktop that can", EXCLUDING, true],
    ["a descriptor without features", { os: "linux", windowsCompatible: false, features: [] }, false],
    ["a plain browser preview (no descriptor)", undefined, true],
  ])("%s", (_name, platform, available) => {
    bridge = installFakeBridge(platform as Window["__VIREL_PLATFORM__"]);
    expect(captureExclusionAvailable()).toBe(available);
    expect(defaultStealthMode()).toBe(available);
    expect(stealthTexts()).toBe(available ? STEALTH_TEXTS_EXCLUDING : STEALTH_TEXTS_TASKBAR_ONLY);
  });
});

describe("stealth texts", () => {
  const all = (texts: StealthTexts) => Object.values(texts) as string[];

  it("the full wording is the product's own where exclusion works", () => {
    expect(STEALTH_TEXTS_EXCLUDING).toEqual({
      switchLabel: "Невидимка. Скрыть приложение от демонстрации экрана",
      switchTitle: "Скрыть приложение от демонстрации экрана. Не видно в Zoom, Teams, Meet и на записи",
      quickDescription: "Скрыть на демонстрации экрана",
      help: "Прячет приложение от посторонних глаз. Не видно на демонстрации экрана - ни в браузере, ни в Zoom, Teams, Meet и других. Скрывается из панели задач снизу и из Диспетчера задач во вкладке «Приложения».",
      statusOn: "Сейчас ассистент не виден при записи и демонстрации экрана.",
      statusOff: "Сейчас ассистент виден при демонстрации экрана.",
    });
  });

  it("without exclusion no text promises invisibility to recordings or sharing", () => {
    for (const text of all(STEALTH_TEXTS_TASKBAR_ONLY)) expect(text).not.toMatch(/Zoom|Teams|Meet|не виден|[Нн]е видно/);
    // Only the "off" status is true on both kinds of desktop.
    const { statusOff, ...promising } = STEALTH_TEXTS_TASKBAR_ONLY;
    expect(statusOff).toBe(STEALTH_TEXTS_EXCLUDING.statusOff);
    for (const text of Object.values(promising)) expect(all(STEALTH_TEXTS_EXCLUDING)).not.toContain(text);
    // What it does, and that recorders still see the windows.
    for (const text of [STEALTH_TEXTS_TASKBAR_ONLY.switchTitle, STEALTH_TEXTS_TASKBAR_ONLY.help, STEALTH_TEXTS_TASKBAR_ONLY.statusOn]) {
      expect(text).toMatch(/панел[иь] задач/);
      expect(text).toMatch(/тре[яе]/);
      expect(text).toMatch(/[Пп]рограммы записи и демонстрации экрана .*видят/);
    }
  });

  it.each(localeTags)("every text of both wordings is translated in %s", (tag) => {
    const cat = catalogues[tag]!;
    for (const text of [...all(STEALTH_TEXTS_EXCLUDING), ...all(STEALTH_TEXTS_TASKBAR_ONLY)]) {
      expect(cat[text], `${tag}: ${text}`).toBeTruthy();
      if (tag !== "ru") expect(cat[text], `${tag}: ${text}`).not.toBe(text);
    }
    for (const text of all(STEALTH_TEXTS_TASKBAR_ONLY)) expect(cat[text], tag).not.toMatch(/Zoom|Teams|Meet/);
  });
});

describe("first-run default before the native answer", () => {
  it.each([
    ["cannot exclude", X11, false],
    ["can exclude", EXCLUDING, true],
  ])("the overlay switch where the desktop %s", async (_name, platform, initial) => {
    bridge = installFakeBridge(platform);
    const mode = deferred<boolean>();
    bridge.on("get_stealth_mode", () => mode.promise);
    const { result, unmount } = renderHook(() => useStealthSwitch());
    expect(result.current[0]).toBe(initial);
    await act(async () => {
      mode.resolve(!initial);
      await flush();
    });
    expect(result.current[0]).toBe(!initial);
    unmount();
  });

  it.each([
    ["cannot exclude", X11, STEALTH_TEXTS_TASKBAR_ONLY.statusOn],
    ["can exclude", EXCLUDING, STEALTH_TEXTS_EXCLUDING.statusOn],
  ])("the settings page words an enabled mode by what the desktop %s", async (_name, platform, status) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge = installFakeBridge(platform);
    bridge.on("get_quick_settings", () => ({ ui_locale: "ru", agc: true, stt_language_hints: ["ru"] }));
    bridge.on("get_app_version", () => "1.2.3");
    bridge.on("list_devices", () => []);
    bridge.on("get_stealth_mode", () => true);
    bridge.on("plugin:autostart|is_enabled", () => false);
    bridge.on("set_shortcut_context", () => null);
    render(
      <LocalizationProvider>
        <GeneralSection />
      </LocalizationProvider>,
    );
    const stealth = await screen.findByRole("switch", { name: "Невидимка" }, { timeout: 15000 });
    await waitFor(() => expect(stealth.getAttribute("aria-checked")).toBe("true"));
    expect(await screen.findByText(status)).toBeTruthy();
  });
});
