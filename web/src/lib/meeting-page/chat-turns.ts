// Reading every chat turn of a meeting. The paged form is checked strictly, since a page that
// changed under us or skipped turns would show a chat that never happened: one snapshot for all
// pages, cursors that advance, complete turns in rising (ts_ms, id) order without repeats. A
// service without the paged form answers 404 and is read through the older offset list.

export interface ChatSource {
  id?: unknown;
  ts_ms?: number;
  channel?: string;
  speaker?: string | null;
  speaker_number?: number | null;
  text?: string;
}

export interface ChatAttachment {
  id: string;
  file_name: string;
  media_type: string;
  size_bytes: number;
}

export interface ChatTurn {
  id: number;
  meeting_id: string;
  ts_ms: number;
  button?: string;
  question?: string | null;
  response: string;
  sources?: ChatSource[];
  attachments?: ChatAttachment[];
  [field: string]: unknown;
}

export type ApiGet = (path: string) => Promise<unknown>;

export const CHAT_PAGE_LIMIT = 500;
export const LEGACY_CHAT_PAGE = 1000;
const SNAPSHOT = /^[0-9a-f]{64}$/i;

const fail = (message: string): never => {
  throw new Error(message);
};

function isCompleteTurn(value: unknown, meetingId: string): value is ChatTurn {
  if (!value || typeof value !== "object") return false;
  const turn = value as Record<string, unknown>;
  return (
    typeof turn.id === "number" && Number.isSafeInteger(turn.id) && turn.id > 0 &&
    turn.meeting_id === meetingId &&
    typeof turn.ts_ms === "number" && Number.isFinite(turn.ts_ms) &&
    typeof turn.response === "string"
  );
}

function isNotFound(error: unknown): boolean {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return /^HTTP 404(?::|$)/.test(text);
}

export async function readChatTurns(get: ApiGet, meetingId: string): Promise<ChatTurn[]> {
  const base = `/api/meetings/${meetingId}/turns`;
  let first: unknown;
  try {
    first = await get(`${base}/page?limit=${CHAT_PAGE_LIMIT}`);
  } catch (error) {
    if (isNotFound(error)) return readLegacyChatTurns(get, meetingId);
    throw error;
  }
  const turns: ChatTurn[] = [];
  const seenIds = new Set<number>();
  const seenCursors = new Set<string>();
  let snapshot: string | null = null;
  let page: unknown = first;
  for (;;) {
    if (!page || typeof page !== "object") fail("incomplete chat page");
    const record = page as Record<string, unknown>;
    if (typeof record.snapshot !== "string" || !SNAPSHOT.test(record.snapshot)) fail("chat snapshot changed");
    if (snapshot === null) snapshot = record.snapshot as string;
    else if (record.snapshot !== snapshot) fail("chat snapshot changed");
    const cursor = record.next_cursor;
    if (!(cursor === null || cursor === undefined || (typeof cursor === "string" && cursor !== ""))) fail("incomplete chat page");
    if (!Array.isArray(record.turns)) fail("incomplete chat page");
    const pageTurns = record.turns as unknown[];
    if (typeof cursor === "string" && pageTurns.length === 0) fail("incomplete chat page");
    for (const value of pageTurns) {
      if (!isCompleteTurn(value, meetingId)) fail("incomplete chat turn");
      const turn = value as ChatTurn;
      if (seenIds.has(turn.id)) fail("duplicate chat turn");
      const last = turns[turns.length - 1];
      if (last && (turn.ts_ms < last.ts_ms || (turn.ts_ms === last.ts_ms && turn.id <= last.id))) fail("chat page out of order");
      seenIds.add(turn.id);
      turns.push(turn);
    }
    if (typeof cursor !== "string") return turns;
    if (seenCursors.has(cursor)) fail("chat cursor did not advance");
    seenCursors.add(cursor);
    page = await get(`${base}/page?limit=${CHAT_PAGE_LIMIT}&after=${encodeURIComponent(cursor)}`);
  }
}

async function readLegacyChatTurns(get: ApiGet, meetingId: string): Promise<ChatTurn[]> {
  const turns: ChatTurn[] = [];
  const seenIds = new Set<unknown>();
  for (let offset = 0; ; offset += LEGACY_CHAT_PAGE) {
    const page = await get(`/api/meetings/${meetingId}/turns?limit=${LEGACY_CHAT_PAGE}&offset=${offset}`);
    if (!Array.isArray(page) || page.length > LEGACY_CHAT_PAGE) fail("incomplete legacy chat");
    for (const turn of page as ChatTurn[]) {
      // The older list carries no snapshot to check, but every turn must still be one the chat
      // can show: an entry without an id or an answer text would break the chat tab.
      const id = turn && typeof turn === "object" ? turn.id : undefined;
      if (typeof id !== "number" || !Number.isSafeInteger(id) || id <= 0 || typeof turn.response !== "string") fail("incomplete legacy chat");
      if (seenIds.has(id)) fail("duplicate legacy chat turn");
      seenIds.add(id);
      turns.push(turn);
    }
    if ((page as unknown[]).length < LEGACY_CHAT_PAGE) return turns;
  }
}
