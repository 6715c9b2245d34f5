// The home shell's wiring between the native side and the screens: native events turned into
// navigation and page events, the meeting prompt's flags, the window calls of each session switch,
// and the screen switch itself.
import { Suspense, useEffect, useRef, type ReactNode } from "react";
import { toast } from "sonner";
import { invoke, listen, type UnlistenFn } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import { useAuth, type AuthStatus } from "./auth";

export const PAGE_EVENTS = {
  meetingsRefresh: "lumavexion:meetings-refresh",
  meetingFinished: "lumavexion:meeting-finished",
  meetingFinishFailed: "lumavexion:meeting-finish-failed",
  meetingStartRequested: "lumavexion:meeting-start-requested",
} as const;

export type Navigate = (to: string, options?: { replace?: boolean }) => void;

export interface BridgeContext {
  signedIn: () => boolean;
  navigate: Navigate;
  openSettings: (section: "general" | "billing" | "shortcuts") => void;
  info: (text: string) => void;
}

function dispatch(name: string) {
  window.dispatchEvent(new Event(name));
}

/** What each native event does; the signed-in test is made when the event arrives. */
export function bridgeActions(ctx: BridgeContext): Record<string, (payload: unknown) => void> {
  const id = (payload: unknown) => (typeof payload === "string" ? payload : "");
  return {
    "open-home": () => {
      if (!ctx.signedIn()) return;
      ctx.navigate("/", { replace: true });
      dispatch(PAGE_EVENTS.meetingsRefresh);
    },
    "meeting-finished": () => {
      dispatch(PAGE_EVENTS.meetingFinished);
      dispatch(PAGE_EVENTS.meetingsRefresh);
    },
    "meeting-finish-failed": () => dispatch(PAGE_EVENTS.meetingFinishFailed),
    "open-meeting": (payload) => {
      if (!ctx.signedIn() || id(payload) === "") return;
      ctx.navigate(`/meetings/${id(payload)}`, { replace: true });
    },
    "open-meeting-finishing": (payload) => {
      if (!ctx.signedIn() || id(payload) === "") return;
      ctx.navigate(`/meetings/${id(payload)}?finishing=1`);
    },
    "open-settings": (payload) => {
      if (!ctx.signedIn()) return;
      ctx.navigate("/");
      ctx.openSettings(payload === "billing" || payload === "shortcuts" ? payload : "general");
    },
    "shortcut-no-active-meeting": () => {
      ctx.navigate("/", { replace: true });
      ctx.info("Сначала начните встречу");
      requestAnimationFrame(() =>
        requestAnimationFrame(() => (document.querySelector("[data-start-meeting]") as HTMLElement | null)?.focus()),
      );
    },
    "meeting-start-requested": () => {
      if (!ctx.signedIn()) return;
      ctx.navigate("/", { replace: true });
      dispatch(PAGE_EVENTS.meetingStartRequested);
    },
  };
}

/** Subscribes the event bridges for the life of the component. */
export function useEventBridges(navigate: Navigate, openSettings: BridgeContext["openSettings"]): void {
  const { status } = useAuth();
  const { t } = useLocalization();
  const statusRef = useRef<AuthStatus>(status);
  statusRef.current = status;
  const navRef = useRef(navigate);
  navRef.current = navigate;
  const settingsRef = useRef(openSettings);
  settingsRef.current = openSettings;
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    const actions = bridgeActions({
      signedIn: () => statusRef.current === "authed",
      navigate: (to, options) => navRef.current(to, options),
      openSettings: (section) => settingsRef.current(section),
      info: (text) => toast.info(tRef.current(text)),
    });
    let active = true;
    const unlistens: UnlistenFn[] = [];
    for (const [event, action] of Object.entries(actions)) {
      listen<unknown>(event, (e) => action(e.payload)).then(
        (fn) => {
          if (active) unlistens.push(fn);
          else void fn().catch(() => {});
        },
        (err) => console.warn(`[home] ${event} listen failed:`, err),
      );
    }
    const errorToast = listen("shortcut-action-error", () =>
      toast.error(tRef.current("Не удалось выполнить действие. Повторите попытку."), { id: "shortcut-action-error" }),
    ).then(
      (fn) => {
        if (active) unlistens.push(fn);
        else void fn().catch(() => {});
      },
      (err) => console.warn("[home] shortcut-action-error listen failed:", err),
    );
    void errorToast;
    return () => {
      active = false;
      for (const fn of unlistens) void fn().catch(() => {});
    };
  }, []);
}

/** The meeting prompt may appear only while someone is signed in. */
export function usePromptFlags(): void {
  const { status } = useAuth();
  const signedIn = status === "authed";
  useEffect(() => {
    if (status === "loading") return;
    invoke("set_meeting_prompt_authenticated", { authenticated: signedIn }).catch((err) =>
      console.warn("[home] meeting prompt auth sync failed:", err),
    );
    invoke("set_meeting_prompt_available", { available: signedIn }).catch((err) =>
      console.warn("[home] meeting prompt availability sync failed:", err),
    );
  }, [signedIn, status]);
}

/** Window calls of each session switch: no staying on top; resizable unless signed out. */
export function useSessionWindowCalls(): void {
  const { status } = useAuth();
  useEffect(() => {
    if (status === "loading") return;
    invoke("plugin:window|set_always_on_top", { label: "home", value: false }).catch((err) =>
      console.warn("[home] setAlwaysOnTop failed:", err),
    );
    invoke("home_set_resizable", { resizable: status !== "anon" }).catch((err) =>
      console.warn("[home] home_set_resizable failed:", err),
    );
  }, [status]);
}

export function Spinner() {
  return (
    <div data-home-loading className="flex h-screen items-center justify-center">
      <span className="size-6 animate-spin rounded-full border-2 border-current border-t-transparent" />
    </div>
  );
}

/** The screen for the session state; screens loaded on demand show the spinner meanwhile. */
export function ScreenSwitch({ anon, authed }: { anon: ReactNode; authed: ReactNode }) {
  const { status } = useAuth();
  if (status === "loading") return <Spinner />;
  return <Suspense fallback={<Spinner />}>{status === "anon" ? anon : authed}</Suspense>;
}
