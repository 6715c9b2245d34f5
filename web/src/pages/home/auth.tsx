// The home window's session: restored once through `auth_session`, switched by sign-in
// (`keycloak_login` in the interface locale) and sign-out (`keycloak_logout`). The profile and
// time-zone stores of the account pages are reset at every sign-out.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";

export interface AuthUser {
  sub: string;
  name: string | null;
  email: string | null;
  email_verified: boolean | null;
  preferred_username: string | null;
  picture: string | null;
}

export type AuthStatus = "loading" | "authed" | "anon";

export interface AuthValue {
  status: AuthStatus;
  user: AuthUser | null;
  login: () => Promise<AuthUser>;
  logout: () => Promise<void>;
  /** Why the stored session could not be read (the credential store's error), or null. */
  restoreError: unknown;
}

const AuthContext = createContext<AuthValue | null>(null);

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used inside AuthProvider");
  return value;
}

/** The signed-in account's e-mail, or null without a session or an address. */
export function useAccountEmail(): string | null {
  return useContext(AuthContext)?.user?.email ?? null;
}

/** The signed-in account's claims, or null without a session (or outside the provider). */
export function useSignedInUser(): AuthUser | null {
  return useContext(AuthContext)?.user ?? null;
}

/** Reports a start-up phase; never waits and ignores failures. */
export function reportPhase(phase: string): void {
  invoke("report_startup_phase", { phase }).catch(() => {});
}

// ---- Stores that a sign-out clears ----

/** The last profile read or returned, with the sign-out generation it belongs to. */
export const profileStore = {
  generation: 0,
  profile: null as Record<string, unknown> | null,
  /** Stores `profile` only when no sign-out happened since `generation` was noted. */
  store(profile: Record<string, unknown>, generation: number): boolean {
    if (generation !== profileStore.generation) return false;
    profileStore.profile = profile;
    return true;
  },
  reset(): void {
    profileStore.generation += 1;
    profileStore.profile = null;
  },
};

export const timeZoneStore = {
  zone: null as string | null,
  loaded: false,
  clear(): void {
    timeZoneStore.zone = null;
    timeZoneStore.loaded = false;
  },
};

// The page's first session read, started by its entry script before the language catalogue has
// loaded (the provider below renders only after it): the keyring read and the catalogue then run
// side by side. The provider's first mount takes it; a later mount asks again.
let earlySession: Promise<AuthUser | null> | null = null;

export function startSessionRestore(): void {
  earlySession ??= invoke<AuthUser | null>("auth_session");
  // The provider reports the outcome; this copy only keeps an early failure from going unhandled.
  earlySession.catch(() => {});
}

function takeSessionRestore(): Promise<AuthUser | null> {
  const early = earlySession;
  earlySession = null;
  return early ?? invoke<AuthUser | null>("auth_session");
}

export function AuthProvider({ children }: { children?: ReactNode }) {
  const { locale } = useLocalization();
  const [status, setStatus] = useState<AuthStatus>("loading");
  const [user, setUser] = useState<AuthUser | null>(null);
  const [restoreError, setRestoreError] = useState<unknown>(null);
  const mounted = useRef(true);
  const localeRef = useRef(locale);
  localeRef.current = locale;

  useEffect(() => {
    mounted.current = true;
    takeSessionRestore().then(
      (answer) => {
        if (!mounted.current) return;
        if (answer) {
          setUser(answer);
          setStatus("authed");
        } else {
          setStatus("anon");
        }
        reportPhase("auth_restored");
      },
      (err) => {
        if (!mounted.current) return;
        console.error("[auth] session bootstrap error:", err);
        setRestoreError(err ?? "");
        setStatus("anon");
        reportPhase("auth_restored");
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const login = useCallback(async () => {
    try {
      const signedIn = await invoke<AuthUser>("keycloak_login", { uiLocale: localeRef.current });
      if (mounted.current) {
        setUser(signedIn);
        setRestoreError(null);
        setStatus("authed");
      }
      return signedIn;
    } catch (err) {
      console.error("[auth] login error:", err);
      throw err;
    }
  }, []);

  const logout = useCallback(async () => {
    try {
      await invoke("keycloak_logout");
    } catch (err) {
      console.error("[auth] logout error:", err);
    }
    if (mounted.current) {
      setUser(null);
      setRestoreError(null);
      setStatus("anon");
    }
    profileStore.reset();
    timeZoneStore.clear();
  }, []);

  const value = useMemo(() => ({ status, user, login, logout, restoreError }), [status, user, login, logout, restoreError]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
