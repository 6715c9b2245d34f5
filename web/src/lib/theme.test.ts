import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "@/test/fake-bridge";
import { applySettingsTheme, getThemePreference, initTheme, resetThemeStoreForTests, setTheme, subscribeTheme, THEME_CACHE_KEY } from "./theme";

afterEach(() => {
  resetThemeStoreForTests();
  window.localStorage.clear();
  document.documentElement.classList.remove("dark");
});

describe("home theme", () => {
  it.each([
    ["dark", "dark", true],
    ["light", "light", false],
    ["purple", "system", false],
    [null, "system", false],
  ])("stored %s starts as %s", (stored, preference, dark) => {
    if (stored) window.localStorage.setItem(THEME_CACHE_KEY, stored);
    initTheme();
    expect(getThemePreference()).toBe(preference);
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
  });

  it("setting the theme applies it, keeps it and writes the quick setting", async () => {
    const fake = installFakeBridge();
    fake.on("patch_quick_settings", () => ({ theme: "dark" }));
    initTheme();
    let changes = 0;
    subscribeTheme(() => changes++);
    await setTheme("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(window.localStorage.getItem(THEME_CACHE_KEY)).toBe("dark");
    expect(fake.callsOf("patch_quick_settings").at(-1)).toMatchObject({ patch: { theme: "dark" } });
    expect(changes).toBe(1);
    applySettingsTheme("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(window.localStorage.getItem(THEME_CACHE_KEY)).toBe("light");
  });
});
