// Theme store of the home page: the preference ("system", "light", "dark") resolved to light or
// dark and shown by the class `dark` on the root element. The last adopted preference is cached
// in local storage so the window shows it from its first frame; the stored quick setting
// replaces it as soon as the read completes. The prompt page takes its theme from its address.
import { patchQuickSettings, type ResolvedTheme, type ThemePreference } from "./quick-settings";

export const THEME_CACHE_KEY = "virel.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

let preference: ThemePreference = "system";
let resolved: ResolvedTheme = "light";
let systemQuery: MediaQueryList | null = null;
const subscribers = new Set<() => void>();

function isPreference(value: unknown): value is ThemePreference {
  return value === "system" || value === "light" || value === "dark";
}

export function systemPrefersDark(): boolean {
  try {
    return window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

/** "system" follows the colour scheme; only "dark" counts as dark, so anything else is light. */
export function resolveTheme(p: string): ResolvedTheme {
  const value = p === "system" ? (systemPrefersDark() ? "dark" : "light") : p;
  return value === "dark" ? "dark" : "light";
}

function writeCache(p: string): void {
  try {
    window.localStorage.setItem(THEME_CACHE_KEY, p);
  } catch {
    // A page without storage still shows the theme; it just starts from "system" next time.
  }
}

function apply(): void {
  resolved = resolveTheme(preference);
  document.documentElement.classList.toggle("dark", resolved === "dark");
  for (const callback of [...subscribers]) callback();
}

function onSystemChange(): void {
  if (preference === "system") apply();
}

export function initTheme(): void {
  let cached: string | null = null;
  try {
    cached = window.localStorage.getItem(THEME_CACHE_KEY);
  } catch {
    cached = null;
  }
  if (isPreference(cached)) preference = cached;
  if (!systemQuery) {
    try {
      systemQuery = window.matchMedia(DARK_QUERY);
      systemQuery.addEventListener("change", onSystemChange);
    } catch {
      systemQuery = null;
    }
  }
  apply();
}

/** Adopts a preference that came from the quick settings; an equal value changes nothing. */
export function applySettingsTheme(p: ThemePreference): void {
  if (p === preference) return;
  preference = p;
  writeCache(p);
  apply();
}

/** The user's choice: shown at once, then stored; rejects with the patch's error. */
export async function setTheme(p: ThemePreference): Promise<void> {
  preference = p;
  writeCache(p);
  apply();
  await patchQuickSettings({ theme: p });
}

export const getThemePreference = (): ThemePreference => preference;
export const getResolvedTheme = (): ResolvedTheme => resolved;

export function subscribeTheme(callback: () => void): () => void {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

/** Prompt page: dark when asked for, or when not asked for light and the system is dark. */
export function applyThemeFromQuery(search: string = window.location.search): void {
  const theme = new URLSearchParams(search).get("theme");
  const dark = theme === "dark" || (theme !== "light" && systemPrefersDark());
  document.documentElement.classList.toggle("dark", dark);
}

/** Test hook: back to the state of a freshly loaded page. */
export function resetThemeStoreForTests(): void {
  systemQuery?.removeEventListener("change", onSystemChange);
  systemQuery = null;
  preference = "system";
  resolved = "light";
  subscribers.clear();
}
