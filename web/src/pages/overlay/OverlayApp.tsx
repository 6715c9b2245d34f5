// The overlay application. Its meeting views arrive with the meeting and overlay features; for
// now it keeps the keyboard context in sync and shows the product name.
import { useLocalization } from "@/lib/i18n/provider";
import { useShortcutContextSync } from "@/lib/shortcut-context";
import { TestHooks } from "@/lib/test-hooks";

export function OverlayApp() {
  const { t } = useLocalization();
  useShortcutContextSync();
  return (
    <main data-page="overlay" className="flex h-screen items-center justify-center p-4">
      <div className="rounded-xl bg-card/90 px-4 py-2 text-sm font-medium text-card-foreground shadow-sm">
        {t("Вирел Ассистент")}
      </div>
      <TestHooks />
    </main>
  );
}
