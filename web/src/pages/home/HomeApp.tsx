// The home application: hash-routed screens, the toast host drawn in the resolved theme, the
// theme's cross-window sync and the keyboard-context sync. Its screens (sign-in, meetings,
// settings) arrive with the features that own them.
import { useEffect, useSyncExternalStore } from "react";
import { Route, Router, Switch } from "wouter";
import { useHashLocation } from "wouter/use-hash-location";
import { Toaster } from "sonner";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { useLocalization } from "@/lib/i18n/provider";
import { onQuickSettingsChanged } from "@/lib/quick-settings";
import { useShortcutContextSync } from "@/lib/shortcut-context";
import { TestHooks } from "@/lib/test-hooks";
import { applySettingsTheme, getResolvedTheme, subscribeTheme } from "@/lib/theme";

/** Follows theme changes made in any window for the life of the page. */
export function useThemeSync(): void {
  useEffect(() => {
    let active = true;
    let unlisten: (() => Promise<void>) | null = null;
    onQuickSettingsChanged((settings) => applySettingsTheme(settings.theme)).then(
      (fn) => {
        if (active) unlisten = fn;
        else void fn().catch(() => {});
      },
      (err) => console.warn("theme sync listen failed:", err),
    );
    return () => {
      active = false;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, []);
}

function StartScreen() {
  const { t } = useLocalization();
  return (
    <main data-page="home" className="flex min-h-screen items-center justify-center bg-background p-6">
      <Card className="w-full max-w-md">
        <CardHeader>
          <CardTitle>{t("Вирел Ассистент")}</CardTitle>
          <CardDescription>{t("Загрузка…")}</CardDescription>
        </CardHeader>
      </Card>
    </main>
  );
}

export function HomeApp() {
  useThemeSync();
  useShortcutContextSync();
  const resolvedTheme = useSyncExternalStore(subscribeTheme, getResolvedTheme);
  return (
    <>
      <Router hook={useHashLocation}>
        <Switch>
          <Route component={StartScreen} />
        </Switch>
      </Router>
      <Toaster theme={resolvedTheme} position="bottom-center" />
      <TestHooks />
    </>
  );
}
