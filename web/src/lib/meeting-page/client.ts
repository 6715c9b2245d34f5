// The meeting page's operations on the meetings API, each one request through the native proxy
// (or one attachment command); ids are checked before they reach a path.
import { invoke } from "../ipc";
import { callMeetingsApi, isMeetingId } from "../meetings";
import { fileToBase64 } from "../native";
import { runPendingAsk, type AskFile, type AskResult, type AskStatus } from "./asks";
import { readChatTurns as readTurns, type ChatTurn } from "./chat-turns";
import type { DetailLevel } from "./regenerate";
import type { SectionId } from "./email";
import { readFullTranscript as readFull, readTranscriptPage as readPage, type PageRequest, type TranscriptPage } from "./transcript";

function base(id: string): string {
  if (!isMeetingId(id)) throw new Error("Некорректный meeting_id");
  return `/api/meetings/${id}`;
}

const get = (path: string) => callMeetingsApi("GET", path);

export function readChatTurns(id: string): Promise<ChatTurn[]> {
  base(id);
  return readTurns(get, id);
}

export function readTranscriptPage(id: string, request: PageRequest = {}): Promise<TranscriptPage> {
  base(id);
  return readPage(get, id, request);
}

export function readFullTranscript(id: string): Promise<TranscriptPage> {
  base(id);
  return readFull(get, id);
}

export interface RegenerateRequest {
  initial: boolean;
  instruction: string;
  profileId: string | null;
  detailLevel?: DetailLevel;
}

export function regenerateSummary(id: string, request: RegenerateRequest): Promise<{ summary: unknown; remaining_today?: number }> {
  return callMeetingsApi("POST", `${base(id)}/regenerate-summary`, {
    initial: request.initial,
    instruction: request.instruction,
    profile_id: request.profileId,
    detail_level: request.detailLevel ?? "standard",
  });
}

export interface EmailRequest {
  recipients: string[];
  sections: SectionId[];
  subject: string;
  text: string;
  html: string;
  idempotencyKey: string;
}

export function sendMeetingEmail(id: string, request: EmailRequest): Promise<{ status?: unknown; failed_recipients?: unknown }> {
  return callMeetingsApi("POST", `${base(id)}/email`, {
    recipients: request.recipients,
    sections: request.sections,
    subject: request.subject.trim(),
    composed_message: request.text,
    composed_html: request.html,
    idempotency_key: request.idempotencyKey,
  });
}

const readStatus = (id: string) => (requestId: string) =>
  callMeetingsApi<AskStatus>("GET", `${base(id)}/ask/requests/${encodeURIComponent(requestId)}`);

export function askAboutMeeting(id: string, question: string, storage: Storage = window.localStorage, signal?: AbortSignal): Promise<AskResult> {
  const path = `${base(id)}/ask/full-context`;
  return runPendingAsk(id, { question }, {
    storage,
    signal,
    send: (requestId) => callMeetingsApi<AskResult>("POST", path, { question, client_request_id: requestId, context_contract: "full-v1" }),
    readStatus: readStatus(id),
  });
}

export async function askAboutMeetingWithFiles(
  id: string,
  question: string,
  files: File[],
  userMode = "",
  storage: Storage = window.localStorage,
  signal?: AbortSignal,
): Promise<AskResult> {
  base(id);
  const encoded: AskFile[] = [];
  for (const file of files) {
    encoded.push({ name: file.name, dataBase64: await fileToBase64(file), mediaType: file.type || "application/octet-stream" });
  }
  return runPendingAsk(id, { question, userMode, files: encoded }, {
    storage,
    signal,
    send: (requestId) =>
      invoke<AskResult>("meeting_ask_with_attachments", {
        meetingId: id, question, userMode, clientRequestId: requestId, contextContract: "full-v1", files: encoded,
      }),
    readStatus: readStatus(id),
  });
}

export async function openAttachmentContent(meetingId: string, attachment: { id: string; media_type: string }): Promise<string> {
  const base64 = await invoke<string>("meeting_attachment_content", { meetingId, attachmentId: attachment.id });
  return `data:${attachment.media_type};base64,${base64}`;
}

export function readAttachmentText(meetingId: string, attachmentId: string): Promise<{ text: string }> {
  return invoke("meeting_attachment_text", { meetingId, attachmentId });
}
