// Meeting summaries: the service stores a summary as JSON text in one of two shapes, a list of
// titled sections or the classic groups (overview, highlights, discussed, decisions, open
// questions, tasks). Everything here is pure: parsing of untrusted text, the checks the page
// uses to decide what to show, and the plain-text form used for copying.

export interface SummarySection {
  title: string;
  items: string[];
}

export interface SummaryTask {
  text: string;
  done: boolean;
  assignee?: string;
}

export interface SectionedSummary {
  sections: SummarySection[];
}

export interface ClassicSummary {
  overview: string;
  highlights: string[];
  discussed: string[];
  decisions: string[];
  open_questions: string[];
  tasks: SummaryTask[];
}

export type MeetingSummary = SectionedSummary | ClassicSummary;

/** A summary is shown as sections when it has a `sections` list and no `highlights` list. */
export function isSectionedSummary(value: unknown): value is SectionedSummary {
  if (!value || typeof value !== "object") return false;
  const record = value as Record<string, unknown>;
  return Array.isArray(record.sections) && !Array.isArray(record.highlights);
}

const isText = (value: unknown): value is string => typeof value === "string";
const nonBlank = (text: string) => text.trim().length > 0;
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter(isText) : []);

function sectionsOf(raw: unknown[]): SummarySection[] {
  const sections: SummarySection[] = [];
  for (const entry of raw) {
    if (!entry || typeof entry !== "object") continue;
    const record = entry as Record<string, unknown>;
    const title = isText(record.title) ? record.title : "";
    if (title === "") continue;
    sections.push({ title, items: texts(record.items) });
  }
  return sections;
}

function tasksOf(raw: unknown): SummaryTask[] {
  if (!Array.isArray(raw)) return [];
  const tasks: SummaryTask[] = [];
  for (const entry of raw) {
    if (!entry || typeof entry !== "object") continue;
    const record = entry as Record<string, unknown>;
    const task: SummaryTask = { text: isText(record.text) ? record.text : "", done: record.done === true };
    if (isText(record.assignee)) task.assignee = record.assignee;
    tasks.push(task);
  }
  return tasks;
}

/**
 * The classic groups of a record, every field coerced to its type (lists keep only their texts,
 * tasks their readable entries). Also used on summaries that arrive whole from a regeneration,
 * whose fields were never checked.
 */
export function classicOf(record: Record<string, unknown>): ClassicSummary {
  return {
    overview: isText(record.overview) ? record.overview : "",
    highlights: texts(record.highlights),
    discussed: texts(record.discussed),
    decisions: texts(record.decisions),
    open_questions: texts(record.open_questions),
    tasks: tasksOf(record.tasks),
  };
}

function hasContent(summary: MeetingSummary): boolean {
  if (isSectionedSummary(summary)) return summary.sections.some((s) => s.items.some(nonBlank));
  return (
    nonBlank(summary.overview) ||
    [summary.highlights, summary.discussed, summary.decisions, summary.open_questions].some((list) => list.some(nonBlank)) ||
    summary.tasks.some((task) => nonBlank(task.text))
  );
}

/**
 * Whether the summary has anything to show. A regenerated summary arrives unchecked, so its
 * groups and sections are read as loosely as the views read them.
 */
export function summaryHasContent(summary: MeetingSummary): boolean {
  if (isSectionedSummary(summary)) {
    return (summary.sections as unknown[]).some((entry) => {
      if (!entry || typeof entry !== "object") return false;
      const section = entry as Record<string, unknown>;
      return isText(section.title) && texts(section.items).some(nonBlank);
    });
  }
  return hasContent(classicOf(summary as unknown as Record<string, unknown>));
}

/** Parses the stored JSON text; null when it is absent, unreadable or carries nothing to show. */
export function parseMeetingSummary(text: unknown, log: (message: string, error: unknown) => void = console.warn): MeetingSummary | null {
  if (!isText(text) || text === "") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    log("[meeting] parseSummary failed:", error);
    return null;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return null;
  const record = parsed as Record<string, unknown>;
  const summary: MeetingSummary = Array.isArray(record.sections) && !Array.isArray(record.highlights)
    ? { sections: sectionsOf(record.sections) }
    : classicOf(record);
  return hasContent(summary) ? summary : null;
}

/**
 * A summary returned by a regeneration: sectioned ones are kept as they are, a classic one gets an
 * empty overview when its overview is not text. Anything that is not an object is no summary.
 */
export function normalizeRegeneratedSummary(value: unknown): MeetingSummary | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  if (isSectionedSummary(value)) return value;
  const record = value as Record<string, unknown>;
  return { ...(record as unknown as ClassicSummary), overview: isText(record.overview) ? record.overview : "" };
}

export interface SummaryTextLabels {
  highlights: string;
  discussed: string;
  decisions: string;
  tasks: string;
  openQuestions: string;
}

export const SUMMARY_TEXT_LABELS: SummaryTextLabels = {
  highlights: "Главное",
  discussed: "Обсудили",
  decisions: "Решения",
  tasks: "Задачи",
  openQuestions: "Открытые вопросы",
};

/** The group titles of the text form in the interface language. */
export function summaryTextLabels(t: (text: string) => string): SummaryTextLabels {
  return {
    highlights: t(SUMMARY_TEXT_LABELS.highlights),
    discussed: t(SUMMARY_TEXT_LABELS.discussed),
    decisions: t(SUMMARY_TEXT_LABELS.decisions),
    tasks: t(SUMMARY_TEXT_LABELS.tasks),
    openQuestions: t(SUMMARY_TEXT_LABELS.openQuestions),
  };
}

const unbold = (text: string) => text.split("**").join("");

// A regenerated summary is shown as the service sent it, so a group may hold anything: only its
// texts are written out.
const textsOf = (items: unknown): string[] => (Array.isArray(items) ? items.filter(isText) : []);

/** The summary as plain text for the clipboard; bold marks are dropped from the content, not from titles. */
export function summaryToText(summary: MeetingSummary, labels: SummaryTextLabels = SUMMARY_TEXT_LABELS): string {
  const lines: string[] = [];
  if (isSectionedSummary(summary)) {
    for (const section of summary.sections) {
      const items = textsOf(section.items);
      if (items.length === 0) continue;
      lines.push(isText(section.title) ? section.title : "", ...items.map((item) => `- ${unbold(item)}`), "");
    }
    return lines.join("\n").trim();
  }
  const classic = summary as ClassicSummary;
  if (isText(classic.overview) && classic.overview) lines.push(unbold(classic.overview), "");
  const group = (title: string, value: unknown) => {
    const items = textsOf(value);
    if (items.length === 0) return;
    lines.push(title, ...items.map((item) => `- ${unbold(item)}`), "");
  };
  group(labels.highlights, classic.highlights);
  group(labels.discussed, classic.discussed);
  group(labels.decisions, classic.decisions);
  const tasks = (Array.isArray(classic.tasks) ? (classic.tasks as unknown[]) : []).filter(
    (task): task is ClassicSummary["tasks"][number] => task !== null && typeof task === "object",
  );
  if (tasks.length > 0) {
    lines.push(labels.tasks);
    for (const task of tasks) {
      const assignee = isText(task.assignee) && task.assignee ? `: ${task.assignee}` : "";
      lines.push(`${task.done === true ? "[x]" : "[ ]"} ${unbold(isText(task.text) ? task.text : "")}${assignee}`);
    }
    lines.push("");
  }
  group(labels.openQuestions, classic.open_questions);
  return lines.join("\n").trim();
}
