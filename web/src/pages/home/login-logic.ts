// The login screen's rules without React: the layout and background chosen by the page address,
// the native error text turned into a short message, and the demonstration's geometry.

export type LayoutLetter = "a" | "b" | "c" | "d" | "e" | "f" | "g" | "h" | "i";
export type LoginBackground = "aurora" | "lightrays" | "gradient";

export const LOGIN_TIMEOUT = "__LOGIN_TIMEOUT__";
export const LOGIN_ABORTED = "__LOGIN_ABORTED__";
export const LOGIN_TIMEOUT_MS = 90_000;
export const HINT_1_MS = 3_000;
export const HINT_2_MS = 20_000;

function param(search: string, name: string): string | null {
  return new URLSearchParams(search).get(name);
}

/** `d` of the address, a to i in either case; anything else gives i. */
export function layoutFromQuery(search: string): LayoutLetter {
  const value = (param(search, "d") ?? "").toLowerCase();
  return /^[a-i]$/.test(value) ? (value as LayoutLetter) : "i";
}

/** `bg` of the address, case-insensitive; aurora by default. */
export function backgroundFromQuery(search: string): LoginBackground {
  const value = (param(search, "bg") ?? "").toLowerCase();
  return value === "lightrays" || value === "gradient" || value === "aurora" ? value : "aurora";
}

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}

/**
 * The message shown for a failed sign-in: the first matching row wins. The local-server row
 * matches the native "oauth server" failure and address-in-use texts only, not any "port" (that
 * would catch "unsupported_grant_type", "transport" or a client's "port 443").
 */
export function loginErrorMessage(err: unknown, t: (key: string) => string): string {
  const text = errorText(err);
  const lower = text.toLowerCase();
  const has = (...words: string[]) => words.some((w) => lower.includes(w));
  if (text === LOGIN_TIMEOUT) return t("Не удалось войти за 90 секунд. Закройте вкладку браузера и попробуйте снова.");
  if (text.includes("Cannot read properties of undefined") && text.includes("invoke"))
    return t("Сервис входа недоступен. Перезапустите приложение или обратитесь в поддержку.");
  if (has("cancel", "отмен", "closed", "aborted")) return t("Вход отменён. Нажмите «Войти», чтобы попробовать снова.");
  if (has("network", "fetch", "offline", "dns")) return t("errors.service_unavailable");
  if (has("oauth server", "address in use", "eaddrinuse"))
    return t("Не удалось запустить локальный сервер входа. Закройте другие приложения и попробуйте снова.");
  if (has("keychain", "credential", "хранилищ", "сохранить вход", "чтение сессии"))
    return t(
      "Не удалось сохранить вход в хранилище ключей. Перезапустите приложение; если повторится, обратитесь в поддержку.",
    );
  if (has("keycloak", "oauth", "token", "401", "403"))
    return t("Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку.");
  return t("errors.auth_unavailable");
}

export function isAbort(err: unknown): boolean {
  return errorText(err) === LOGIN_ABORTED;
}

/** Scale of the 600 px demonstration overlay inside the right half. */
export function demoScale(width: number, height: number, overlayWidth: number, overlayHeight: number): number {
  const raw = Math.min(0.85, (width - 16) / overlayWidth, (height - 16) / overlayHeight);
  return Math.round(Math.max(0.35, raw) * 1000) / 1000;
}

export const DEMO_DRAG_FACTOR = 0.35;
export const DEMO_DRAG_THRESHOLD_PX = 5;
export const DEMO_SPRING = "transform 500ms cubic-bezier(0.22, 1, 0.36, 1)";
