// The stored transcript of a meeting as the meeting page reads it: cursor pages (newest first,
// older on demand, live pages after the newest), the whole transcript as one snapshot, the merge
// order, and the buffers that let a slow load take in the live changes that arrived meanwhile.
import { clockText, speakerLabel, type Translate } from "../coach/transcript";
import type { ApiGet } from "./chat-turns";

export interface StoredTranscriptLine {
  id: number;
  ts_ms: number;
  recording_ms?: number;
  channel: string;
  speaker?: string | null;
  speaker_number?: number | null;
  text: string;
  is_final?: boolean;
  [field: string]: unknown;
}

export interface TranscriptPage {
  lines: StoredTranscriptLine[];
  total?: number;
  base_ts_ms?: number | null;
  older_cursor?: string | null;
  live_cursor?: string | null;
  has_more_older?: boolean;
  has_more_newer?: boolean;
  replace_snapshot?: boolean;
  replace_from_ms?: number;
}

export const MIN_SUMMARY_WORDS = 40;
export const FIRST_PAGE_LINES = 60;
export const OLDER_PAGE_LINES = 60;
export const LIVE_PAGE_LINES = 200;
export const SNAPSHOT_PAGE_LINES = 500;
export const DEFAULT_PAGE_LINES = 200;
export const LIVE_SYNC_MS = 1_500;
export const LIVE_RETRY_MS = 3_000;

/** Removes the recogniser's end markers; null when nothing is left. */
export function cleanLine(line: StoredTranscriptLine): StoredTranscriptLine | null {
  const text = typeof line.text === "string" ? line.text.split("<fin>").join("").split("<end>").join("") : "";
  return text.trim() === "" ? null : { ...line, text };
}

function cleanLines(lines: unknown): StoredTranscriptLine[] {
  if (!Array.isArray(lines)) return [];
  const out: StoredTranscriptLine[] = [];
  for (const line of lines) {
    if (!line || typeof line !== "object") continue;
    const cleaned = cleanLine(line as StoredTranscriptLine);
    if (cleaned) out.push(cleaned);
  }
  return out;
}

/**
 * Union by id (the later copy wins) in time order. Lines recorded with a recording position share
 * instants across channels, so then the channel decides before the id.
 */
export function mergeTranscriptLines(a: readonly StoredTranscriptLine[], b: readonly StoredTranscriptLine[]): StoredTranscriptLine[] {
  const byId = new Map<number, StoredTranscriptLine>();
  for (const line of a) byId.set(line.id, line);
  for (const line of b) byId.set(line.id, line);
  const lines = [...byId.values()];
  const byChannel = lines.some((line) => typeof line.recording_ms === "number");
  return lines.sort((x, y) => {
    if (x.ts_ms !== y.ts_ms) return x.ts_ms - y.ts_ms;
    if (byChannel && x.channel !== y.channel) return x.channel < y.channel ? -1 : 1;
    return x.id - y.id;
  });
}

export function countConfirmedWords(lines: readonly StoredTranscriptLine[]): number {
  let words = 0;
  for (const line of lines) {
    if (line.is_final !== true) continue;
    words += line.text.split(/\s+/).filter((word) => word !== "").length;
  }
  return words;
}

function isNotFound(error: unknown): boolean {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return /^HTTP 404(?::|$)/.test(text);
}

export interface PageRequest {
  limit?: number;
  before?: string;
  after?: string;
  minConfirmedWords?: number;
}

function pagePath(meetingId: string, limit: number, cursor?: { before?: string; after?: string }): string {
  const query = new URLSearchParams({ limit: String(limit) });
  if (cursor?.before) query.set("before", cursor.before);
  else if (cursor?.after) query.set("after", cursor.after);
  query.set("include_drafts", "true");
  return `/api/meetings/${meetingId}/transcript/page?${query.toString()}`;
}

function pageOf(answer: unknown): TranscriptPage {
  const record = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  return { ...(record as unknown as TranscriptPage), lines: cleanLines(record.lines) };
}

export async function readTranscriptPage(get: ApiGet, meetingId: string, request: PageRequest = {}): Promise<TranscriptPage> {
  const limit = request.limit ?? DEFAULT_PAGE_LINES;
  const firstPage = !request.before && !request.after;
  let page: TranscriptPage;
  try {
    page = pageOf(await get(pagePath(meetingId, limit, request)));
  } catch (error) {
    if (!firstPage || !isNotFound(error)) throw error;
    const lines = cleanLines(await get(`/api/meetings/${meetingId}/transcript?limit=10000&include_drafts=true`));
    return { lines, total: lines.length, base_ts_ms: lines[0]?.ts_ms ?? null, older_cursor: null, live_cursor: null, has_more_older: false, has_more_newer: false };
  }
  const want = request.minConfirmedWords;
  if (want === undefined) return page;
  const seen = new Set<string>();
  let lines = page.lines;
  let older = page.older_cursor ?? null;
  while (older && countConfirmedWords(lines) < want) {
    if (seen.has(older)) throw new Error("transcript cursor did not advance");
    seen.add(older);
    const next = pageOf(await get(pagePath(meetingId, limit, { before: older })));
    lines = mergeTranscriptLines(lines, next.lines);
    older = next.older_cursor ?? null;
    page = { ...page, older_cursor: older, has_more_older: next.has_more_older };
  }
  return { ...page, lines };
}

/**
 * Every line of the meeting, newest page first, walking back to the first line. A meeting whose
 * pages are not served is read whole from its full list, as its first page was.
 */
export async function readFullTranscript(get: ApiGet, meetingId: string): Promise<TranscriptPage> {
  const first = await readTranscriptPage(get, meetingId, { limit: SNAPSHOT_PAGE_LINES });
  if (first.has_more_newer) throw new Error("incomplete transcript snapshot");
  let lines = first.lines;
  let last = first;
  const seen = new Set<string>();
  while (last.older_cursor) {
    if (seen.has(last.older_cursor)) throw new Error("transcript cursor did not advance");
    seen.add(last.older_cursor);
    last = pageOf(await get(pagePath(meetingId, SNAPSHOT_PAGE_LINES, { before: last.older_cursor })));
    lines = mergeTranscriptLines(lines, last.lines);
  }
  if (last.has_more_older) throw new Error("incomplete transcript snapshot");
  return { ...first, lines, older_cursor: null, has_more_older: false };
}

/** What a load in progress must add to its own result: the live changes that arrived meanwhile. */
export interface SnapshotBuffer {
  lines: StoredTranscriptLine[];
  replaceFromMs: number;
  /** A live page brought lines or replaced some while the load ran. */
  touched: boolean;
}

export function createBuffer(): SnapshotBuffer {
  return { lines: [], replaceFromMs: Number.POSITIVE_INFINITY, touched: false };
}

export function applyLivePageToBuffer(buffer: SnapshotBuffer, page: TranscriptPage): SnapshotBuffer {
  let { lines, replaceFromMs } = buffer;
  let touched = buffer.touched;
  if (page.replace_snapshot) {
    const from = typeof page.replace_from_ms === "number" ? page.replace_from_ms : 0;
    replaceFromMs = Math.min(replaceFromMs, from);
    lines = lines.filter((line) => line.ts_ms < from);
    touched = true;
  }
  if (page.lines.length > 0) touched = true;
  return { lines: mergeTranscriptLines(lines, page.lines), replaceFromMs, touched };
}

/** The loaded lines with the live changes applied: loaded lines from the replaced instant on are stale. */
export function completeWithBuffer(loaded: readonly StoredTranscriptLine[], buffer: SnapshotBuffer): StoredTranscriptLine[] {
  return mergeTranscriptLines(loaded.filter((line) => line.ts_ms < buffer.replaceFromMs), buffer.lines);
}

/** The shown lines after a live page replaced everything from an instant on. */
export function replaceFrom(lines: readonly StoredTranscriptLine[], fromMs: number, fresh: readonly StoredTranscriptLine[]): StoredTranscriptLine[] {
  return mergeTranscriptLines(lines.filter((line) => line.ts_ms < fromMs), fresh);
}

/** The time shown for a line: its recording position, else its distance from the base instant. */
export function lineTime(line: StoredTranscriptLine, baseMs: number): string {
  const position = typeof line.recording_ms === "number" ? line.recording_ms : line.ts_ms - baseMs;
  const text = clockText(position);
  // Past the first hour the hours take two digits as well (hh:mm:ss).
  return text.length === 7 ? `0${text}` : text;
}

export function searchTranscript(lines: readonly StoredTranscriptLine[], query: string): StoredTranscriptLine[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...lines];
  return lines.filter((line) => line.text.toLowerCase().includes(needle));
}

/** The transcript as text for copying and e-mail; times are measured from the first line. */
export function transcriptToText(lines: readonly StoredTranscriptLine[], t: Translate, draftLabel: string): string {
  const base = lines[0]?.ts_ms ?? 0;
  return lines
    .map((line) => {
      const head = [speakerLabel(line, t), lineTime(line, base)];
      if (line.is_final === false) head.push(draftLabel);
      return `${head.join(" · ")}\n${line.text}`;
    })
    .join("\n\n");
}
