// What the meeting page knows about a meeting's stored transcript besides the lines it shows: the
// total, the base instant of line times, the cursors to older and newer lines, the search text, the
// whole transcript once it was loaded, and the loads in flight. One store per page; every answer is
// checked against the load it belongs to (same meeting, same generation) and dropped otherwise.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { useLocalization } from "@/lib/i18n/provider";
import type { Translate } from "@/lib/coach/transcript";
import { readFullTranscript, readTranscriptPage } from "@/lib/meeting-page/client";
import {
  applyLivePageToBuffer,
  completeWithBuffer,
  createBuffer,
  LIVE_PAGE_LINES,
  LIVE_RETRY_MS,
  LIVE_SYNC_MS,
  mergeTranscriptLines,
  OLDER_PAGE_LINES,
  replaceFrom,
  transcriptToText,
  type PageRequest,
  type SnapshotBuffer,
  type StoredTranscriptLine,
  type TranscriptPage,
} from "@/lib/meeting-page/transcript";

export interface TranscriptReader {
  page(meetingId: string, request: PageRequest): Promise<TranscriptPage>;
  full(meetingId: string): Promise<TranscriptPage>;
}

/** Runs `run` after `ms`; the answer cancels it. */
export type Schedule = (run: () => void, ms: number) => () => void;

const serviceReader: TranscriptReader = { page: readTranscriptPage, full: readFullTranscript };
const timerSchedule: Schedule = (run, ms) => {
  const timer = window.setTimeout(run, ms);
  return () => window.clearTimeout(timer);
};

export interface TranscriptState {
  meetingId: string;
  /** The loaded lines, merged, oldest first. */
  lines: readonly StoredTranscriptLine[];
  total: number;
  baseMs: number;
  olderCursor: string | null;
  liveCursor: string | null;
  search: string;
  /** Every line of the meeting, once loaded in this load. */
  snapshot: readonly StoredTranscriptLine[] | null;
  snapshotLoading: boolean;
  snapshotFailed: boolean;
  /** The last live read failed; the next one is on its way. */
  recovering: boolean;
  olderLoading: boolean;
  /** Loading older lines failed: the user asks for them with a button from now on. */
  olderFailed: boolean;
}

const EMPTY: TranscriptState = {
  meetingId: "",
  lines: [],
  total: 0,
  baseMs: 0,
  olderCursor: null,
  liveCursor: null,
  search: "",
  snapshot: null,
  snapshotLoading: false,
  snapshotFailed: false,
  recovering: false,
  olderLoading: false,
  olderFailed: false,
};

export const SUPERSEDED = "transcript request superseded";

export class TranscriptStore {
  private state: TranscriptState = EMPTY;
  private generation = 0;
  private readonly buffers = new Set<{ buffer: SnapshotBuffer }>();
  private snapshotLoad: Promise<readonly StoredTranscriptLine[]> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly reader: TranscriptReader = serviceReader,
    private readonly schedule: Schedule = timerSchedule,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): TranscriptState => this.state;

  private set(change: Partial<TranscriptState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private isCurrent(gen: number, meetingId: string): boolean {
    return gen === this.generation && meetingId === this.state.meetingId;
  }

  /** A new load of the page: everything known about the previous one is forgotten. */
  reset(meetingId: string): void {
    this.generation += 1;
    this.buffers.clear();
    this.snapshotLoad = null;
    this.set({ ...EMPTY, meetingId });
  }

  /** Leaving the page: answers still on their way are dropped. */
  dispose(): void {
    this.generation += 1;
    this.buffers.clear();
    this.snapshotLoad = null;
  }

  /** The first page the page's details step read. */
  loaded(page: TranscriptPage): void {
    const lines = page.lines;
    this.set({
      lines,
      total: typeof page.total === "number" ? page.total : lines.length,
      baseMs: typeof page.base_ts_ms === "number" ? page.base_ts_ms : (lines[0]?.ts_ms ?? 0),
      olderCursor: page.older_cursor || null,
      liveCursor: page.live_cursor || null,
      olderFailed: false,
      recovering: false,
    });
  }

  setSearch(text: string): void {
    this.set({ search: text });
    if (text.trim() !== "" && !this.state.snapshot && !this.snapshotLoad && !this.state.snapshotFailed) {
      this.fullSnapshot().catch(() => {});
    }
  }

  /** A live page: loads in flight take it in first, then the shown lines and a loaded snapshot. */
  applyLivePage(page: TranscriptPage): void {
    for (const entry of this.buffers) entry.buffer = applyLivePageToBuffer(entry.buffer, page);
    const s = this.state;
    const change: Partial<TranscriptState> = { recovering: false };
    if (page.replace_snapshot) {
      const from = typeof page.replace_from_ms === "number" ? page.replace_from_ms : 0;
      change.lines = replaceFrom(s.lines, from, page.lines);
      change.total = typeof page.total === "number" ? page.total : page.lines.length;
      if (typeof page.base_ts_ms === "number") change.baseMs = page.base_ts_ms;
      if (s.snapshot) change.snapshot = replaceFrom(s.snapshot, from, page.lines);
    } else if (page.lines.length > 0) {
      change.lines = mergeTranscriptLines(s.lines, page.lines);
      change.total = s.total + page.lines.length;
      change.baseMs = Math.min(s.baseMs === 0 ? Number.POSITIVE_INFINITY : s.baseMs, ...page.lines.map((line) => line.ts_ms));
      if (s.snapshot) change.snapshot = mergeTranscriptLines(s.snapshot, page.lines);
    }
    if (page.live_cursor) change.liveCursor = page.live_cursor;
    this.set(change);
  }

  /**
   * Reads the newer lines every 1.5 s (at once while the service has more, 3 s after a failure)
   * until the answer stops it or a new load begins.
   */
  startLiveSync(): () => void {
    const gen = this.generation;
    const meetingId = this.state.meetingId;
    let stopped = false;
    let cancel: (() => void) | null = null;
    const live = () => !stopped && this.isCurrent(gen, meetingId);
    const run = async () => {
      cancel = null;
      const cursor = this.state.liveCursor;
      if (!live() || !cursor) return;
      let next = LIVE_SYNC_MS;
      try {
        const page = await this.reader.page(meetingId, { limit: LIVE_PAGE_LINES, after: cursor });
        if (!live()) return;
        this.applyLivePage(page);
        // "More at once" only while the cursor moves: a service repeating itself is read at the usual pace.
        if (page.has_more_newer && page.live_cursor && page.live_cursor !== cursor) next = 0;
      } catch (error) {
        if (!live()) return;
        console.warn("[meeting] live transcript sync failed:", error);
        this.set({ recovering: true });
        next = LIVE_RETRY_MS;
      }
      if (live()) cancel = this.schedule(() => void run(), next);
    };
    cancel = this.schedule(() => void run(), LIVE_SYNC_MS);
    return () => {
      stopped = true;
      cancel?.();
      cancel = null;
    };
  }

  /** The next older page, taking in the live changes that arrive while it loads. */
  async loadOlder(): Promise<void> {
    const s = this.state;
    if (s.olderLoading || !s.olderCursor || s.search.trim() !== "") return;
    const gen = this.generation;
    const meetingId = s.meetingId;
    const entry = { buffer: createBuffer() };
    this.buffers.add(entry);
    this.set({ olderLoading: true, olderFailed: false });
    try {
      const page = await this.reader.page(meetingId, { limit: OLDER_PAGE_LINES, before: s.olderCursor });
      if (!this.isCurrent(gen, meetingId)) return;
      const change: Partial<TranscriptState> = {
        lines: mergeTranscriptLines(this.state.lines, completeWithBuffer(page.lines, entry.buffer)),
        olderCursor: page.older_cursor || null,
        olderLoading: false,
      };
      // A live page that arrived meanwhile already counted its lines; the older page's total predates it.
      if (typeof page.total === "number" && !entry.buffer.touched) change.total = page.total;
      if (typeof page.base_ts_ms === "number") change.baseMs = page.base_ts_ms;
      this.set(change);
    } catch (error) {
      if (!this.isCurrent(gen, meetingId)) return;
      console.warn("[meeting] older transcript lines failed:", error);
      this.set({ olderLoading: false, olderFailed: true });
    } finally {
      this.buffers.delete(entry);
    }
  }

  /**
   * Every line of the meeting, loaded once per load and shared by search, copy and e-mail. A
   * failed load is tried again only when asked again by copy or e-mail, never by typing.
   */
  fullSnapshot(): Promise<readonly StoredTranscriptLine[]> {
    const s = this.state;
    if (s.snapshot) return Promise.resolve(s.snapshot);
    if (this.snapshotLoad) return this.snapshotLoad;
    const gen = this.generation;
    const meetingId = s.meetingId;
    const entry = { buffer: createBuffer() };
    this.buffers.add(entry);
    // The reader may refuse the meeting id at once: the answer is a failed load all the same.
    const load = Promise.resolve().then(() => this.reader.full(meetingId)).then(
      (page) => {
        this.buffers.delete(entry);
        if (!this.isCurrent(gen, meetingId)) throw new Error(SUPERSEDED);
        const lines = completeWithBuffer(page.lines, entry.buffer);
        this.snapshotLoad = null;
        this.set({ snapshot: lines, snapshotLoading: false, snapshotFailed: false });
        return lines;
      },
      (error: unknown) => {
        this.buffers.delete(entry);
        if (this.isCurrent(gen, meetingId)) {
          console.warn("[meeting] full transcript failed:", error);
          this.snapshotLoad = null;
          this.set({ snapshotLoading: false, snapshotFailed: true });
        }
        throw error;
      },
    );
    this.snapshotLoad = load;
    this.set({ snapshotLoading: true });
    return load;
  }

  /** The whole transcript as text (copy and e-mail). */
  async fullText(t: Translate): Promise<string> {
    return transcriptToText(await this.fullSnapshot(), t, t("transcript.draft"));
  }
}

export interface MeetingTranscript {
  store: TranscriptStore;
  state: TranscriptState;
  /** The whole transcript as text; fails when it cannot be loaded. */
  fullTranscriptText: () => Promise<string>;
}

/**
 * The page's transcript store, and its live sync while the meeting runs: it starts once the
 * details are loaded with a live cursor and restarts whenever the meeting, its status or the
 * details change. Leaving the page stops it and drops every answer on its way.
 */
export function useMeetingTranscript(
  meetingId: string,
  status: unknown,
  detailsLoad: string,
  store?: TranscriptStore,
): MeetingTranscript {
  const { t } = useLocalization();
  const [owned] = useState(() => store ?? new TranscriptStore());
  const state = useSyncExternalStore(owned.subscribe, owned.getState);
  const tRef = useRef(t);
  tRef.current = t;

  const hasLiveCursor = state.liveCursor !== null;
  useEffect(() => {
    if (status !== "active" || detailsLoad !== "ready" || !hasLiveCursor || state.meetingId !== meetingId) return;
    return owned.startLiveSync();
  }, [owned, meetingId, state.meetingId, status, detailsLoad, hasLiveCursor]);

  useEffect(() => () => owned.dispose(), [owned]);

  const fullTranscriptText = useCallback(() => owned.fullText(tRef.current), [owned]);
  return { store: owned, state, fullTranscriptText };
}

/** The tab bar's copy on the transcript tab: the whole transcript, with its notices. */
export async function copyFullTranscript(fullText: () => Promise<string>, t: Translate): Promise<void> {
  let text: string;
  try {
    text = await fullText();
  } catch (error) {
    if (error instanceof Error && error.message === SUPERSEDED) return;
    toast.error(t("Не удалось загрузить весь транскрипт"));
    return;
  }
  try {
    await navigator.clipboard.writeText(text);
    toast.success(t("Транскрипт скопирован"));
  } catch (error) {
    console.warn("[meeting] copy failed:", error);
    toast.error(t("Не удалось скопировать"), { id: "clipboard-error" });
  }
}
