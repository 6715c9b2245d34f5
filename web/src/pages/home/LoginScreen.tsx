// The page the home window shows while nobody is signed in: a sign-in card whose button starts
// the browser sign-in (with hints after 3 s and 20 s and a 90 s limit), and a live demonstration
// of the overlay during a meeting on the right.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { AlertCircle, ArrowRight, AudioLines, Ear, FileText, History, LoaderCircle, MessageSquareText, RotateCw } from "lucide-react";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import { supportedLocales } from "@/lib/i18n/locales";
import { useAuth, reportPhase } from "./auth";
import { LoginDemo } from "./LoginDemo";
import logoOnLight from "../meeting-prompt/icon-light.png";
import logoOnDark from "../meeting-prompt/icon-dark.png";
import "./login.css";
import { MinimizeButton } from "./minimize";
import { CloseButton, startWindowDrag } from "./window-chrome";
import {
  backgroundFromQuery,
  HINT_1_MS,
  HINT_2_MS,
  isAbort,
  layoutFromQuery,
  LOGIN_ABORTED,
  LOGIN_TIMEOUT,
  LOGIN_TIMEOUT_MS,
  loginErrorMessage,
  type LayoutLetter,
} from "./login-logic";

interface Attempt {
  aborted: boolean;
  abort: () => void;
}

/** The sign-in attempts of the screen: one at a time, each with its timers and abort signal. */
export function useLoginAttempts(login: () => Promise<unknown>, t: (key: string) => string, initialFailure: unknown = null) {
  const [busy, setBusy] = useState(false);
  // The failure shown, kept raw so that its message follows the interface language; it starts
  // with the session restore's failure (an unreadable credential store is not "signed out").
  const [failure, setFailure] = useState<unknown>(initialFailure);
  const error = failure === null || failure === undefined ? null : loginErrorMessage(failure, t);
  const [hint, setHint] = useState(0);
  const running = useRef(false);
  const attempt = useRef<Attempt | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const mounted = useRef(true);

  const clearTimers = () => {
    for (const id of timers.current) clearTimeout(id);
    timers.current = [];
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimers();
      attempt.current?.abort();
    };
  }, []);

  const start = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    attempt.current?.abort();
    let abortAttempt: () => void = () => {};
    const aborted = new Promise<never>((_, reject) => {
      abortAttempt = () => reject(LOGIN_ABORTED);
    });
    aborted.catch(() => {});
    const current: Attempt = { aborted: false, abort: () => {} };
    current.abort = () => {
      current.aborted = true;
      abortAttempt();
    };
    attempt.current = current;

    clearTimers();
    setHint(0);
    setFailure(null);
    setBusy(true);
    const live = () => mounted.current && !current.aborted;
    timers.current.push(setTimeout(() => live() && setHint(1), HINT_1_MS));
    timers.current.push(setTimeout(() => live() && setHint(2), HINT_2_MS));
    let timeout: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<never>((_, reject) => {
      timeout = setTimeout(() => reject(LOGIN_TIMEOUT), LOGIN_TIMEOUT_MS);
    });
    timedOut.catch(() => {});
    try {
      await Promise.race([login(), timedOut, aborted]);
    } catch (err) {
      if (!current.aborted && !isAbort(err) && mounted.current) setFailure(err ?? "");
    } finally {
      clearTimeout(timeout);
      clearTimers();
      if (attempt.current === current) running.current = false;
      if (mounted.current && attempt.current === current) {
        setBusy(false);
        setHint(0);
      }
    }
  }, [login]);

  /** The hint's link: aborts the running attempt and starts a new one in the next micro-task. */
  const retry = useCallback(() => {
    attempt.current?.abort();
    running.current = false;
    queueMicrotask(() => void start());
  }, [start]);

  return { busy, error, hint, start, retry };
}

const FEATURES = [
  ["Слышит", "Микрофон и системный звук", AudioLines],
  ["Подсказывает", "Готовые реплики в моменте", MessageSquareText],
  ["Помнит", "Транскрипт всей встречи", History],
] as const;

const ABILITIES = [
  ["Слышит", Ear],
  ["Подсказывает", MessageSquareText],
  ["Резюмирует", FileText],
] as const;

/** The layouts that show the logo above the card. */
export const LOGO_LAYOUTS: readonly LayoutLetter[] = ["a", "b", "c", "e", "h", "i"];

function Logo({ dark }: { dark: boolean }) {
  return <img data-login-logo className="login-logo" src={dark ? logoOnDark : logoOnLight} alt="" aria-hidden="true" draggable={false} />;
}

function Shining({ children, delay = 0 }: { children: ReactNode; delay?: number }) {
  return (
    <span className="login-shine" style={delay ? { animationDelay: `${delay}s` } : undefined}>
      {children}
    </span>
  );
}

function CardText({ layout }: { layout: LayoutLetter }) {
  const { t } = useLocalization();
  const welcome = <p className="text-sm text-muted-foreground">{t("Добро пожаловать в")}</p>;
  const tagline = <p>{t("ИИ-помощник для встреч в реальном времени")}</p>;
  const twoLines = (
    <>
      <p>{t("ИИ-помощник для онлайн-встреч.")}</p>
      <p>{t("Слушает разговор и подсказывает в реальном времени.")}</p>
    </>
  );
  switch (layout) {
    case "a":
      return (
        <>
          <p className="text-xs uppercase tracking-widest">{t("Добро пожаловать в")}</p>
          <h1 className="text-4xl font-semibold">
            <Shining>{t("Вирел")}</Shining>
            <br />
            <Shining delay={0.8}>{t("Ассистент")}</Shining>
          </h1>
          <hr className="my-3 w-12" />
          {tagline}
        </>
      );
    case "b":
      return (
        <>
          {welcome}
          <h1 className="text-4xl font-semibold"><Shining>{t("Вирел Ассистент")}</Shining></h1>
          <p className="font-mono">{t("ИИ-помощник для встреч в реальном времени")}<span className="login-caret">|</span></p>
        </>
      );
    case "c":
      return (
        <div className="border-l pl-4">
          <p className="text-xs uppercase">{t("ИИ-помощник для встреч")}</p>
          <h1 className="text-4xl font-semibold">
            <Shining>{t("Вирел")}</Shining> <Shining delay={0.6}>{t("Ассистент")}</Shining>
          </h1>
        </div>
      );
    case "d":
      return (
        <>
          {welcome}
          <h1 className="text-4xl font-semibold"><Shining>{t("Вирел Ассистент")}</Shining></h1>
          {tagline}
          <p data-login-abilities className="mt-3 flex flex-wrap items-center gap-2 text-sm">
            {ABILITIES.map(([word, Icon], i) => (
              <span key={word} className="inline-flex items-center gap-2">
                {i > 0 && <span aria-hidden="true" className="text-muted-foreground">·</span>}
                <span className="inline-flex items-center gap-1">
                  <Icon data-login-icon className="size-4 text-[#0247b9]" aria-hidden="true" />
                  {t(word)}
                </span>
              </span>
            ))}
          </p>
        </>
      );
    case "f":
      return (
        <>
          <p>{t("Вход в")}</p>
          <h1 className="text-4xl font-semibold"><Shining>{t("Вирел Ассистент")}</Shining></h1>
          <p>{t("ИИ-помощник для онлайн-встреч в реальном времени")}</p>
        </>
      );
    case "g":
    case "h":
      return (
        <>
          {layout === "h" && <p className="text-sm">✓ {t("Защищённый вход через Lumavexion ID")}</p>}
          {welcome}
          <h1 className="text-4xl font-semibold">{layout === "h" ? t("Вирел Ассистент") : <Shining>{t("Вирел Ассистент")}</Shining>}</h1>
          {twoLines}
          <ul className="mt-3 space-y-1 text-sm">
            {FEATURES.map(([title, line, Icon]) => (
              <li key={title} className="flex items-center gap-2">
                {layout === "g" && <Icon data-login-icon className="size-4 shrink-0 text-[#0247b9]" aria-hidden="true" />}
                <span>
                  <strong>{t(title)}</strong> {t(line)}
                </span>
              </li>
            ))}
          </ul>
        </>
      );
    case "e":
      return (
        <>
          {welcome}
          <h1 className="text-4xl font-semibold"><Shining>{t("Вирел Ассистент")}</Shining></h1>
          {tagline}
        </>
      );
    default:
      return (
        <>
          {welcome}
          <h1 className="font-semibold" style={{ fontSize: 44 }}>{t("Вирел Ассистент")}</h1>
          {twoLines}
        </>
      );
  }
}

function ConsentDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocalization();
  return (
    <div role="dialog" aria-modal="true" aria-label={t("О записи собеседников")} className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div className="max-w-md rounded-lg bg-background p-6 shadow-lg">
        <h2 className="mb-3 text-lg font-semibold">{t("О записи собеседников")}</h2>
        <p className="mb-2 text-sm">
          {t("Перед началом записи разговора уведомите всех участников и получите их явное согласие на обработку персональных данных. Это ваша ответственность как организатора разговора.")}
        </p>
        <p className="mb-2 text-sm">
          {t("Вирел Ассистент захватывает звук с микрофона и (опционально) системный звук компьютера: голоса собеседников из любого ПО телефонии или видеосвязи попадают в обработку.")}
        </p>
        <p className="text-xs text-muted-foreground">
          {t("Подробнее: раздел 4 Условий Вирел Ассистента (Постановление Пленума ВС РФ № 46 от 25.12.2018, ст. 152.2 ГК РФ).")}
        </p>
        <button type="button" className="mt-4 text-sm underline" onClick={onClose}>
          {t("Закрыть")}
        </button>
      </div>
    </div>
  );
}

export function LoginScreen({ search = typeof window === "undefined" ? "" : window.location.search }: { search?: string }) {
  const { t, locale, selectLocale } = useLocalization();
  const { login, restoreError } = useAuth();
  const { busy, error, hint, start, retry } = useLoginAttempts(login, t, restoreError);
  const [consent, setConsent] = useState(false);
  const layout = layoutFromQuery(search);
  const background = backgroundFromQuery(search);
  const dark = layout === "h";

  useEffect(() => {
    reportPhase("login_ready");
    invoke("home_set_resizable", { resizable: false }).catch(() => {});
    invoke("plugin:window|set_maximizable", { value: false }).catch(() => {});
    return () => {
      invoke("home_set_resizable", { resizable: true }).catch(() => {});
      invoke("plugin:window|set_maximizable", { value: true }).catch(() => {});
    };
  }, []);

  return (
    <div data-page="login" data-layout={layout} className="flex h-screen flex-col" style={dark ? { background: "#050a0f", color: "#fff" } : undefined}>
      <header aria-label={t("Строка заголовка")} data-drag-region onMouseDown={startWindowDrag} className="flex h-12 shrink-0 items-center justify-end gap-1 px-2">
        <MinimizeButton />
        <CloseButton />
      </header>
      <div className="flex min-h-0 flex-1">
        <section aria-label={t("Вход в Вирел Ассистент")} className={`relative flex w-1/2 flex-col overflow-hidden p-8 ${layout === "h" || layout === "i" ? "items-start" : "items-center"} justify-center`}>
          <div className="absolute left-6 top-2">
            <label htmlFor="assistant-ui-locale" className="sr-only">{t("language.ui.label")}</label>
            <select id="assistant-ui-locale" value={locale} onChange={(e) => void selectLocale(e.target.value)}>
              {supportedLocales.map((l) => (
                <option key={l.tag} value={l.tag}>{l.label}</option>
              ))}
            </select>
          </div>
          {layout === "g" && (
            <>
              <div aria-hidden="true" className="login-glow login-glow-a" />
              <div aria-hidden="true" className="login-glow login-glow-b" />
            </>
          )}
          <div data-login-card className={`relative w-full max-w-sm ${layout === "f" ? "login-card-f" : ""}`}>
            {LOGO_LAYOUTS.includes(layout) && <Logo dark={dark} />}
            <CardText layout={layout} />
            <button
              type="button"
              data-login-button
              disabled={busy}
              aria-busy={busy}
              onClick={() => void start()}
              className={`mt-6 inline-flex items-center gap-2 rounded-md px-5 py-2.5 font-medium ${dark ? "bg-white text-black" : layout === "i" ? "login-button-gradient" : "bg-[#0247b9] text-white"} ${layout === "b" ? "w-full justify-center" : ""}`}
            >
              {busy ? <LoaderCircle className="size-4 animate-spin" /> : null}
              {busy ? t("Открываем браузер…") : t("Войти")}
              {busy ? null : <ArrowRight className="size-4" />}
            </button>
            {layout === "f" && <p className="mt-2 text-xs">{t("Защищённый вход через Lumavexion ID")}</p>}
            {busy && hint > 0 && (
              <p data-login-hint={hint} className="mt-3 text-sm">
                {hint === 1 ? t("Не видите вкладку браузера?") : t("Ответа долго нет. Попробовать заново?")}{" "}
                <button type="button" className="inline-flex items-center gap-1 underline" onClick={retry}>
                  <RotateCw className="size-3" />
                  {t("Открыть снова")}
                </button>
              </p>
            )}
            {error && (
              <p role="alert" aria-live="polite" data-login-error className="mt-3 flex items-center gap-2 text-sm text-destructive">
                <AlertCircle className="size-4" />
                {error}
              </p>
            )}
          </div>
          <button type="button" className="absolute bottom-4 left-6 text-xs underline" onClick={() => setConsent(true)}>
            {t("О записи собеседников")}
          </button>
        </section>
        <section aria-label={t("Демо ассистента во время встречи")} className="relative w-1/2 overflow-hidden">
          <LoginDemo background={background} />
        </section>
      </div>
      {consent && <ConsentDialog onClose={() => setConsent(false)} />}
    </div>
  );
}
