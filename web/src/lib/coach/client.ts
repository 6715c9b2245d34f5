// The overlay's coach client: one handler (`runCoach`) behind the quick buttons, the shortcut
// actions and the free question. It waits briefly for the transcript to catch up, optionally
// takes a screenshot, checks that the transcript context can be trusted, builds the request and
// streams the answer into a new entry of the chat. At most one question is in flight; a new one,
// a cancel, a pause, a clear or a finish aborts it, and the native side is told as well.
import { Channel, invoke } from "@/lib/ipc";
import type { LiveTranscript } from "./live-transcript";
import { stripContextTags } from "./normalize";
import type { ChatTurn } from "./live-transcript";
import { SPEAKER_LEGEND } from "./speaker-legend";

export type CoachButton = "help" | "say" | "ask" | "recap" | "freeform";
const BUTTONS: readonly string[] = ["help", "say", "ask", "recap", "freeform"];

export interface CoachMessage {
  id: string;
  button: CoachButton;
  freeformText?: string;
  timestamp: number;
  whenSec?: number;
  response: string;
  streaming: boolean;
  smart: boolean;
  imageB64?: string;
  error?: string;
  elapsedMs?: number;
}

export interface CoachRequest {
  button: CoachButton;
  transcript: string;
  user_mode: string;
  freeform_text: string | null;
  stt_language_hints: string[];
  chat_history: ChatHistoryItem[];
  smart: boolean;
  image_b64: string | null;
  profile_id: string | null;
  diagnostic_session_id: string | null;
  client_request_id: string;
  latest_k_event_id: string | null;
  context_sequence: number | null;
  context_contract: string | null;
  context_complete: boolean | null;
}

export interface ChatHistoryItem {
  button: CoachButton;
  freeform_text: string | null;
  timestamp: number;
  response: string;
}

export type CoachStreamEvent = { kind: "chunk"; text: string } | { kind: "done" } | { kind: "error"; code: string };

type Translate = (key: string, params?: Record<string, unknown>) => string;
const identity: Translate = (key) => key;

export { SPEAKER_LEGEND };
export const MAX_MESSAGES = 50;
const HISTORY_ITEMS = 10;
export const WAIT_MS = 500;
export const PROFILE_UNAVAILABLE_TEXT = "Профиль недоступен";

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}

const ERROR_TEXTS: [string[], string][] = [
  [["coach_in_flight"], "Дождитесь завершения текущей подсказки."],
  [["coach_question_not_heard", "coach_context_missing"], "Вопрос собеседника еще не распознан."],
  [["coach_context_already_used"], "Этот вопрос уже использован. Дождитесь следующей реплики."],
  [["coach_audio_unavailable"], "Сначала восстановите микрофон и системный звук."],
  [["coach_client_update_required"], "Обновите Virel Assistant, чтобы получать подсказки."],
  [["coach_meeting_required"], "Сначала начните встречу"],
];

/** The user text of a failed question. */
export function coachErrorText(error: unknown, t: Translate = identity): string {
  const text = errorText(error);
  for (const [codes, message] of ERROR_TEXTS) {
    if (codes.some((code) => text.includes(code))) return t(message);
  }
  return t("Не удалось получить подсказку. Повторите попытку.");
}

/** The transcript with the speaker legend before its last line. */
export function withSpeakerLegend(transcript: string): string {
  if (transcript.trim() === "") return transcript;
  const lines = transcript.trimEnd().split("\n");
  lines.splice(lines.length - 1, 0, SPEAKER_LEGEND);
  return lines.join("\n");
}

/** Tells the native side to drop the request; errors are ignored. */
export async function cancelCoach(clientRequestId: string): Promise<void> {
  try {
    await invoke("cancel_coach_stream", { clientRequestId });
  } catch {
    // Nothing to report: the request is gone either way.
  }
}

function parseEvent(message: unknown): CoachStreamEvent | null {
  let value = message;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== "object") return null;
  const m = value as Record<string, unknown>;
  if (m.kind === "chunk" && typeof m.text === "string") return { kind: "chunk", text: m.text };
  if (m.kind === "done") return { kind: "done" };
  if (m.kind === "error") return { kind: "error", code: typeof m.code === "string" ? m.code : "coach_stream_failed" };
  return null;
}

/**
 * The answer of one request as an asynchronous sequence of text chunks. Ends normally after
 * `done` or an abort (the native side is told to cancel); throws an error whose message is the
 * coach code otherwise.
 */
export async function* streamCoach(request: CoachRequest, signal: AbortSignal): AsyncGenerator<string> {
  if (signal.aborted) return;
  const queue: string[] = [];
  let ended = false;
  let code: string | null = null;
  let wake: (() => void) | null = null;
  const notify = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  const channel = new Channel<unknown>((message) => {
    const event = parseEvent(message);
    if (!event || ended) return;
    if (event.kind === "chunk") queue.push(event.text);
    else if (event.kind === "done") ended = true;
    else {
      code ??= event.code;
      ended = true;
    }
    notify();
  });
  const call = invoke("coach_stream", {
    button: request.button,
    transcript: withSpeakerLegend(request.transcript),
    userMode: request.user_mode,
    freeformText: request.freeform_text ?? null,
    sttLanguageHints: request.stt_language_hints ?? [],
    chatHistory: request.chat_history ?? null,
    smart: request.smart ?? false,
    imageB64: request.image_b64 ?? null,
    profileId: request.profile_id ?? null,
    diagnosticSessionId: request.diagnostic_session_id ?? null,
    clientRequestId: request.client_request_id,
    latestKEventId: request.latest_k_event_id ?? null,
    contextSequence: request.context_sequence ?? null,
    contextContract: request.context_contract ?? null,
    contextComplete: request.context_complete ?? null,
    onEvent: channel,
  }).then(
    () => {
      ended = true;
      notify();
    },
    (err) => {
      const text = errorText(err);
      if (text !== "coach_cancelled" && code === null) code = text;
      ended = true;
      notify();
    },
  );
  signal.addEventListener("abort", notify);
  try {
    for (;;) {
      if (signal.aborted) {
        void cancelCoach(request.client_request_id);
        return;
      }
      if (queue.length > 0) {
        yield queue.shift() as string;
        continue;
      }
      if (ended) break;
      await new Promise<void>((resolve) => {
        wake = resolve;
      });
    }
    await call;
    if (code !== null) throw new Error(code);
  } finally {
    signal.removeEventListener("abort", notify);
  }
}

/** The clock text of a meeting time: mm:ss, from one hour on h:mm:ss. */
export function clockOfSeconds(totalSec: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(totalSec) ? totalSec : 0));
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const rest = `${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return h > 0 ? `${h}:${rest}` : rest;
}

/** The body of a failed answer: the error's first line in bold when more lines follow. */
export function errorBody(error: string): string {
  const at = error.indexOf("\n");
  if (at < 0) return error;
  const rest = error.slice(at).replace(/^\n+/, "");
  return `**${error.slice(0, at)}**\n\n${rest}`;
}

export function newMessageId(now: number = Date.now()): string {
  return `${now}-${Math.random().toString(36).slice(2, 8)}`;
}

/** The newest answered entries that go with a question. */
export function chatHistoryOf(messages: readonly CoachMessage[]): ChatHistoryItem[] {
  return messages
    .filter((m) => !m.streaming && !m.error && m.response.trim() !== "")
    .slice(-HISTORY_ITEMS)
    .map((m) => ({ button: m.button, freeform_text: m.freeformText ?? null, timestamp: m.timestamp, response: m.response }));
}

/** A restored meeting's chat turns as entries (first line's time gives the meeting clock). */
export function messagesOfTurns(turns: readonly ChatTurn[], firstLineTsMs: number | null): CoachMessage[] {
  return turns.map((turn) => {
    const ts = typeof turn.ts_ms === "number" && Number.isFinite(turn.ts_ms) ? turn.ts_ms : 0;
    const button = (BUTTONS.includes(String(turn.button)) ? turn.button : "help") as CoachButton;
    const text = turn.action_goal || turn.question || undefined;
    const when =
      firstLineTsMs !== null && firstLineTsMs > 1e11 && ts >= firstLineTsMs ? Math.round((ts - firstLineTsMs) / 1000) : undefined;
    return {
      id: `resume-${turn.id}`,
      button,
      ...(text ? { freeformText: text } : {}),
      timestamp: ts,
      ...(when !== undefined ? { whenSec: when } : {}),
      response: stripContextTags(typeof turn.response === "string" ? turn.response : ""),
      streaming: false,
      smart: false,
    };
  });
}

export interface ActiveProfile {
  id: string;
  prompt: string;
}

/** The active assistant profile, reloaded before each question. */
export interface ProfileSource {
  /** The reload in flight, if any. */
  inFlight(): Promise<void> | null;
  reload(): Promise<void>;
  active(): ActiveProfile | null;
}

interface ProfileRecord {
  id?: unknown;
  prompt?: unknown;
  is_active?: unknown;
}

/** Profiles read through the meetings proxy; the active one is the one marked active. */
export function meetingsProfileSource(): ProfileSource {
  let active: ActiveProfile | null = null;
  let pending: Promise<void> | null = null;
  return {
    inFlight: () => pending,
    reload() {
      const run = invoke<ProfileRecord[] | null>("meetings_api_request", { method: "GET", path: "/api/profiles", body: null })
        .then((list) => {
          const found = Array.isArray(list) ? list.find((p) => p?.is_active === true) : undefined;
          active =
            found && typeof found.id === "string"
              ? { id: found.id, prompt: typeof found.prompt === "string" ? found.prompt : "" }
              : null;
        })
        .finally(() => {
          if (pending === run) pending = null;
        });
      pending = run;
      return run;
    },
    active: () => active,
  };
}

/** What the client reads of the overlay. */
export interface CoachHost {
  transcript: LiveTranscript;
  profiles: ProfileSource;
  /** A finish or a capture stop is under way: questions are ignored. */
  finishingOrStopping(): boolean;
  settings(): { smart: boolean; screenshots: boolean; sttLanguageHints: string[] };
  /** The meeting clock in seconds. */
  meetingClockSec(): number;
  translate?: Translate;
  /** Shows the chat tab and lets the overlay grow for the answer. */
  onQuestionStarted?(): void;
  /** Overridable for tests. */
  now?(): number;
  frame?(callback: () => void): void;
}

export interface CoachSnapshot {
  messages: readonly CoachMessage[];
  busy: boolean;
  activeAction: CoachButton | null;
}

const timer = (ms: number) => new Promise<null>((resolve) => setTimeout(() => resolve(null), ms));

export class CoachClient {
  private snapshot: CoachSnapshot = { messages: [], busy: false, activeAction: null };
  private controller: AbortController | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly host: CoachHost) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): CoachSnapshot => this.snapshot;

  private set(patch: Partial<CoachSnapshot>) {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private update(id: string, patch: Partial<CoachMessage> | ((m: CoachMessage) => Partial<CoachMessage>)) {
    this.set({
      messages: this.snapshot.messages.map((m) => (m.id === id ? { ...m, ...(typeof patch === "function" ? patch(m) : patch) } : m)),
    });
  }

  private remove(id: string) {
    this.set({ messages: this.snapshot.messages.filter((m) => m.id !== id) });
  }

  private now(): number {
    return this.host.now?.() ?? Date.now();
  }

  /** Aborts the question in flight and clears busy (cancel, pause, clear, finish, start). */
  abort(): void {
    this.controller?.abort();
    this.controller = null;
    this.set({ busy: false, activeAction: null });
  }

  /** Empties the chat (the question in flight is aborted first). */
  clear(): void {
    this.abort();
    this.set({ messages: [] });
  }

  /** Puts a restored meeting's turns in front of the chat, skipping ids already present. */
  prependTurns(turns: readonly ChatTurn[], firstLineTsMs: number | null): void {
    const present = new Set(this.snapshot.messages.map((m) => m.id));
    const restored = messagesOfTurns(turns, firstLineTsMs).filter((m) => !present.has(m.id));
    if (restored.length > 0) this.set({ messages: [...restored, ...this.snapshot.messages] });
  }

  async runCoach(button: CoachButton, freeText?: string | null): Promise<void> {
    const host = this.host;
    if (host.finishingOrStopping()) return;
    const clickAt = this.now();
    const reload = host.profiles.inFlight() ?? host.profiles.reload();
    reload.catch(() => {});

    this.controller?.abort();
    const controller = new AbortController();
    this.controller = controller;
    const signal = controller.signal;
    this.set({ busy: true, activeAction: button });
    host.onQuestionStarted?.();

    const settings = host.settings();
    const text = freeText && freeText.trim() !== "" ? freeText : undefined;
    const message: CoachMessage = {
      id: newMessageId(clickAt),
      button,
      ...(text !== undefined ? { freeformText: text } : {}),
      timestamp: clickAt,
      whenSec: host.meetingClockSec(),
      response: "",
      streaming: true,
      smart: settings.smart,
    };
    this.set({ messages: [...this.snapshot.messages, message].slice(-MAX_MESSAGES) });

    let aborted = false;
    try {
      const watermark = invoke("wait_for_stt_watermark").catch((err) => {
        console.warn("[runCoach] STT watermark failed, using latest transcript:", err);
      });
      const shot: Promise<string | null> = settings.screenshots
        ? Promise.race([
            invoke<unknown>("capture_screen_base64").then(
              (img) => (typeof img === "string" && img !== "" ? img : null),
              (err) => {
                console.warn("[runCoach] capture_screen_base64 failed, fail-open:", err);
                return null;
              },
            ),
            timer(WAIT_MS),
          ])
        : Promise.resolve(null);
      const watermarkStart = this.now();
      await Promise.race([watermark, timer(WAIT_MS)]);
      const watermarkMs = this.now() - watermarkStart;
      if (signal.aborted) {
        aborted = true;
        this.remove(message.id);
        return;
      }
      const image = await shot;
      const shotMs = this.now() - watermarkStart;
      if (image) this.update(message.id, { imageB64: image });
      else if (settings.screenshots) console.warn("[runCoach] capture_screen_base64 timeout/fail, fail-open, запрос без image");
      if (signal.aborted) {
        aborted = true;
        this.remove(message.id);
        return;
      }

      let pending: Promise<void> = reload;
      for (;;) {
        try {
          await pending;
        } catch (err) {
          console.warn("[profiles] reload before Coach failed:", err);
        }
        const newer = host.profiles.inFlight();
        if (!newer || newer === pending) break;
        pending = newer;
      }
      const profile = host.profiles.active();
      if (!profile) throw new Error("coach_profile_unavailable");

      const transcript = host.transcript;
      if (!transcript.contextCurrent()) {
        const current = await transcript.ensureContext();
        if (signal.aborted) {
          aborted = true;
          return;
        }
        if (!current) throw new Error("coach_context_unavailable");
      }

      const request: CoachRequest = {
        button,
        transcript: transcript.coachText(),
        user_mode: profile.prompt,
        freeform_text: text ?? null,
        stt_language_hints: settings.sttLanguageHints,
        chat_history: chatHistoryOf(this.snapshot.messages.filter((m) => m.id !== message.id)),
        smart: settings.smart,
        image_b64: image,
        profile_id: profile.id,
        diagnostic_session_id: transcript.diagnosticSessionId,
        client_request_id: crypto.randomUUID(),
        latest_k_event_id: transcript.latestKEventId,
        context_sequence: transcript.contextSequence,
        context_contract: "full-v1",
        context_complete: true,
      };
      const setupDone = this.now();

      let collected = "";
      let scheduled = false;
      const flush = () => {
        scheduled = false;
        if (collected === "" || signal.aborted) return;
        const add = collected;
        collected = "";
        this.update(message.id, (m) => ({ response: m.response + add }));
      };
      const frame = host.frame ?? ((cb: () => void) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16)));
      let first = true;
      for await (const chunk of streamCoach(request, signal)) {
        if (signal.aborted) break;
        if (first) {
          first = false;
          this.update(message.id, (m) => ({ response: m.response + chunk }));
          const at = this.now();
          console.info(
            "[runCoach] latency",
            JSON.stringify({
              click_to_first_chunk_ms: at - clickAt,
              watermark_ms: watermarkMs,
              screenshot_ms: shotMs,
              setup_ms: setupDone - clickAt,
              network_and_backend_ms: at - setupDone,
            }),
          );
          continue;
        }
        collected += chunk;
        if (!scheduled) {
          scheduled = true;
          frame(flush);
        }
      }
      if (signal.aborted) aborted = true;
      else flush();
    } catch (err) {
      if (signal.aborted) {
        aborted = true;
      } else {
        const code = errorText(err);
        const shown = code.includes("coach_profile_unavailable")
          ? (host.translate ?? identity)(PROFILE_UNAVAILABLE_TEXT)
          : coachErrorText(err, host.translate ?? identity);
        this.update(message.id, { error: shown, streaming: false, elapsedMs: this.now() - clickAt });
      }
    } finally {
      if (!aborted && !signal.aborted && this.controller === controller) {
        this.controller = null;
        this.set({ busy: false, activeAction: null });
      }
      if (this.snapshot.messages.some((m) => m.id === message.id)) {
        this.update(message.id, { streaming: false, elapsedMs: this.now() - clickAt });
      }
    }
  }
}

/** What the chat list shows of a message. */
export function answerViewOf(message: CoachMessage, fallbackClockSec: number) {
  return {
    id: message.id,
    kind: message.button,
    smart: message.smart,
    when: clockOfSeconds(message.whenSec ?? fallbackClockSec),
    query: message.freeformText ?? null,
    body: message.error !== undefined ? errorBody(message.error) : message.response,
    streaming: message.streaming,
    screenshot: message.imageB64 ?? null,
    elapsedSec: message.elapsedMs !== undefined ? Math.round(message.elapsedMs / 100) / 10 : null,
  };
}
