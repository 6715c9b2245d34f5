// The shell's entry to the settings dialog: the settings module is loaded on demand and its
// `openSettingsModal` opens the dialog on the section; without such a module the entry does
// nothing beyond the navigation the caller already made.
export type SettingsSection = "general" | "billing" | "shortcuts";

type SettingsModule = { openSettingsModal?: (section: SettingsSection) => void };

const candidates = import.meta.glob<SettingsModule>([
  "/src/pages/**/settings/index.{ts,tsx}",
  "/src/pages/**/settings*.{ts,tsx}",
  "/src/pages/**/Settings*.{ts,tsx}",
  "!/src/pages/**/*.test.{ts,tsx}",
]);

/** Finds the module that exports `openSettingsModal`; null when there is none. */
export async function loadSettingsOpener(
  modules: Record<string, () => Promise<SettingsModule>> = candidates,
): Promise<((section: SettingsSection) => void) | null> {
  for (const path of Object.keys(modules).sort()) {
    const mod = await modules[path]!().catch((err) => {
      console.warn("[home] settings module failed to load:", err);
      return null;
    });
    if (typeof mod?.openSettingsModal === "function") return mod.openSettingsModal;
  }
  return null;
}

export function openSettings(section: SettingsSection): void {
  void loadSettingsOpener().then((open) => open?.(section));
}
