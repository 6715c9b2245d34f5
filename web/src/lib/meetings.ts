// Meetings client: the front end's access to the service's meetings API. Every request goes
// through the native proxy command `meetings_api_request` {method, path, body}; an HTTP failure
// arrives as the text "HTTP <status>: <body>". Paths are built here only from ids that are UUID
// text and from encoded query values. The meeting page adds its own operations beside these.
import { invoke } from "./ipc";
import { optionalNumber, optionalText, readRecord, requiredText, type RecordShape } from "./records";

export const PAGE_SIZE = 50;

export type HttpMethod = "GET" | "POST" | "PATCH" | "PUT" | "DELETE";

/** One item of the meetings list as the service sends it (only what the pages read is typed). */
export interface MeetingRecord {
  id: string;
  title?: string | null;
  description?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
  duration_sec?: number | null;
  status?: string | null;
  summary_status?: string | null;
  [field: string]: unknown;
}

export interface MeetingRow {
  id: string;
  title: string;
  description: string;
  startedAt: string | null;
  durationSec: number | null;
  summaryStatus?: string;
  titlePending: boolean;
}

/** UUID text of versions 1 to 5, any case. */
const UUID_V1_TO_V5 = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isMeetingId(value: unknown): value is string {
  return typeof value === "string" && UUID_V1_TO_V5.test(value);
}

function meetingPath(id: string, rest = ""): string {
  if (!isMeetingId(id)) throw new Error("Некорректный meeting_id");
  return `/api/meetings/${id}${rest}`;
}

export function callMeetingsApi<T = unknown>(method: HttpMethod, path: string, body: unknown = null): Promise<T> {
  return invoke<T>("meetings_api_request", { method, path, body: body === undefined ? null : body });
}

export function createMeeting(outputLocale: string): Promise<MeetingRecord> {
  return callMeetingsApi<MeetingRecord>("POST", "/api/meetings", { output_locale: outputLocale });
}

/** The list's object items; an answer that is not a list (or an object with `items`) counts as empty. */
function listItems(answer: unknown): MeetingRecord[] {
  const items = Array.isArray(answer)
    ? answer
    : answer && typeof answer === "object" && Array.isArray((answer as { items?: unknown }).items)
      ? (answer as { items: unknown[] }).items
      : [];
  return items.filter((item): item is MeetingRecord => !!item && typeof item === "object" && !Array.isArray(item));
}

export async function listMeetings(limit = PAGE_SIZE, offset = 0, includeUnfinished = false): Promise<MeetingRecord[]> {
  const limitText = Math.max(0, Math.floor(limit));
  const offsetText = Math.max(0, Math.floor(offset));
  const path = `/api/meetings?limit=${limitText}&offset=${offsetText}${includeUnfinished ? "&include_unfinished=true" : ""}`;
  return listItems(await callMeetingsApi("GET", path));
}

// The typed fields of a meeting; every other field is passed on as the service sent it.
interface TypedMeetingFields {
  id: string | null;
  title: string | null;
  description: string | null;
  started_at: string | null;
  ended_at: string | null;
  duration_sec: number | null;
  status: string | null;
  summary_status: string | null;
}

const meetingShape: RecordShape<TypedMeetingFields> = {
  id: requiredText,
  title: optionalText,
  description: optionalText,
  started_at: optionalText,
  ended_at: optionalText,
  duration_sec: optionalNumber,
  status: optionalText,
  summary_status: optionalText,
};

/** A meeting whose typed fields have their types (null where the service sent another type), or null without an id. */
export function coerceMeeting(value: unknown): MeetingRecord | null {
  const typed = readRecord(value, meetingShape);
  if (typed === null || typed.id === null) return null;
  return { ...(value as Record<string, unknown>), ...typed, id: typed.id };
}

export async function getMeeting(id: string): Promise<MeetingRecord> {
  const record = coerceMeeting(await callMeetingsApi<unknown>("GET", meetingPath(id)));
  if (record === null) throw new Error("the service answered something that is not a meeting");
  return record;
}

export function resumeMeeting<T = unknown>(id: string): Promise<T> {
  return callMeetingsApi<T>("POST", meetingPath(id, "/resume"));
}

export async function searchMeetings(text: string): Promise<MeetingRecord[]> {
  return listItems(await callMeetingsApi("GET", `/api/meetings/search?q=${encodeURIComponent(text)}`));
}

/** PATCH …/finish with {duration_sec}; without seconds the request has no body. */
export function finishMeeting<T = unknown>(id: string, seconds?: number | null): Promise<T> {
  const body = seconds === undefined || seconds === null ? null : { duration_sec: seconds };
  return callMeetingsApi<T>("PATCH", meetingPath(id, "/finish"), body);
}

export async function deleteMeeting(id: string): Promise<void> {
  await callMeetingsApi("DELETE", meetingPath(id));
}

export function patchMeeting<T = unknown>(id: string, partial: Record<string, unknown>): Promise<T> {
  return callMeetingsApi<T>("PATCH", meetingPath(id), partial);
}

function errorText(error: unknown): string | undefined {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return undefined;
}

/**
 * The id of the still-active meeting when a creation failed with
 * "HTTP 409:" {"detail":{"code":"meeting_already_active","meeting_id":<uuid>}}; otherwise none.
 */
export function activeMeetingConflict(error: unknown): string | undefined {
  const text = errorText(error);
  if (text === undefined) return undefined;
  const match = /^HTTP 409:\s*(\{[\s\S]*\})\s*$/.exec(text);
  if (!match) return undefined;
  let body: unknown;
  try {
    body = JSON.parse(match[1]!);
  } catch {
    return undefined;
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) return undefined;
  const detail = (body as { detail?: unknown }).detail;
  if (!detail || typeof detail !== "object") return undefined;
  const { code, meeting_id: id } = detail as { code?: unknown; meeting_id?: unknown };
  return code === "meeting_already_active" && isMeetingId(id) ? id : undefined;
}

export function toMeetingRow(item: MeetingRecord): MeetingRow {
  const title = typeof item.title === "string" ? item.title.trim() : "";
  const summaryStatus = typeof item.summary_status === "string" ? item.summary_status : undefined;
  const row: MeetingRow = {
    id: item.id,
    title,
    description: typeof item.description === "string" ? item.description : "",
    startedAt: typeof item.started_at === "string" ? item.started_at : null,
    durationSec: typeof item.duration_sec === "number" && Number.isFinite(item.duration_sec) ? item.duration_sec : null,
    titlePending: title === "" && summaryStatus === "generating",
  };
  if (summaryStatus !== undefined) row.summaryStatus = summaryStatus;
  return row;
}
