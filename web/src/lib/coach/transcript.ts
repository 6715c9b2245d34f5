// The overlay's live transcript model: folds the speech-to-text deltas of the two channels
// (M: the user's microphone, K: the system sound) into a timeline of confirmed tokens,
// provisional tokens and drafts, turns it into display lines that interleave both channels by
// time, and writes the transcript text a coach question carries. Every function is pure: a fold
// returns a new state and never changes the old one.

export type Channel = "M" | "K";
const CHANNELS: readonly Channel[] = ["M", "K"];

/** A token as the speech-to-text service sends it (only the fields read here are typed). */
export interface DeltaToken {
  text?: unknown;
  start_ms?: unknown;
  recording_ms?: unknown;
  segment_id?: unknown;
  event_id?: unknown;
  is_final?: unknown;
  speaker?: unknown;
  speaker_number?: unknown;
}

/** The payload of `tone-transcript-delta` (outside input: every field is checked before use). */
export interface TranscriptDelta {
  channel?: unknown;
  session_seq?: unknown;
  tokens?: unknown;
  timeline?: unknown;
  stream_id?: unknown;
  message_seq?: unknown;
  finished?: unknown;
  error_code?: unknown;
  client_emit_unix_ms?: unknown;
}

export interface TimelineToken {
  text: string;
  start_ms: number | null;
  recording_ms: number;
  segment_id: string;
  event_id: string | null;
  is_final: boolean;
  speaker: string | null;
  speaker_number: number | null;
  stream_id: string;
  channel: Channel;
  order: number;
}

/**
 * A timeline's finals by key, in the order they were added. A fold adds to the previous
 * timeline's finals without copying them (a meeting keeps its whole live stream here, and a copy
 * per delta would cost more with every minute): the entries live in one list shared along a line
 * of timelines, and each timeline sees the first `size` of them. Adding to a timeline that is not
 * the newest of its line (a second fold from the same one) copies its part first.
 */
export class Finals {
  private constructor(
    private readonly shared: { keys: string[]; tokens: TimelineToken[]; at: Map<string, number> },
    readonly size: number,
  ) {}

  static of(entries: Iterable<readonly [string, TimelineToken]> = []): Finals {
    const shared = { keys: [] as string[], tokens: [] as TimelineToken[], at: new Map<string, number>() };
    for (const [key, token] of entries) {
      const i = shared.at.get(key);
      if (i !== undefined) {
        shared.tokens[i] = token;
        continue;
      }
      shared.at.set(key, shared.keys.length);
      shared.keys.push(key);
      shared.tokens.push(token);
    }
    return new Finals(shared, shared.keys.length);
  }

  has(key: string): boolean {
    const i = this.shared.at.get(key);
    return i !== undefined && i < this.size;
  }

  get(key: string): TimelineToken | undefined {
    const i = this.shared.at.get(key);
    return i !== undefined && i < this.size ? this.shared.tokens[i] : undefined;
  }

  /** These finals with `added` after them (new keys); this object is left as it was. */
  with(added: readonly (readonly [string, TimelineToken])[]): Finals {
    if (added.length === 0) return this;
    if (added.some(([key]) => this.has(key))) return Finals.of([...this.entries(), ...added]);
    const own = this.shared.keys.length === this.size;
    const shared = own
      ? this.shared
      : { keys: this.shared.keys.slice(0, this.size), tokens: this.shared.tokens.slice(0, this.size), at: new Map<string, number>() };
    if (!own) shared.keys.forEach((key, i) => shared.at.set(key, i));
    for (const [key, token] of added) {
      shared.at.set(key, shared.keys.length);
      shared.keys.push(key);
      shared.tokens.push(token);
    }
    return new Finals(shared, shared.keys.length);
  }

  *values(): IterableIterator<TimelineToken> {
    for (let i = 0; i < this.size; i++) yield this.shared.tokens[i];
  }

  *entries(): IterableIterator<[string, TimelineToken]> {
    for (let i = 0; i < this.size; i++) yield [this.shared.keys[i], this.shared.tokens[i]];
  }

  [Symbol.iterator](): IterableIterator<[string, TimelineToken]> {
    return this.entries();
  }
}

export interface TranscriptTimeline {
  readonly finals: Finals;
  readonly partials: Readonly<Record<Channel, readonly TimelineToken[]>>;
  readonly messages: ReadonlyMap<string, number>;
  readonly streams: Readonly<Record<Channel, string>>;
  readonly nextOrder: number;
}

interface LegacyCursor {
  session: number;
  segment: number;
  event: number;
  baseMs: number;
}

export interface TranscriptState {
  readonly callStartMs: number;
  readonly diarization: boolean;
  readonly legacy: Readonly<Record<Channel, LegacyCursor>>;
  readonly timeline?: TranscriptTimeline;
}

export interface TranscriptLine {
  id: string;
  group: string;
  channel: Channel;
  speaker?: string | null;
  speaker_number?: number | null;
  text: string;
  confirmedText: string;
  partial: boolean;
  draft: boolean;
  seq: number;
  atMs: number;
  recordingMs: number;
  lastAtMs?: number;
}

/** A line of the meeting's durable transcript history as the meetings API returns it. */
export interface DurableLine {
  id: string | number;
  meeting_id?: string;
  channel?: string;
  text?: string;
  is_final?: boolean;
  ts_ms?: number;
  recording_ms?: number | null;
  stream_id?: string | null;
  segment_id?: string | null;
  source_event_ids?: string[] | null;
  stream_complete?: boolean;
  speaker?: string | null;
  speaker_number?: number | null;
}

/** One line as the overlay's transcript list shows it. */
export interface DisplayLine {
  id: string;
  who: Channel;
  speaker?: string | null;
  speaker_number?: number | null;
  atMs: number;
  t: string;
  text: string;
  partial: boolean;
  draft: boolean;
  confirmedText: string;
}

export type Translate = (key: string, params?: Record<string, unknown>) => string;
const plain: Translate = (key, params) =>
  key.replace(/\{(\w+)\}/g, (whole, name: string) => (params && name in params ? String(params[name]) : whole));

export const DRAFT_MARK = "[Черновик] ";
const MERGE_WINDOW_MS = 60_000;

function isChannel(value: unknown): value is Channel {
  return value === "M" || value === "K";
}

function finiteNumber(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function createTranscriptState(diarization = true, now: number = Date.now()): TranscriptState {
  const cursor = (): LegacyCursor => ({ session: -1, segment: 0, event: 0, baseMs: 0 });
  return { callStartMs: now, diarization, legacy: { M: cursor(), K: cursor() } };
}

function emptyTimeline(): TranscriptTimeline {
  return { finals: Finals.of(), partials: { M: [], K: [] }, messages: new Map(), streams: { M: "", K: "" }, nextOrder: 1 };
}

function isMarker(value: string): boolean {
  return value === "<end>" || value === "<fin>";
}

function tokensOf(delta: TranscriptDelta): DeltaToken[] {
  if (!Array.isArray(delta.tokens)) return [];
  return delta.tokens.filter((t): t is DeltaToken => t !== null && typeof t === "object" && !Array.isArray(t));
}

function streamIdOf(delta: TranscriptDelta): string | null {
  const id = delta.stream_id;
  if (typeof id === "string" && id !== "") return id;
  if (typeof id === "number" && Number.isFinite(id)) return String(id);
  return null;
}

/** Folds one delta into the state; a malformed delta leaves the state as it was. */
export function applyTranscriptDelta(state: TranscriptState, delta: TranscriptDelta, now: number = Date.now()): TranscriptState {
  if (!delta || typeof delta !== "object" || !isChannel(delta.channel)) return state;
  const channel = delta.channel;
  const sessionSeq = finiteNumber(delta.session_seq) ?? 0;
  let tokens = tokensOf(delta);
  let finished = delta.finished === true;
  let legacy = state.legacy;

  if (delta.timeline !== "capture-v1" && delta.timeline !== "capture-v2") {
    const prev = state.legacy[channel];
    const cursor: LegacyCursor =
      prev.session === sessionSeq
        ? { ...prev }
        : { session: sessionSeq, segment: 0, event: 0, baseMs: Math.max(0, now - state.callStartMs) };
    const converted: DeltaToken[] = [];
    for (const token of tokens) {
      const body = text(token.text);
      if (isMarker(body)) {
        cursor.segment += 1;
        continue;
      }
      const segmentId = `legacy:${channel}:${sessionSeq}:${cursor.segment}`;
      const out: DeltaToken = {
        ...token,
        segment_id: segmentId,
        recording_ms: cursor.baseMs + (finiteNumber(token.start_ms) ?? 0),
      };
      if (token.is_final === true) {
        out.event_id = `${segmentId}:${cursor.event}`;
        cursor.event += 1;
      }
      converted.push(out);
    }
    if (tokens.length > 0 && converted.length === 0) finished = true;
    tokens = converted;
    legacy = { ...state.legacy, [channel]: cursor };
  }

  const timeline = foldTimeline(state.timeline, channel, sessionSeq, delta, tokens, finished);
  if (timeline === state.timeline && legacy === state.legacy) return state;
  return { ...state, legacy, timeline };
}

function foldTimeline(
  current: TranscriptTimeline | undefined,
  channel: Channel,
  sessionSeq: number,
  delta: TranscriptDelta,
  tokens: DeltaToken[],
  finished: boolean,
): TranscriptTimeline | undefined {
  const streamId = streamIdOf(delta);
  const streamKey = streamId ?? `legacy:${channel}:${sessionSeq}`;
  const messageKey = `${channel}:${streamKey}`;
  const messageSeq = finiteNumber(delta.message_seq);
  if (current?.messages.has(messageKey)) {
    const last = current.messages.get(messageKey) ?? 0;
    if (current.streams[channel] !== streamKey) return current;
    if (messageSeq !== null && messageSeq <= last) return current;
  }

  const base = current ?? emptyTimeline();
  const partials: Record<Channel, readonly TimelineToken[]> = { ...base.partials };
  const messages = new Map(base.messages);
  const streams: Record<Channel, string> = { ...base.streams };
  let nextOrder = base.nextOrder;

  // The finals this fold adds, in order. The lines of the new timeline are then worked out from
  // the previous timeline's, as long as finals were only added (no key came again).
  const added = new Map<string, TimelineToken>();
  let onlyAdded = true;
  const hasFinal = (key: string) => added.has(key) || base.finals.has(key);
  const addFinal = (key: string, token: TimelineToken) => {
    if (hasFinal(key)) onlyAdded = false;
    added.set(key, token);
  };
  const promote = () => {
    for (const token of partials[channel]) {
      addFinal(`draft:${channel}:${token.segment_id}:${token.order}`, { ...token, is_final: false });
    }
    partials[channel] = [];
  };

  if (streams[channel] !== streamKey) promote();
  streams[channel] = streamKey;
  if (streamId !== null || messageSeq !== null) {
    messages.set(messageKey, messageSeq ?? messages.get(messageKey) ?? 0);
  }

  const ends = finished || (delta.error_code !== undefined && delta.error_code !== null);
  if (!(tokens.length === 0 && ends)) {
    const previous = partials[channel];
    const matched = new Set<TimelineToken>();
    const fresh: TimelineToken[] = [];
    for (const token of tokens) {
      const recordingMs = finiteNumber(token.recording_ms);
      const segmentId = text(token.segment_id);
      const body = text(token.text);
      const eventId = typeof token.event_id === "string" && token.event_id !== "" ? token.event_id : null;
      if (recordingMs === null || segmentId === "" || body === "") continue;
      if (eventId !== null && hasFinal(eventId)) continue;
      const startMs = finiteNumber(token.start_ms);
      const same = previous.find((p) => !matched.has(p) && p.segment_id === segmentId && p.start_ms === startMs);
      let order: number;
      if (same) {
        matched.add(same);
        order = same.order;
      } else {
        order = nextOrder++;
      }
      const speakerNumber = finiteNumber(token.speaker_number);
      const entry: TimelineToken = {
        text: body,
        start_ms: startMs,
        recording_ms: recordingMs,
        segment_id: segmentId,
        event_id: eventId,
        is_final: token.is_final === true,
        speaker: typeof token.speaker === "string" ? token.speaker : token.speaker == null ? null : String(token.speaker),
        speaker_number: speakerNumber,
        stream_id: streamKey,
        channel,
        order,
      };
      if (eventId !== null) addFinal(eventId, entry);
      else if (!entry.is_final) fresh.push(entry);
    }
    partials[channel] = fresh;
  }
  if (ends) promote();
  const finals = base.finals.with([...added]);
  const next: TranscriptTimeline = { finals, partials, messages, streams, nextOrder };
  if (onlyAdded && current) noteAddedFinals(current, next, channel, [...added.values()]);
  return next;
}

function isDraftToken(token: TimelineToken, inFinals: boolean): boolean {
  return inFinals && !token.is_final;
}

// The display lines follow from the timeline's finals in the order they were added, then its
// partials: per channel, runs of tokens with one segment, speaker and draft state are cut into
// words, the words of both channels are sorted by time, and neighbouring words of one speaker
// merge into lines. A meeting keeps its whole live stream in the timeline, so working all of that
// out again on every delta would cost more with every minute of the meeting. The work is kept per
// timeline instead, and a timeline made by adding finals to one whose work is known redoes only
// what the additions can change:
// - a run that a later final has closed never changes again: its words are kept;
// - the words are kept sorted, and the new ones are put in their places;
// - the merged lines before the first place where the sorted words changed are kept as they are
//   (the same objects, so their display forms are kept too).
interface LineWork {
  /** Per channel: the finals after the closed runs (those of the open run). */
  openFinals: Record<Channel, readonly TimelineToken[]>;
  /** Every closed word of both channels, in display order. */
  closedSorted: readonly TranscriptLine[];
  /** Every word (closed, then the open runs' and the partials'), in display order. */
  sorted: readonly TranscriptLine[];
  merged: readonly TranscriptLine[];
  /** Where in `sorted` each merged line begins. */
  mergedStarts: readonly number[];
}

interface AddedFinals {
  /** The work of an earlier timeline, and the finals added since, per channel. */
  base: LineWork;
  added: Record<Channel, readonly TimelineToken[]>;
}

const EMPTY_WORK: LineWork = {
  openFinals: { M: [], K: [] },
  closedSorted: [],
  sorted: [],
  merged: [],
  mergedStarts: [],
};

const lineWork = new WeakMap<TranscriptTimeline, LineWork>();
const addedFinals = new WeakMap<TranscriptTimeline, AddedFinals>();

/** Notes that `next` is `previous` with `tokens` added to its finals (and new partials). Only work
 * is kept, never the previous timeline itself, so a long run of deltas holds no chain of them. */
function noteAddedFinals(previous: TranscriptTimeline, next: TranscriptTimeline, channel: Channel, tokens: TimelineToken[]) {
  const known = lineWork.get(previous);
  const before = known ? { base: known, added: EMPTY_WORK.openFinals } : addedFinals.get(previous);
  if (!before) return;
  const added = tokens.length === 0 ? before.added : { ...before.added, [channel]: [...before.added[channel], ...tokens] };
  addedFinals.set(next, { base: before.base, added });
}

function displayOrder(a: TranscriptLine, b: TranscriptLine): number {
  return a.atMs - b.atMs || (a.channel === b.channel ? 0 : a.channel === "K" ? -1 : 1) || a.seq - b.seq;
}

/** `base` (in display order) with `extra` (in display order) put in their places. */
function insertSorted(base: readonly TranscriptLine[], extra: readonly TranscriptLine[]): readonly TranscriptLine[] {
  if (extra.length === 0) return base;
  const out: TranscriptLine[] = [];
  let from = 0;
  for (const line of extra) {
    let lo = from;
    let hi = base.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (displayOrder(base[mid], line) <= 0) lo = mid + 1;
      else hi = mid;
    }
    for (let i = from; i < lo; i++) out.push(base[i]);
    out.push(line);
    from = lo;
  }
  for (let i = from; i < base.length; i++) out.push(base[i]);
  return out;
}

/** The words of a channel's tokens from the start of a run: those of the runs a later final has
 * closed, the number of finals those runs used, and the words of the rest. */
function channelWords(channel: Channel, finals: readonly TimelineToken[], partials: readonly TimelineToken[]) {
  const tokens: { token: TimelineToken; draft: boolean }[] = [];
  for (const token of finals) tokens.push({ token, draft: isDraftToken(token, true) });
  for (const token of partials) tokens.push({ token, draft: false });
  const runs: (typeof tokens)[] = [];
  for (const entry of tokens) {
    const run = runs[runs.length - 1];
    const head = run?.[0];
    if (
      head &&
      head.token.segment_id === entry.token.segment_id &&
      head.token.speaker === entry.token.speaker &&
      head.draft === entry.draft
    ) {
      run.push(entry);
    } else {
      runs.push([entry]);
    }
  }
  // Finals come before partials, so the runs holding finals come first; all but the last of them
  // are closed.
  let openRun = 0;
  let closedFinals = 0;
  for (let i = 0, seen = 0; i < runs.length && seen < finals.length; i++) {
    openRun = i;
    closedFinals = seen;
    seen += runs[i].length;
  }
  const wordsOf = (from: number, to: number) =>
    runs.slice(from, to).flatMap((run) => cutIntoWords(run.map((r) => r.token)).map((group) => lineOf(channel, group, run[0].draft)));
  return { closed: wordsOf(0, openRun), closedFinals, open: wordsOf(openRun, runs.length) };
}

function workOf(timeline: TranscriptTimeline): LineWork {
  const known = lineWork.get(timeline);
  if (known) return known;
  const note = addedFinals.get(timeline);
  const base = note?.base ?? EMPTY_WORK;
  const added: Record<Channel, readonly TimelineToken[]> = note
    ? note.added
    : {
        M: [...timeline.finals.values()].filter((t) => t.channel === "M"),
        K: [...timeline.finals.values()].filter((t) => t.channel === "K"),
      };

  const openFinals = { ...base.openFinals };
  const newlyClosed: TranscriptLine[] = [];
  const open: TranscriptLine[] = [];
  for (const channel of CHANNELS) {
    const finals = [...base.openFinals[channel], ...added[channel]];
    const words = channelWords(channel, finals, timeline.partials[channel]);
    newlyClosed.push(...words.closed);
    open.push(...words.open);
    openFinals[channel] = finals.slice(words.closedFinals);
  }
  const closedSorted = insertSorted(base.closedSorted, newlyClosed.sort(displayOrder));
  const sorted = insertSorted(closedSorted, open.sort(displayOrder));

  // The merged lines before the first changed word are kept, but for the one that holds the word
  // just before it, which that word's neighbours may extend.
  let same = 0;
  const previous = base.sorted;
  while (same < sorted.length && same < previous.length && sorted[same] === previous[same]) same++;
  let keep = 0;
  while (keep < base.mergedStarts.length && base.mergedStarts[keep] < same) keep++;
  keep = Math.max(0, keep - 1);
  const merged = base.merged.slice(0, keep);
  const mergedStarts = base.mergedStarts.slice(0, keep);
  const from = keep < base.mergedStarts.length ? base.mergedStarts[keep] : 0;
  let prev: TranscriptLine | null = null;
  for (let i = from; i < sorted.length; i++) {
    const line = sorted[i];
    if (
      prev &&
      prev.channel === line.channel &&
      prev.group === line.group &&
      (prev.speaker ?? null) === (line.speaker ?? null) &&
      prev.draft === line.draft &&
      line.atMs - prev.atMs < MERGE_WINDOW_MS
    ) {
      prev.text += line.text;
      prev.confirmedText += line.confirmedText;
      prev.partial ||= line.partial;
      prev.lastAtMs = Math.max(prev.lastAtMs ?? prev.atMs, line.lastAtMs ?? line.atMs);
      continue;
    }
    prev = { ...line };
    merged.push(prev);
    mergedStarts.push(i);
  }
  const work: LineWork = { openFinals, closedSorted, sorted, merged, mergedStarts };
  lineWork.set(timeline, work);
  addedFinals.delete(timeline);
  return work;
}

/** The display lines of the live timeline, computed once per timeline object. */
export function timelineLines(state: TranscriptState): TranscriptLine[] {
  const timeline = state.timeline;
  if (!timeline) return [];
  return workOf(timeline).merged as TranscriptLine[];
}

const isBlank = (s: string) => s.trim() === "";

/** Cuts a run into words so that two channels speaking at once interleave by time. */
function cutIntoWords(run: TimelineToken[]): TimelineToken[][] {
  if (run.every((t) => isBlank(t.text))) return [run];
  const words: TimelineToken[][] = [];
  let word: TimelineToken[] = [];
  let waiting: TimelineToken[] = [];
  for (const token of run) {
    if (isBlank(token.text)) {
      waiting.push(token);
      continue;
    }
    const last = word[word.length - 1];
    const startsWord = word.length === 0 || waiting.length > 0 || /^\s/.test(token.text) || (last && /\s$/.test(last.text));
    if (startsWord) {
      if (word.length > 0) words.push(word);
      word = [...waiting, token];
    } else {
      word.push(token);
    }
    waiting = [];
  }
  word.push(...waiting);
  if (word.length > 0) words.push(word);
  return words;
}

function lineOf(channel: Channel, group: TimelineToken[], draft: boolean): TranscriptLine {
  const first = group[0];
  const firstWord = group.find((t) => !isBlank(t.text)) ?? first;
  const atMs = firstWord.recording_ms;
  return {
    id: `${channel}:${first.segment_id}:${first.order}`,
    group: first.segment_id,
    channel,
    ...(channel === "K" ? { speaker: first.speaker, speaker_number: first.speaker_number } : {}),
    text: group.map((t) => t.text).join(""),
    confirmedText: group.filter((t) => t.is_final).map((t) => t.text).join(""),
    partial: group.some((t) => !t.is_final),
    draft,
    seq: first.order,
    atMs,
    recordingMs: atMs,
    lastAtMs: Math.max(...group.map((t) => t.recording_ms)),
  };
}

/** The largest order among the channel's confirmed and provisional tokens (drafts excluded); 0 without any. */
export function latestChannelOrder(state: TranscriptState, channel: Channel): number {
  const timeline = state.timeline;
  if (!timeline) return 0;
  let latest = 0;
  for (const token of timeline.finals.values()) {
    if (token.channel === channel && token.is_final) latest = Math.max(latest, token.order);
  }
  for (const token of timeline.partials[channel]) latest = Math.max(latest, token.order);
  return latest;
}

const SPEAKER_NUMBER = /^(?:macos-v1:[0-9a-f]{32}:)?([1-9][0-9]{0,2})$/;

/** "Я" for the microphone; for the other side "Собеседник {number}" when a speaker is known. */
export function speakerLabel(
  line: { channel?: string; who?: string; speaker?: unknown; speaker_number?: unknown },
  t: Translate = plain,
): string {
  const channel = line.channel ?? line.who;
  if (channel === "M") return t("Я");
  const match = typeof line.speaker === "string" ? SPEAKER_NUMBER.exec(line.speaker) : null;
  if (!match) return t("Собеседник");
  const given = line.speaker_number;
  const number = typeof given === "number" && Number.isSafeInteger(given) && given > 0 ? given : Number(match[1]);
  return t("Собеседник {number}", { number });
}

/** The transcript text of a coach question: durable lines, then the live ones, by time. */
export function coachTranscriptText(state: TranscriptState, priorLines: readonly TranscriptLine[]): string {
  const lines = [...priorLines, ...timelineLines(state)];
  const at = (l: TranscriptLine) => l.lastAtMs ?? l.atMs;
  lines.sort((a, b) => at(a) - at(b));
  const out: string[] = [];
  for (const line of lines) {
    if (line.draft) continue;
    let body = line.text;
    if (line.partial) {
      const rest = line.text.startsWith(line.confirmedText) ? line.text.slice(line.confirmedText.length) : line.text;
      body = line.confirmedText + DRAFT_MARK + rest;
    }
    if (body === "") continue;
    out.push(`${speakerLabel(line)}: ${body}`);
  }
  return out.join("\n");
}

/**
 * Drops from the live timeline what the durable history now covers: confirmed tokens the history
 * replaced, and drafts of completed streams or of segments the history holds provisionally.
 */
export function reconcileDurableLines(
  state: TranscriptState,
  lines: readonly DurableLine[],
  streamsComplete: boolean,
): { state: TranscriptState; lines: DurableLine[] } {
  const timeline = state.timeline;
  if (!timeline) return { state, lines: [...lines] };
  const channelOf = (l: DurableLine): Channel => (l.channel === "M" ? "M" : "K");
  const kept = lines.filter((l) => !l.stream_id || l.stream_id !== timeline.streams[channelOf(l)]);
  const complete = new Set<string>();
  const covered = new Set<string>();
  const provisional = new Set<string>();
  for (const line of kept) {
    const ch = channelOf(line);
    if (streamsComplete && line.stream_complete === true && line.stream_id) complete.add(`${ch}\u0000${line.stream_id}`);
    for (const id of line.source_event_ids ?? []) covered.add(id);
    if (line.is_final !== true) provisional.add(`${ch}\u0000${line.stream_id ?? ""}\u0000${line.segment_id ?? ""}`);
  }
  const staying: [string, TimelineToken][] = [];
  for (const [key, token] of timeline.finals) {
    const draft = !token.is_final;
    const drop =
      covered.has(key) ||
      (draft &&
        (complete.has(`${token.channel}\u0000${token.stream_id}`) ||
          provisional.has(`${token.channel}\u0000${token.stream_id}\u0000${token.segment_id}`)));
    if (!drop) staying.push([key, token]);
  }
  if (staying.length === timeline.finals.size) return { state, lines: kept };
  return { state: { ...state, timeline: { ...timeline, finals: Finals.of(staying) } }, lines: kept };
}

/** The durable lines in the line form used for the coach text and the transcript list. */
export function priorLinesOf(lines: readonly DurableLine[]): TranscriptLine[] {
  const kept = lines.filter((l) => typeof l.text === "string" && l.text.trim() !== "");
  const firstTs = finiteNumber(kept[0]?.ts_ms);
  return kept.map((line, index) => {
    const ts = finiteNumber(line.ts_ms) ?? 0;
    const recording = finiteNumber(line.recording_ms);
    const atMs = Math.max(0, recording ?? (firstTs !== null && firstTs > 1e11 ? ts - firstTs : ts));
    const final = line.is_final === true;
    const channel: Channel = line.channel === "M" ? "M" : "K";
    return {
      id: `prior-${line.id}`,
      group: line.segment_id ?? "",
      channel,
      speaker: line.speaker ?? null,
      speaker_number: line.speaker_number ?? null,
      text: line.text ?? "",
      confirmedText: final ? line.text ?? "" : "",
      partial: !final,
      draft: !final,
      seq: index,
      atMs,
      recordingMs: atMs,
    };
  });
}

/** Clock text of a recording position: mm:ss, with the hours in front from one hour on. */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const two = (n: number) => String(n).padStart(2, "0");
  const ms2 = `${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
  return h > 0 ? `${h}:${ms2}` : ms2;
}

// Durable lines stay the same objects between history syncs, while live deltas arrive several
// times a second: their display forms are made once.
const displayCache = new WeakMap<TranscriptLine, DisplayLine>();

function displayOf(line: TranscriptLine): DisplayLine {
  const cached = displayCache.get(line);
  if (cached) return cached;
  const shown = displayFormOf(line);
  displayCache.set(line, shown);
  return shown;
}

function displayFormOf(line: TranscriptLine): DisplayLine {
  return {
    id: line.id,
    who: line.channel,
    speaker: line.speaker,
    speaker_number: line.speaker_number,
    atMs: line.atMs,
    t: clockText(line.atMs),
    text: line.text,
    partial: line.partial,
    draft: line.draft,
    confirmedText: line.confirmedText,
  };
}

/** What the overlay's transcript list shows: live lines, merged by time with the durable ones. */
export function displayLines(state: TranscriptState, priorLines: readonly TranscriptLine[]): DisplayLine[] {
  const live = timelineLines(state).map(displayOf);
  if (priorLines.length === 0) return live;
  return [...priorLines.map(displayOf), ...live].sort((a, b) => a.atMs - b.atMs);
}
