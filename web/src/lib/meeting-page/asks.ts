// Questions about a meeting that survive a lost answer. The request id of a question is kept in
// local storage under a key derived from the question's content, so asking the same question
// again reaches the same request at the service, which answers each id once.
import { failureText, httpStatusOf } from "./regenerate";

export const PENDING_ASK_PREFIX = "assistant.ask.pending.v1:";
export const STATUS_POLLS = 8;
export const STATUS_POLL_MS = 1_500;
export const CONTEXT_UNAVAILABLE = "coach_context_unavailable";
/** The status reads were stopped because the page asking was left; the entry stays. */
export const ASK_STOPPED = "ask stopped";

export interface AskFile {
  name: string;
  dataBase64: string;
  mediaType: string;
}

export type AskPayload = { question: string } | { question: string; userMode: string; files: AskFile[] };

export interface AskContext {
  version?: unknown;
  mode?: unknown;
  complete?: unknown;
  snapshot_sha256?: unknown;
}

export interface AskResult {
  id: number;
  answer: string;
  asked_at?: string;
  sources?: unknown[];
  attachments?: unknown[];
  context?: AskContext;
  [field: string]: unknown;
}

export interface AskStatus {
  status?: unknown;
  result?: AskResult | null;
  context?: AskContext | null;
}

/** The payload's JSON text with its keys in a fixed order, so equal questions give equal keys. */
export function payloadJson(payload: AskPayload): string {
  if (!("files" in payload)) return JSON.stringify({ question: payload.question });
  return JSON.stringify({
    question: payload.question,
    userMode: payload.userMode,
    files: payload.files.map((file) => ({ name: file.name, dataBase64: file.dataBase64, mediaType: file.mediaType })),
  });
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

export async function pendingAskKey(meetingId: string, payload: AskPayload): Promise<string> {
  return `${PENDING_ASK_PREFIX}${meetingId}:${await sha256Hex(payloadJson(payload))}`;
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/** The service's receipt that it answered from the whole meeting. */
export function receiptValid(context: AskContext | null | undefined): boolean {
  return (
    !!context &&
    context.version === "full-v1" &&
    context.complete === true &&
    (context.mode === "full" || context.mode === "full_pass") &&
    typeof context.snapshot_sha256 === "string" &&
    /^[0-9a-f]{64}$/.test(context.snapshot_sha256)
  );
}

function checkReceipt(result: AskResult | null | undefined): AskResult {
  if (!result || typeof result !== "object" || !receiptValid(result.context)) throw new Error(CONTEXT_UNAVAILABLE);
  return result;
}

/** Answers that settle the question for good: the entry goes and the failure is final. */
function isDefiniteRefusal(error: unknown): boolean {
  if (failureText(error).includes("coach_context_not_started")) return true;
  const status = httpStatusOf(error);
  return status !== null && [400, 401, 403, 404, 422, 429].includes(status);
}

export interface PendingAskDeps {
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  /** Sends the question under the given request id. */
  send: (requestId: string) => Promise<AskResult>;
  readStatus: (requestId: string) => Promise<AskStatus>;
  newId?: () => string;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  /** Stops the status reads (the page was left); the entry stays for the next identical question. */
  signal?: AbortSignal;
}

const running = new Map<string, Promise<AskResult>>();

export function runPendingAsk(meetingId: string, payload: AskPayload, deps: PendingAskDeps): Promise<AskResult> {
  return pendingAskKey(meetingId, payload).then((key) => {
    const inFlight = running.get(key);
    if (inFlight) return inFlight;
    const ask = askOnce(key, deps).finally(() => running.delete(key));
    running.set(key, ask);
    return ask;
  });
}

async function askOnce(key: string, deps: PendingAskDeps): Promise<AskResult> {
  const { storage } = deps;
  const raw = storage.getItem(key);
  let stored: string | null = null;
  if (raw !== null) {
    let entry: unknown;
    try {
      entry = JSON.parse(raw);
    } catch {
      entry = null;
    }
    const record = entry && typeof entry === "object" ? (entry as { id?: unknown; created?: unknown }) : {};
    if (typeof record.id !== "string" || !UUID_V4.test(record.id) || typeof record.created !== "number" || !Number.isFinite(record.created)) {
      // A broken entry can never be resolved; dropping it lets the next identical question start afresh.
      storage.removeItem(key);
      throw new Error(CONTEXT_UNAVAILABLE);
    }
    stored = record.id;
  }
  const requestId = stored ?? (deps.newId ?? (() => crypto.randomUUID()))();
  if (stored === null) {
    storage.setItem(key, JSON.stringify({ id: requestId, created: (deps.now ?? Date.now)() }));
    const sent = await sendOnce(key, requestId, deps);
    if (sent.done) return sent.result;
  }
  return pollStatus(key, requestId, deps, true);
}

type SendOutcome = { done: true; result: AskResult } | { done: false };

async function sendOnce(key: string, requestId: string, deps: PendingAskDeps): Promise<SendOutcome> {
  try {
    const result = checkReceipt(await deps.send(requestId));
    deps.storage.removeItem(key);
    return { done: true, result };
  } catch (error) {
    if (isDefiniteRefusal(error)) {
      deps.storage.removeItem(key);
      throw error;
    }
    return { done: false };
  }
}

async function pollStatus(key: string, requestId: string, deps: PendingAskDeps, mayResend: boolean): Promise<AskResult> {
  const { signal } = deps;
  const sleep =
    deps.sleep ??
    ((ms: number) =>
      new Promise<void>((resolve) => {
        if (signal?.aborted) return resolve();
        const wake = () => {
          clearTimeout(timer);
          signal?.removeEventListener("abort", wake);
          resolve();
        };
        const timer = setTimeout(wake, ms);
        signal?.addEventListener("abort", wake);
      }));
  for (let read = 1; read <= STATUS_POLLS; read++) {
    if (signal?.aborted) throw new Error(ASK_STOPPED);
    let status: AskStatus;
    try {
      status = await deps.readStatus(requestId);
    } catch (error) {
      // The service has no record of the id: the earlier send never arrived, so send it now.
      if (mayResend && httpStatusOf(error) === 404) {
        const sent = await sendOnce(key, requestId, deps);
        if (sent.done) return sent.result;
        return pollStatus(key, requestId, deps, false);
      }
      throw error;
    }
    if (status.status === "completed" && status.result) {
      const result = checkReceipt(status.result);
      const own = status.context;
      const theirs = result.context!;
      if (!own || own.version !== theirs.version || own.mode !== theirs.mode || own.complete !== true || own.snapshot_sha256 !== theirs.snapshot_sha256) {
        throw new Error(CONTEXT_UNAVAILABLE);
      }
      deps.storage.removeItem(key);
      return result;
    }
    if (status.status === "failed") {
      deps.storage.removeItem(key);
      throw new Error(CONTEXT_UNAVAILABLE);
    }
    if (status.status !== "pending") throw new Error(CONTEXT_UNAVAILABLE);
    if (read < STATUS_POLLS) await sleep(STATUS_POLL_MS);
  }
  throw new Error(CONTEXT_UNAVAILABLE);
}

// Choosing attachments for a question.
export const ACCEPTED_EXTENSIONS = ["jpg", "jpeg", "png", "webp", "pdf", "docx", "txt", "md", "csv"];
export const MAX_FILES = 5;
export const MAX_FILE_BYTES = 20 * 1024 * 1024;
export const MAX_TOTAL_BYTES = 50 * 1024 * 1024;

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
}

export interface Sized {
  name: string;
  size: number;
}

/** The files that may be added to those already chosen, and a notice for each one refused. */
export function chooseAttachments<T extends Sized>(chosen: readonly T[], offered: readonly T[]): { added: T[]; notices: string[] } {
  const added: T[] = [];
  const notices: string[] = [];
  let total = chosen.reduce((sum, file) => sum + file.size, 0);
  for (const file of offered) {
    if (!ACCEPTED_EXTENSIONS.includes(extensionOf(file.name))) {
      notices.push(`${file.name}: неподдерживаемый формат`);
      continue;
    }
    if (file.size > MAX_FILE_BYTES) {
      notices.push(`${file.name}: файл больше 20 МБ`);
      continue;
    }
    if (chosen.length + added.length >= MAX_FILES) {
      notices.push("Можно прикрепить не больше 5 файлов");
      break;
    }
    if (total + file.size > MAX_TOTAL_BYTES) {
      notices.push("Общий размер вложений больше 50 МБ");
      continue;
    }
    added.push(file);
    total += file.size;
  }
  return { added, notices };
}

export interface SizeUnits {
  bytes: string;
  kilobytes: string;
  megabytes: string;
}

export const RU_SIZE_UNITS: SizeUnits = { bytes: "Б", kilobytes: "КБ", megabytes: "МБ" };

/** An attachment's size: bytes, whole kilobytes rounded up, megabytes with one decimal below 10. */
export function attachmentSizeText(bytes: number, locale: string, units: SizeUnits = RU_SIZE_UNITS): string {
  const size = Math.max(0, Number.isFinite(bytes) ? bytes : 0);
  if (size < 1024) return `${new Intl.NumberFormat(locale).format(size)} ${units.bytes}`;
  if (size < 1024 * 1024) return `${new Intl.NumberFormat(locale).format(Math.ceil(size / 1024))} ${units.kilobytes}`;
  const mb = size / (1024 * 1024);
  const digits = mb < 10 ? 1 : 0;
  return `${new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(mb)} ${units.megabytes}`;
}

/** The file named by an HTTP refusal's `detail.attachment`, when there is one. */
export function rejectedAttachment(error: unknown): string | null {
  const match = /^HTTP \d{3}:\s*([\s\S]*)$/.exec(failureText(error));
  if (!match) return null;
  try {
    const body = JSON.parse(match[1]!) as { detail?: { attachment?: unknown } };
    const name = body?.detail?.attachment;
    return typeof name === "string" && name !== "" ? name : null;
  } catch {
    return null;
  }
}
