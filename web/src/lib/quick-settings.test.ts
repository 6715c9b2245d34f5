import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setMediaQuery } from "@/test/setup";
import { installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { loadQuickSettings, onQuickSettingsChanged, patchQuickSettings, quickSettingsDefaults, type QuickSettings } from "./quick-settings";
import {
  applySettingsTheme,
  applyThemeFromQuery,
  getResolvedTheme,
  getThemePreference,
  initTheme,
  resetThemeStoreForTests,
  setTheme,
  subscribeTheme,
  THEME_CACHE_KEY,
} from "./theme";

const DARK = "(prefers-color-scheme: dark)";
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  resetThemeStoreForTests();
});
afterEach(() => resetThemeStoreForTests());

const stored = (fields: Partial<QuickSettings>) => ({ ...quickSettingsDefaults, ...fields });
const isDark = () => document.documentElement.classList.contains("dark");

describe("quick-settings client", () => {
  it("loadQuickSettings answers null when there is no settings file yet", async () => {
    bridge.on("get_quick_settings", () => null);
    expect(await loadQuickSettings()).toBeNull();
  });

  it("overlays the answer shallowly on the defaults; nested values are taken whole", async () => {
    bridge.on("get_quick_settings", () => ({ theme: "dark", stt_language_hints: ["ru", "de"], global_shortcuts: { quick_help: { accelerator: "Alt+KeyH" } } }));
    const settings = await loadQuickSettings();
    expect(settings).toEqual({
      ...quickSettingsDefaults,
      theme: "dark",
      stt_language_hints: ["ru", "de"],
      global_shortcuts: { quick_help: { accelerator: "Alt+KeyH" } },
    });
    expect(Object.keys(settings!).slice(0, 15)).toEqual(Object.keys(quickSettingsDefaults));
  });

  it("rejects with the command's error text", async () => {
    bridge.on("get_quick_settings", () => {
      throw "файл настроек повреждён: expected value";
    });
    await expect(loadQuickSettings()).rejects.toBe("файл настроек повреждён: expected value");
  });

  it("a patch sends only its fields, and the change event with the whole record arrives before the promise resolves", async () => {
    bridge.on("patch_quick_settings", (args) => stored(args.patch as Partial<QuickSettings>));
    const order: string[] = [];
    let heard: QuickSettings | null = null;
    await onQuickSettingsChanged((s) => {
      order.push("event");
      heard = s;
    });
    const result = await patchQuickSettings({ smart: true }).then((r) => {
      order.push("resolved");
      return r;
    });
    expect(bridge.callsOf("patch_quick_settings")).toEqual([{ patch: { smart: true } }]);
    expect(order).toEqual(["event", "resolved"]);
    expect(heard).toEqual(result);
    expect(result.smart).toBe(true);
  });

  it("a refused patch rejects and emits nothing", async () => {
    bridge.on("patch_quick_settings", () => {
      throw "неизвестное поле или тип в патче настроек: theme";
    });
    await expect(patchQuickSettings({ theme: "blue" as never })).rejects.toBe("неизвестное поле или тип в патче настроек: theme");
    expect(bridge.callsOf("plugin:event|emit")).toEqual([]);
  });

  it("a failed emit after a successful patch still resolves with the record", async () => {
    bridge.on("patch_quick_settings", () => stored({ agc: false }));
    bridge.on("plugin:event|emit", () => {
      throw "not allowed";
    });
    await expect(patchQuickSettings({ agc: false })).resolves.toMatchObject({ agc: false });
  });

  it("change events are overlaid on the defaults", async () => {
    const seen: QuickSettings[] = [];
    await onQuickSettingsChanged((s) => seen.push(s));
    bridge.fire("quick-settings-changed", { ui_locale: "de" });
    expect(seen).toEqual([{ ...quickSettingsDefaults, ui_locale: "de" }]);
  });
});

describe("theme store", () => {
  it.each([
    ["dark", false, true],
    ["light", true, false],
    ["system", true, true],
    ["system", false, false],
    ["sepia", true, true], // ignored: the preference stays "system"
    [null, true, true],
  ])("a cached %s on a %s-dark system shows dark=%s", (cached, systemDark, dark) => {
    if (cached !== null) localStorage.setItem(THEME_CACHE_KEY, cached);
    setMediaQuery(DARK, systemDark);
    initTheme();
    expect(isDark()).toBe(dark);
    expect(getResolvedTheme()).toBe(dark ? "dark" : "light");
  });

  it("ignores an unexpected cached value", () => {
    localStorage.setItem(THEME_CACHE_KEY, "blue");
    initTheme();
    expect(getThemePreference()).toBe("system");
  });

  it("follows the system scheme only while the preference is system", () => {
    initTheme();
    setMediaQuery(DARK, true);
    expect(isDark()).toBe(true);
    applySettingsTheme("light");
    setMediaQuery(DARK, false);
    setMediaQuery(DARK, true);
    expect(isDark()).toBe(false);
  });

  it("applySettingsTheme with the current preference neither writes the cache nor calls subscribers", () => {
    initTheme();
    const subscriber = vi.fn();
    subscribeTheme(subscriber);
    applySettingsTheme("system");
    expect(subscriber).not.toHaveBeenCalled();
    expect(localStorage.getItem(THEME_CACHE_KEY)).toBeNull();
    applySettingsTheme("dark");
    expect(subscriber).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(THEME_CACHE_KEY)).toBe("dark");
    expect(isDark()).toBe(true);
  });

  it("setTheme applies at once, caches, then stores the preference; the own event changes nothing more", async () => {
    bridge.on("patch_quick_settings", (args) => stored(args.patch as Partial<QuickSettings>));
    initTheme();
    await onQuickSettingsChanged((s) => applySettingsTheme(s.theme));
    const subscriber = vi.fn();
    subscribeTheme(subscriber);
    const done = setTheme("dark");
    expect(isDark()).toBe(true);
    expect(localStorage.getItem(THEME_CACHE_KEY)).toBe("dark");
    await done;
    expect(bridge.callsOf("patch_quick_settings")).toEqual([{ patch: { theme: "dark" } }]);
    expect(subscriber).toHaveBeenCalledTimes(1);
  });

  it("a failed setTheme rejects and keeps the new preference in this window", async () => {
    bridge.on("patch_quick_settings", () => {
      throw "settings atomic write failed: disk full";
    });
    initTheme();
    await expect(setTheme("dark")).rejects.toBe("settings atomic write failed: disk full");
    expect(getThemePreference()).toBe("dark");
    expect(isDark()).toBe(true);
  });

  it.each([
    ["?theme=light", true, false],
    ["?theme=dark", false, true],
    ["", true, true],
    ["", false, false],
    ["?theme=system", true, true],
  ])("prompt page address %s on a %s-dark system shows dark=%s", (search, systemDark, dark) => {
    setMediaQuery(DARK, systemDark);
    applyThemeFromQuery(search);
    expect(isDark()).toBe(dark);
  });
});
