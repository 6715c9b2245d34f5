// User texts for failed native calls. Native commands fail with a text; the few forms that carry
// a known reason (a failed meeting start, an HTTP failure with a service code) get a fixed
// translated message, every other failure shows the caller's own message, with the service's
// request identifier appended where the service supplied one. Raw texts belong in the console.

export const DEFAULT_ERROR_FALLBACK = "Произошла ошибка";
export const REFERENCE_CODE_LABEL = "Код обращения";

const START_FAILED_PREFIX = "MEETING_START_FAILED:";
const PREPARE_FAILED = "Не удалось подготовить запись. Повторите попытку.";
const SYSTEM_SOUND_UNAVAILABLE = "Системный звук недоступен. Перезапустите звук.";

const START_FAILURE_MESSAGES = new Map<string, string>([
  ["mic_disconnected", "Микрофон отключился. Перезапустите запись."],
  ["loopback_disconnected", SYSTEM_SOUND_UNAVAILABLE],
  ["loopback_unavailable", SYSTEM_SOUND_UNAVAILABLE],
  ["stt_reconnecting", PREPARE_FAILED],
  ["stt_persistence_failed", PREPARE_FAILED],
  ["audio_overflow", PREPARE_FAILED],
  ["duration_limit", PREPARE_FAILED],
  ["startup_timeout", PREPARE_FAILED],
  ["overlay_unavailable", PREPARE_FAILED],
]);

const SERVICE_CODE_MESSAGES = new Map<string, string>([
  ["meeting_already_active", "Встреча уже запущена."],
  ["auth_required", "Войдите в аккаунт и повторите попытку."],
  [
    "email_delivery_uncertain",
    "Не удалось подтвердить отправку. Повторная отправка приостановлена, чтобы не отправить письмо дважды",
  ],
]);

/** "HTTP <status>:" then a JSON object, from "{" to the last "}", with optional white space around. */
const HTTP_FAILURE = /^HTTP \d+:\s*(\{[\s\S]*\})\s*$/;

function messageOf(error: unknown): string | undefined {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return undefined;
}

function fromText(text: string, fallback: string, translate: (s: string) => string): string {
  if (text.startsWith(START_FAILED_PREFIX)) {
    const code = text.slice(START_FAILED_PREFIX.length);
    const message = START_FAILURE_MESSAGES.get(code);
    if (message !== undefined) return `${translate(message)} ${translate(REFERENCE_CODE_LABEL)}: start_${code}`;
  }
  const http = HTTP_FAILURE.exec(text);
  if (!http) return fallback;
  let body: unknown;
  try {
    body = JSON.parse(http[1]!);
  } catch {
    return fallback;
  }
  if (body === null || typeof body !== "object" || Array.isArray(body)) return fallback;
  const record = body as Record<string, unknown>;
  const detail = record.detail;
  const detailCode =
    detail !== null && typeof detail === "object" ? (detail as Record<string, unknown>).code : undefined;
  const code = typeof record.code === "string" ? record.code : typeof detailCode === "string" ? detailCode : undefined;
  const known = code === undefined ? undefined : SERVICE_CODE_MESSAGES.get(code);
  if (known !== undefined) return translate(known);
  if (typeof record.request_id === "string") {
    return `${fallback} ${translate(REFERENCE_CODE_LABEL)}: ${record.request_id}`;
  }
  return fallback;
}

/** The user text of a failed native call; `fallback` arrives translated and is shown unchanged. */
export function formatUserError(
  error: unknown,
  fallback: string = DEFAULT_ERROR_FALLBACK,
  translate: (text: string) => string = (text) => text,
): string {
  const text = messageOf(error);
  return text === undefined ? fallback : fromText(text, fallback, translate);
}

/** The status of an "HTTP nnn:" failure text (exactly three digits), or nothing. */
export function responseStatusOf(error: unknown): number | undefined {
  const text = messageOf(error);
  if (text === undefined) return undefined;
  const match = /^HTTP (\d{3}):/.exec(text);
  return match ? Number(match[1]) : undefined;
}
