// Localisation runtime of a page: chooses the interface language from the quick settings (or a
// forced locale), loads its catalogue, hands out `t`, and follows a language change made in any
// window. Overlapping requests (the start-up read, change events, the user's choice) are ordered
// by a generation counter: a load whose number is no longer the newest is discarded.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import { loadQuickSettings, onQuickSettingsChanged, patchQuickSettings } from "../quick-settings";
import { interpolate, loadCatalog, loadReviewCatalog, type Messages } from "./catalog";
import { bootstrapTexts, keyedTexts } from "./keyed-texts";
import { localeFromSettings, normalizeLocale, PSEUDO_LOCALE, type ForcedLocale, type LocaleTag } from "./locales";

export type TranslateFn = (key: string, params?: Record<string, unknown>) => string;

export interface LocalizationValue {
  locale: LocaleTag;
  t: TranslateFn;
  selectLocale: (value: string) => Promise<LocaleTag>;
  ready: boolean;
}

const LocalizationContext = createContext<LocalizationValue | null>(null);

export function useLocalization(): LocalizationValue {
  const value = useContext(LocalizationContext);
  if (!value) throw new Error("useLocalization must be used inside LocalizationProvider");
  return value;
}

/** For components that must also render without a provider (the error boundary's fallback). */
export function useOptionalLocalization(): LocalizationValue | null {
  return useContext(LocalizationContext);
}

// The catalogue the page's provider applied last. The error boundary sits outside the provider
// and the provider is gone once the boundary has caught a crash, yet the user still reads the
// interface language: the fallback and the window's title bar translate through this copy.
let pageMessages: Messages | null = null;

/** Translation with the page's last applied catalogue; the source text until one was applied. */
export function translateWithPageCatalogue(key: string, params?: Record<string, unknown>): string {
  const messages = pageMessages;
  return interpolate(messages && Object.prototype.hasOwnProperty.call(messages, key) ? messages[key]! : key, params);
}

/** Drops the remembered catalogue (a test starting afresh, as a page reload does). */
export function forgetPageCatalogue(): void {
  pageMessages = null;
}

/** `t` of the enclosing provider, else of the page's last applied catalogue. */
export function usePageTranslate(): TranslateFn {
  const value = useContext(LocalizationContext);
  return value ? value.t : translateWithPageCatalogue;
}

interface ProviderState {
  locale: LocaleTag;
  messages: Messages;
  ready: boolean;
  failed: boolean;
}

export function LocalizationProvider({ children, forcedLocale }: { children?: ReactNode; forcedLocale?: ForcedLocale }) {
  const [state, setState] = useState<ProviderState>({
    locale: "en",
    messages: keyedTexts.en,
    ready: false,
    failed: false,
  });
  const generation = useRef(0);
  const applied = useRef(false);
  const mounted = useRef(false);

  const apply = useCallback((tag: ForcedLocale, messages: Messages) => {
    applied.current = true;
    pageMessages = messages;
    document.documentElement.lang = tag;
    setState({ locale: tag === PSEUDO_LOCALE ? "en" : tag, messages, ready: true, failed: false });
  }, []);
  const fail = useCallback(() => setState((s) => ({ ...s, failed: true })), []);

  useEffect(() => {
    mounted.current = true;
    const isCurrent = (g: number) => mounted.current && generation.current === g;

    if (forcedLocale) {
      const g = ++generation.current;
      loadReviewCatalog(forcedLocale).then(
        (messages) => {
          if (isCurrent(g)) apply(forcedLocale, messages);
        },
        (err) => {
          console.warn("[locale] review catalog failed:", err);
          if (isCurrent(g)) fail();
        },
      );
      return () => {
        mounted.current = false;
      };
    }

    const g = ++generation.current;
    loadQuickSettings().then(
      (settings) => {
        if (!isCurrent(g)) return;
        const tag = localeFromSettings(settings);
        loadCatalog(tag).then(
          (messages) => {
            if (isCurrent(g)) apply(tag, messages);
          },
          (err) => {
            console.warn("[locale] initial catalog failed:", err);
            if (isCurrent(g)) fail();
          },
        );
      },
      (err) => {
        console.warn("[locale] settings read failed; using English:", err);
        loadCatalog("en").then(
          (messages) => {
            if (isCurrent(g)) apply("en", messages);
          },
          (err2) => {
            console.warn("[locale] English fallback catalog failed:", err2);
            if (isCurrent(g)) fail();
          },
        );
      },
    );

    let unlisten: (() => Promise<void>) | null = null;
    onQuickSettingsChanged((settings) => {
      const eg = ++generation.current;
      const tag = normalizeLocale(settings.ui_locale) ?? "en";
      loadCatalog(tag).then(
        (messages) => {
          if (isCurrent(eg)) apply(tag, messages);
        },
        (err) => {
          console.warn("[locale] settings event catalog failed:", err);
          if (mounted.current && !applied.current) fail();
        },
      );
    }).then(
      (fn) => {
        if (mounted.current) unlisten = fn;
        else void fn().catch(() => {});
      },
      (err) => console.warn("[locale] settings listener failed:", err),
    );

    return () => {
      mounted.current = false;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, [forcedLocale, apply, fail]);

  const selectLocale = useCallback(
    async (value: string): Promise<LocaleTag> => {
      const tag = normalizeLocale(value) ?? "en";
      const g = ++generation.current;
      const messages = await loadCatalog(tag);
      if (generation.current !== g) return tag;
      await patchQuickSettings({ ui_locale: tag, ui_locale_initialized: true, ui_locale_pending_sync: false });
      if (mounted.current && generation.current === g) apply(tag, messages);
      return tag;
    },
    [apply],
  );

  const t = useCallback<TranslateFn>(
    (key, params) => interpolate(Object.prototype.hasOwnProperty.call(state.messages, key) ? state.messages[key]! : key, params),
    [state.messages],
  );

  const value = useMemo<LocalizationValue>(
    () => ({ locale: state.locale, t, selectLocale, ready: state.ready }),
    [state.locale, state.ready, t, selectLocale],
  );

  let content: ReactNode;
  if (state.failed) {
    content = (
      <div role="alert" className="flex h-screen flex-col items-center justify-center gap-4 bg-background p-6 text-center text-foreground">
        <p>{bootstrapTexts.error}</p>
        <button
          type="button"
          className="rounded-full bg-primary px-6 py-2 text-primary-foreground focus-visible:ring-2 focus-visible:ring-primary"
          onClick={() => window.location.reload()}
        >
          {bootstrapTexts.restart}
        </button>
      </div>
    );
  } else if (state.ready || forcedLocale) {
    content = children;
  } else {
    content = (
      <div role="status" aria-label={bootstrapTexts.loading} className="flex h-screen items-center justify-center bg-background text-muted-foreground">
        <LoaderCircle className="size-8 animate-spin" aria-hidden="true" />
      </div>
    );
  }

  return <LocalizationContext.Provider value={value}>{content}</LocalizationContext.Provider>;
}

export function LocalizedText({ id }: { id: string }) {
  const { t } = useLocalization();
  return <>{t(id)}</>;
}
