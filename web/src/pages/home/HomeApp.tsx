// The home application: hash-routed screens, the toast host drawn in the resolved theme, the
// theme's cross-window sync and the keyboard-context sync; the session decides between the login
// screen and the signed-in screens (wrapped in the account-deletion gate).
import { lazy, useEffect, useState, useSyncExternalStore, type ComponentType, type CSSProperties } from "react";
import { Route, Router, Switch } from "wouter";
import { Toaster } from "sonner";
import { Card, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { useLocalization } from "@/lib/i18n/provider";
import { onQuickSettingsChanged } from "@/lib/quick-settings";
import { useShortcutContextSync } from "@/lib/shortcut-context";
import { TestHooks } from "@/lib/test-hooks";
import { AuthProvider, useAuth } from "./auth";
import { DeletionGate, DeletionSection } from "./deletion";
import { HomeScreen } from "./HomeScreen";
import { MeetingPage } from "./meeting-page";
import { MeetingTitleBar } from "./meeting/title-bar";
import { WindowHeader } from "./window-chrome";
import { openSettings } from "./open-settings";
import { SignOutConfirm } from "./settings";
import { ScreenSwitch, useEventBridges, usePromptFlags, useSessionWindowCalls } from "./shell";
import { navigateRoute, useRouteLocation, useRouteSearch } from "./hash-route";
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

/** Who is signed in, the account-deletion section and sign-out, for a route without a screen of
 *  its own; the home screen keeps these behind the avatar menu and in the account settings. */
function AccountPanel() {
  const { t } = useLocalization();
  const { user, logout } = useAuth();
  const [confirm, setConfirm] = useState(false);
  return (
    <Card className="w-full max-w-md" data-account-panel>
      <CardHeader>
        <CardTitle>{t("Вирел Ассистент")}</CardTitle>
        <CardDescription data-user-email>{user?.name ?? user?.email ?? user?.sub}</CardDescription>
      </CardHeader>
      <div className="px-6 pb-6">
        <DeletionSection />
        <button type="button" data-logout className="mt-3 text-sm text-muted-foreground underline" onClick={() => setConfirm(true)}>
          {t("Выйти")}
        </button>
      </div>
      {confirm && (
        <SignOutConfirm
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            logout().catch((err) => console.warn("[home] sign-out failed:", err));
          }}
        />
      )}
    </Card>
  );
}

/** Signed-in screens other than the meeting list. */
function SignedInHome() {
  return (
    <main data-page="home" data-signed-in className="flex min-h-screen flex-col bg-background">
      <WindowHeader />
      <div className="flex flex-1 items-center justify-center p-6">
        <AccountPanel />
      </div>
    </main>
  );
}

/** Toasts are as wide as their text, up to this many pixels. */
const TOAST_MAX_WIDTH = 440;

// The login screen (with its demo and effects) is a chunk of its own, rendered only when someone
// has to sign in. Its loading starts with this module, while the stored session is still being
// read: a signed-out start then finds it ready instead of fetching it after the answer. Once it
// has arrived it is rendered directly: going through the lazy wrapper would suspend the first
// render anyway and hold the screen behind the spinner for React's reveal throttle.
let loadedLoginScreen: ComponentType | null = null;
const loginScreenModule = import("./LoginScreen").then((m) => {
  loadedLoginScreen = m.LoginScreen;
  return m;
});
const LazyLoginScreen = lazy(() => loginScreenModule.then((m) => ({ default: m.LoginScreen })));

function LoginScreen() {
  const Loaded = loadedLoginScreen;
  return Loaded ? <Loaded /> : <LazyLoginScreen />;
}

function ShellRoutes() {
  useEventBridges(navigateRoute, openSettings);
  usePromptFlags();
  useSessionWindowCalls();
  return (
    <ScreenSwitch
      anon={<LoginScreen />}
      authed={
        <DeletionGate>
          <Switch>
            <Route path="/">
              <HomeScreen header={<WindowHeader />} />
            </Route>
            <Route path="/meetings/:id">{(params) => <MeetingPage id={params.id} header={<MeetingTitleBar />} />}</Route>
            <Route component={SignedInHome} />
          </Switch>
        </DeletionGate>
      }
    />
  );
}

export function HomeApp() {
  useThemeSync();
  useShortcutContextSync();
  const resolvedTheme = useSyncExternalStore(subscribeTheme, getResolvedTheme);
  return (
    <>
      <AuthProvider>
        <Router hook={useRouteLocation} searchHook={useRouteSearch}>
          <ShellRoutes />
        </Router>
      </AuthProvider>
      <Toaster
        theme={resolvedTheme}
        position="bottom-right"
        duration={2600}
        style={{ "--width": `${TOAST_MAX_WIDTH}px` } as CSSProperties}
        toastOptions={{ style: { width: "fit-content", maxWidth: TOAST_MAX_WIDTH, right: 0 } }}
      />
      <TestHooks />
    </>
  );
}
