// The overlay's live transcript: the model's state plus the meeting's durable history from the
// backend (restored at every meeting start, kept current every 1.5 s), and the context gate the
// coach asks before every question.
import { invoke } from "@/lib/ipc";
import { reportError, reportMessage } from "@/lib/report";
import {
  applyTranscriptDelta,
  coachTranscriptText,
  createTranscriptState,
  displayLines,
  latestChannelOrder,
  priorLinesOf,
  reconcileDurableLines,
  type DisplayLine,
  type DurableLine,
  type TranscriptDelta,
  type TranscriptLine,
  type TranscriptState,
} from "./transcript";

/** A stored chat turn of the meeting (fields the overlay reads). */
export interface ChatTurn {
  id: string | number;
  button?: string | null;
  action_goal?: string | null;
  question?: string | null;
  ts_ms?: number | null;
  response?: string | null;
}

export interface TranscriptSnapshot {
  lines: DurableLine[];
  live_cursor?: string | null;
}

export interface TranscriptPage extends TranscriptSnapshot {
  replace_snapshot?: boolean;
  replace_from_ms?: number | null;
}

/** Where the history comes from; the default reads it through the meetings proxy. */
export interface HistoryApi {
  currentMeetingId(): Promise<string | null>;
  loadTurns(meetingId: string): Promise<ChatTurn[]>;
  loadTranscript(meetingId: string): Promise<TranscriptSnapshot>;
  loadAfter(meetingId: string, cursor: string): Promise<TranscriptPage>;
}

export const RESTORE_FAILED_TEXT = "Не удалось восстановить прежнюю историю встречи. Запись продолжается.";
const PROVENANCE = "history stream provenance unavailable";
const MISMATCH = "history meeting mismatch";
const SYNC_PERIOD_MS = 1500;
const RETRY_PAUSE_MS = 400;
const MAX_TURN_PAGES = 200;

function meetingsApi<T>(path: string): Promise<T> {
  return invoke<T>("meetings_api_request", { method: "GET", path, body: null });
}

function asLines(value: unknown): DurableLine[] {
  if (Array.isArray(value)) return value as DurableLine[];
  const lines = (value as { lines?: unknown } | null)?.lines;
  return Array.isArray(lines) ? (lines as DurableLine[]) : [];
}

export const meetingsHistoryApi: HistoryApi = {
  async currentMeetingId() {
    try {
      return (await invoke<string | null>("current_meeting_id")) ?? null;
    } catch {
      return null;
    }
  },
  async loadTurns(meetingId) {
    const base = `/api/meetings/${encodeURIComponent(meetingId)}/turns/page?limit=500`;
    const turns: ChatTurn[] = [];
    let cursor: string | null = null;
    for (let page = 0; page < MAX_TURN_PAGES; page++) {
      const path: string = cursor === null ? base : `${base}&after=${encodeURIComponent(cursor)}`;
      const answer: { turns?: ChatTurn[]; next_cursor?: string | null } | null = await meetingsApi(path);
      turns.push(...(Array.isArray(answer?.turns) ? answer.turns : []));
      const next = answer?.next_cursor ?? null;
      if (next === null || next === cursor) break;
      cursor = next;
    }
    return turns;
  },
  async loadTranscript(meetingId) {
    const answer = await meetingsApi<unknown>(`/api/meetings/${encodeURIComponent(meetingId)}/transcript`);
    const cursor = (answer as { live_cursor?: unknown } | null)?.live_cursor;
    return { lines: asLines(answer), live_cursor: typeof cursor === "string" && cursor !== "" ? cursor : null };
  },
  async loadAfter(meetingId, cursor) {
    const answer = await meetingsApi<TranscriptPage | null>(
      `/api/meetings/${encodeURIComponent(meetingId)}/transcript/page?limit=500&after=${encodeURIComponent(cursor)}&include_drafts=true`,
    );
    return { ...(answer ?? {}), lines: asLines(answer) };
  },
};

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function sameMeeting(lines: readonly DurableLine[], meetingId: string): boolean {
  return lines.every((l) => l.meeting_id === undefined || l.meeting_id === null || l.meeting_id === meetingId);
}

export class LiveTranscript {
  state: TranscriptState = createTranscriptState(true);
  durable: DurableLine[] = [];
  prior: TranscriptLine[] = [];
  liveCursor: string | null = null;
  restoreRunning = false;
  restoreFailed = false;
  reconcileNeeded = false;
  /** The text shown while the history could not be restored. */
  warning: string | null = null;
  overlaySessionId = crypto.randomUUID();
  diagnosticSessionId = crypto.randomUUID();
  latestKEventId: string | null = null;
  contextSequence = 0;
  /** Receives the chat turns of a restored meeting. */
  onTurns: ((turns: ChatTurn[], firstLineTsMs: number | null) => void) | null = null;

  private restoreFn: (() => Promise<void>) | null = null;
  private restoreInFlight: Promise<void> | null = null;
  private restoreGen = 0;
  private syncMeetingId: string | null = null;
  private syncTimer: ReturnType<typeof setTimeout> | null = null;
  private firstPartialLogged = false;
  private listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly api: HistoryApi = meetingsHistoryApi) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Changes on every update (for `useSyncExternalStore`). */
  getVersion(): number {
    return this.version;
  }

  private changed() {
    this.version += 1;
    for (const l of [...this.listeners]) l();
  }

  /** A meeting start: everything new, then the history restore. */
  start(meetingId?: string | null): Promise<void> {
    this.newMeeting();
    return this.restore(meetingId ?? null);
  }

  /** The resets of a meeting start without the restore (new session ids included). */
  newMeeting(): void {
    this.stopSync();
    this.state = createTranscriptState(true);
    this.overlaySessionId = crypto.randomUUID();
    this.diagnosticSessionId = crypto.randomUUID();
    this.latestKEventId = null;
    this.contextSequence = 0;
    this.resetHistory();
    this.changed();
  }

  /** Clearing the meeting or the reset after a finish: no restore until the next start. */
  clear(): void {
    this.stopSync();
    this.state = createTranscriptState(true);
    this.resetHistory();
    this.changed();
  }

  dispose(): void {
    this.stopSync();
    this.restoreGen += 1;
    this.listeners.clear();
  }

  private resetHistory() {
    this.restoreGen += 1;
    this.durable = [];
    this.prior = [];
    this.liveCursor = null;
    this.restoreRunning = false;
    this.restoreFailed = false;
    this.reconcileNeeded = false;
    this.warning = null;
    this.restoreFn = null;
    this.restoreInFlight = null;
  }

  applyDelta(delta: TranscriptDelta): void {
    if (!delta || typeof delta !== "object") return;
    const tokens = Array.isArray(delta.tokens) ? delta.tokens : [];
    const hasError = delta.error_code !== undefined && delta.error_code !== null;
    if (!this.firstPartialLogged && !hasError && tokens.length > 0) {
      this.firstPartialLogged = true;
      console.info("stt_phase first_ui_partial", performance.now());
    }
    if (typeof delta.client_emit_unix_ms === "number" && Number.isFinite(delta.client_emit_unix_ms)) {
      console.info("stt_latency provider_to_ui", Math.max(0, Date.now() - delta.client_emit_unix_ms));
    }
    const before = this.state;
    const next = applyTranscriptDelta(before, delta);
    if (delta.channel === "K" && !hasError) {
      const spoken = tokens.some((t) => {
        const text = typeof t?.text === "string" ? t.text.trim() : "";
        return text !== "" && text !== "<end>" && text !== "<fin>";
      });
      const order = spoken ? latestChannelOrder(next, "K") : 0;
      if (order > 0 && order !== this.contextSequence) {
        this.contextSequence = order;
        this.latestKEventId = `${this.overlaySessionId}:${String(delta.session_seq)}:${order}`;
      }
    }
    const channel = delta.channel === "M" || delta.channel === "K" ? delta.channel : null;
    // A replaced stream (a reconnect), not the first stream of a channel.
    const previousKey = channel !== null ? (before.timeline?.streams[channel] ?? "") : "";
    const streamChanged = previousKey !== "" && previousKey !== next.timeline?.streams[channel as "M" | "K"];
    this.state = next;
    if (streamChanged) {
      this.reconcileNeeded = true;
      this.applyDurable(this.durable, false);
      void this.restore(this.syncMeetingId);
    }
    this.changed();
  }

  recoveryWarning(): void {
    this.reconcileNeeded = true;
    reportMessage("transcript recovery: reconciling durable history", "warning", { stage: "transcript_recovery" });
    this.changed();
  }

  private applyDurable(lines: DurableLine[], streamsComplete: boolean) {
    this.durable = lines;
    const result = reconcileDurableLines(this.state, lines, streamsComplete);
    this.state = result.state;
    this.prior = priorLinesOf(result.lines);
  }

  lines(): DisplayLine[] {
    return displayLines(this.state, this.prior);
  }

  coachText(): string {
    return coachTranscriptText(this.state, this.prior);
  }

  /** Whether the transcript context can be trusted for a question. */
  contextCurrent(): boolean {
    if (this.restoreFn === null) return true;
    return !this.restoreRunning && !this.restoreFailed && !this.reconcileNeeded && this.liveCursor !== null;
  }

  /** Waits for the restore in flight, or runs one, until the context is current (false if not). */
  async ensureContext(): Promise<boolean> {
    if (this.contextCurrent()) return true;
    if (this.restoreInFlight && this.restoreRunning) await this.restoreInFlight;
    else if (this.restoreFn) await this.restoreFn();
    return this.contextCurrent();
  }

  /** Loads the meeting's turns and transcript and makes them the durable history. */
  restore(meetingIdGiven: string | null): Promise<void> {
    const gen = ++this.restoreGen;
    this.restoreRunning = true;
    // Remembered from the start, so a question asked while the first restore runs waits for it
    // instead of going out without the meeting's earlier history.
    this.restoreFn ??= () => this.restore(meetingIdGiven);
    const run = (async () => {
      try {
        const meetingId = meetingIdGiven ?? (await this.api.currentMeetingId());
        if (!meetingId) throw new Error("resume meeting id unavailable");
        const load = () => Promise.all([this.api.loadTurns(meetingId), this.api.loadTranscript(meetingId)]);
        let loaded: [ChatTurn[], TranscriptSnapshot];
        try {
          loaded = await load();
        } catch {
          await sleep(RETRY_PAUSE_MS);
          loaded = await load();
        }
        const [turns, snapshot] = loaded;
        const known = new Set(this.durable.map((l) => String(l.id)));
        if (this.state.timeline && snapshot.lines.some((l) => !l.stream_id && !known.has(String(l.id)))) {
          throw new Error(PROVENANCE);
        }
        if (!sameMeeting(snapshot.lines, meetingId)) throw new Error(MISMATCH);
        if (gen !== this.restoreGen) return;
        const firstTs = snapshot.lines[0]?.ts_ms;
        this.onTurns?.(turns, typeof firstTs === "number" ? firstTs : null);
        this.applyDurable(snapshot.lines, snapshot.live_cursor != null);
        this.reconcileNeeded = false;
        this.liveCursor = snapshot.live_cursor ?? null;
        this.restoreFailed = false;
        this.warning = null;
        this.startSync(meetingId);
        this.restoreFn = () => this.restore(meetingId);
      } catch (err) {
        if (gen !== this.restoreGen) return;
        console.warn("[resume] history restore failed; capture continues:", err);
        this.restoreFailed = true;
        this.restoreFn = () => this.restore(meetingIdGiven);
        this.warning = RESTORE_FAILED_TEXT;
        reportError(err, { level: "warning", tags: { stage: "resume_history_restore" } });
      } finally {
        if (gen === this.restoreGen) this.restoreRunning = false;
        this.changed();
      }
    })();
    this.restoreInFlight = run;
    return run;
  }

  private startSync(meetingId: string) {
    this.stopSync();
    this.syncMeetingId = meetingId;
    this.schedule(SYNC_PERIOD_MS);
  }

  private stopSync() {
    if (this.syncTimer !== null) clearTimeout(this.syncTimer);
    this.syncTimer = null;
    this.syncMeetingId = null;
  }

  private schedule(ms: number) {
    if (this.syncTimer !== null) clearTimeout(this.syncTimer);
    this.syncTimer = setTimeout(() => {
      this.syncTimer = null;
      void this.syncRound();
    }, ms);
  }

  private hasStaleDraft(): boolean {
    const t = this.state.timeline;
    if (!t) return false;
    for (const token of t.finals.values()) {
      if (!token.is_final && token.stream_id !== t.streams[token.channel]) return true;
    }
    return false;
  }

  private async syncRound() {
    const meetingId = this.syncMeetingId;
    if (meetingId === null) return;
    try {
      if ((this.reconcileNeeded || this.hasStaleDraft()) && !this.restoreRunning) {
        await this.restore(meetingId);
      } else if (this.liveCursor !== null && !this.restoreRunning) {
        const gen = this.restoreGen;
        const page = await this.api.loadAfter(meetingId, this.liveCursor);
        if (this.syncMeetingId !== meetingId) return;
        if (gen !== this.restoreGen || this.restoreRunning) {
          this.schedule(SYNC_PERIOD_MS);
          return;
        }
        const known = new Set(this.durable.filter((l) => !l.stream_id).map((l) => String(l.id)));
        for (const line of page.lines) {
          const remembered = !line.stream_id && known.has(String(line.id));
          if (!remembered && (!line.stream_id || !line.source_event_ids || line.source_event_ids.length === 0)) {
            throw new Error(PROVENANCE);
          }
        }
        if (!sameMeeting(page.lines, meetingId)) throw new Error(MISMATCH);
        const from = page.replace_from_ms ?? 0;
        const base = page.replace_snapshot ? this.durable.filter((l) => (l.ts_ms ?? 0) < from) : this.durable;
        if (page.replace_snapshot || page.lines.length > 0) {
          this.applyDurable(mergeLines(base, page.lines), false);
        }
        if (page.live_cursor) this.liveCursor = page.live_cursor;
        this.restoreFailed = false;
        this.warning = null;
        this.changed();
      }
    } catch (err) {
      console.warn("[resume] history sync failed:", err);
      this.restoreFailed = true;
      this.warning = RESTORE_FAILED_TEXT;
      this.changed();
    }
    if (this.syncMeetingId === meetingId) this.schedule(SYNC_PERIOD_MS);
  }
}

/** Base lines merged with new ones (the new line wins on the same id), in time order. */
export function mergeLines(base: readonly DurableLine[], added: readonly DurableLine[]): DurableLine[] {
  const byId = new Map<string, DurableLine>();
  for (const line of base) byId.set(String(line.id), line);
  for (const line of added) byId.set(String(line.id), line);
  const all = [...byId.values()];
  const byChannel = all.some((l) => typeof l.recording_ms === "number");
  return all.sort(
    (a, b) =>
      (a.ts_ms ?? 0) - (b.ts_ms ?? 0) ||
      (byChannel ? String(a.channel ?? "").localeCompare(String(b.channel ?? "")) : 0) ||
      String(a.id).localeCompare(String(b.id), undefined, { numeric: true }),
  );
}
