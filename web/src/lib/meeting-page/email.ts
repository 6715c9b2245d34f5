// The e-mail of a meeting's materials: recipients, the message built from the chosen materials
// as plain text and as HTML, and the rewrite of the material blocks when the choice changes.
// Every piece of outside text is escaped before it becomes HTML; nothing here emits markup that
// came from the service or the user.

export type SectionId = "summary" | "transcript" | "chat";
export const SECTION_ORDER: readonly SectionId[] = ["summary", "transcript", "chat"];
export const SECTION_LABELS: Record<SectionId, string> = { summary: "Сводка", transcript: "Транскрипт", chat: "Чат" };

export const MAX_RECIPIENTS = 10;
export const MAX_SUBJECT = 160;
export const MAX_MESSAGE = 200_000;
export const DEFAULT_GREETING = "Здравствуйте!\n\nОтправляю материалы встречи.";

const ADDRESS = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

export function isEmailAddress(text: string): boolean {
  return ADDRESS.test(text);
}

export type RecipientCommit = { ok: true; recipients: string[] } | { ok: false; error: string };

/** Adds the typed addresses (split at commas, semicolons and white space) all or nothing. */
export function commitRecipients(current: readonly string[], typed: string): RecipientCommit {
  const parts = typed.split(/[,;\s]+/).map((part) => part.trim().toLowerCase()).filter((part) => part !== "");
  if (parts.some((part) => !isEmailAddress(part))) return { ok: false, error: "Проверьте email получателя" };
  const union = [...new Set([...current, ...parts])];
  if (union.length > MAX_RECIPIENTS) return { ok: false, error: "Можно добавить не больше 10 адресов" };
  return { ok: true, recipients: union };
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** Text to HTML: blocks at blank lines; a trailing run of "- " lines becomes a list. */
export function textToHtml(text: string, boldFirstLine = false): string {
  const blocks = escapeHtml(text.trim()).split(/(?:\r?\n){2,}/);
  const out: string[] = [];
  for (const block of blocks) {
    const lines = block.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
    if (lines.length === 0) continue;
    let listFrom = lines.length;
    while (listFrom > 0 && lines[listFrom - 1]!.startsWith("- ")) listFrom--;
    if (listFrom < lines.length) {
      if (listFrom > 0) out.push(`<p><strong>${lines.slice(0, listFrom).join(" ")}</strong></p>`);
      out.push(`<ul>${lines.slice(listFrom).map((line) => `<li>${line.slice(2)}</li>`).join("")}</ul>`);
      continue;
    }
    const [first, ...rest] = lines;
    const head = boldFirstLine || first!.endsWith(":") ? `<strong>${first}</strong>` : first!;
    out.push(`<p>${[head, ...rest].join("<br>")}</p>`);
  }
  return out.join("");
}

export type SectionTexts = Record<SectionId, string>;

const openTag = (id: SectionId) => `<section data-meeting-email-section="${id}">`;

export function sectionBlock(id: SectionId, text: string, labels: Record<SectionId, string> = SECTION_LABELS): string {
  return `${openTag(id)}<p><strong>${escapeHtml(labels[id])}</strong></p>${textToHtml(text, id !== "summary")}</section>`;
}

const chosen = (selected: ReadonlySet<SectionId>, texts: SectionTexts) =>
  SECTION_ORDER.filter((id) => selected.has(id) && texts[id].trim() !== "");

export function messageText(greeting: string, selected: ReadonlySet<SectionId>, texts: SectionTexts, labels = SECTION_LABELS): string {
  const parts = [greeting.trim()];
  for (const id of chosen(selected, texts)) parts.push(`${labels[id]}\n\n${texts[id].trim()}`);
  return parts.filter((part) => part !== "").join("\n\n");
}

export function messageHtml(greeting: string, selected: ReadonlySet<SectionId>, texts: SectionTexts, labels = SECTION_LABELS): string {
  return textToHtml(greeting) + chosen(selected, texts).map((id) => sectionBlock(id, texts[id], labels)).join("");
}

/**
 * The message HTML after the chosen materials changed, keeping what the user wrote and edited.
 * When a block of a previously chosen material cannot be found any more, the HTML is left as it is.
 */
export function rewriteSections(
  html: string,
  before: ReadonlySet<SectionId>,
  after: ReadonlySet<SectionId>,
  texts: SectionTexts,
  labels = SECTION_LABELS,
): string {
  const fresh = (id: SectionId) => sectionBlock(id, texts[id], labels);
  if (before.size === 0) return html + chosen(after, texts).map(fresh).join("");
  const existing = new Map<SectionId, { start: number; block: string }>();
  for (const id of SECTION_ORDER) {
    if (!before.has(id)) continue;
    const start = html.indexOf(openTag(id));
    if (start < 0) return html;
    const end = html.indexOf("</section>", start);
    if (end < 0) return html;
    existing.set(id, { start, block: html.slice(start, end + "</section>".length) });
  }
  const head = html.slice(0, Math.min(...[...existing.values()].map((entry) => entry.start)));
  return head + chosen(after, texts).map((id) => existing.get(id)?.block ?? fresh(id)).join("");
}

/** The check before a send; null when the message may go. */
export function messageProblem(text: string, html: string): string | null {
  if (text.trim() === "") return "Добавьте текст письма";
  if (text.length > MAX_MESSAGE || html.length > MAX_MESSAGE) return "Сократите текст письма до 200 000 знаков";
  return null;
}

export function newIdempotencyKey(random: () => number = Math.random): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now()}-${random().toString(36).slice(2)}`;
}

/** Whether a failed send surely did not reach anyone, so a retry is a new e-mail. */
export function failureNeedsNewKey(errorText: string): boolean {
  return /HTTP 502|email_delivery_failed/i.test(errorText);
}

export interface SendAnswer {
  status?: unknown;
  failed_recipients?: unknown;
}

export type SendOutcome =
  | { kind: "sent" }
  | { kind: "partial-unknown"; error: string }
  | { kind: "partial"; recipients: string[]; error: string };

export function sendOutcome(answer: SendAnswer | null | undefined): SendOutcome {
  if (answer?.status !== "partial") return { kind: "sent" };
  const failed = Array.isArray(answer.failed_recipients)
    ? answer.failed_recipients.filter((item): item is string => typeof item === "string" && item !== "")
    : [];
  if (failed.length === 0) {
    return { kind: "partial-unknown", error: "Часть писем не отправлена, но сервер не указал адреса. Повторите отправку позже." };
  }
  return { kind: "partial", recipients: failed, error: `Не отправлено: ${failed.join(", ")}. Остальным получателям письмо отправлено.` };
}
