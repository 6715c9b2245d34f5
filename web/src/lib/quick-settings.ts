// Quick-settings client: the front end's only access to the persisted settings that the native
// side owns. Reads and patches go to the native commands; after a successful patch the patching
// window announces the whole new record to every window (itself included) with the page event
// "quick-settings-changed" before it resolves. The client keeps no state and no cache.
import { emit, invoke, listen, type UnlistenFn } from "./ipc";
import type { GlobalShortcutSettings } from "./shortcuts";

export type ThemePreference = "system" | "light" | "dark";
export type ResolvedTheme = "light" | "dark";

export interface QuickSettings {
  smart: boolean;
  screenshots: boolean;
  mic_name: string;
  loopback_name: string;
  user_mode: string;
  agc: boolean;
  screenshots_master: boolean;
  theme: ThemePreference;
  ui_locale: string;
  ui_locale_initialized: boolean;
  ui_locale_pending_sync: boolean;
  ui_locale_policy_version: number;
  stt_language_hints: string[];
  output_locale: string;
  meeting_start_suggestions: boolean;
  global_shortcuts?: GlobalShortcutSettings;
  global_shortcuts_schema_version?: number;
  global_shortcuts_backup?: unknown;
  shortcut_migration_warning?: string;
}

export type QuickSettingsPatch = Partial<
  Omit<QuickSettings, "ui_locale_policy_version" | "global_shortcuts" | "global_shortcuts_schema_version" | "global_shortcuts_backup" | "shortcut_migration_warning">
>;

export const QUICK_SETTINGS_CHANGED = "quick-settings-changed";

/** Also what pages show until their first read completes. */
export const quickSettingsDefaults: Readonly<QuickSettings> = Object.freeze({
  smart: false,
  screenshots: false,
  mic_name: "",
  loopback_name: "",
  user_mode: "",
  agc: true,
  screenshots_master: true,
  theme: "system",
  ui_locale: "en",
  ui_locale_initialized: true,
  ui_locale_pending_sync: false,
  ui_locale_policy_version: 2,
  stt_language_hints: ["en"],
  output_locale: "en",
  meeting_start_suggestions: true,
}) as Readonly<QuickSettings>;

/** Shallow merge: each top-level field present replaces the default; nested values are taken whole. */
export function overDefaults(record: unknown): QuickSettings {
  const fields = record && typeof record === "object" ? (record as Partial<QuickSettings>) : {};
  return { ...quickSettingsDefaults, stt_language_hints: [...quickSettingsDefaults.stt_language_hints], ...fields };
}

/** Null when no settings file exists yet. */
export async function loadQuickSettings(): Promise<QuickSettings | null> {
  const answer = await invoke<QuickSettings | null>("get_quick_settings");
  return answer === null || answer === undefined ? null : overDefaults(answer);
}

export async function patchQuickSettings(patch: QuickSettingsPatch): Promise<QuickSettings> {
  const record = overDefaults(await invoke<QuickSettings>("patch_quick_settings", { patch }));
  try {
    await emit(QUICK_SETTINGS_CHANGED, record);
  } catch {
    // Other windows keep their copy until a later event; this window has the new record.
  }
  return record;
}

export async function onQuickSettingsChanged(callback: (settings: QuickSettings) => void): Promise<UnlistenFn> {
  return listen<unknown>(QUICK_SETTINGS_CHANGED, (e) => callback(overDefaults(e.payload)));
}
