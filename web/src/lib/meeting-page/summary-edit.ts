// In-place edits of a classic summary: what a finished edit commits, and the summary with one
// field changed. Sectioned summaries are never edited.
import { classicOf, type ClassicSummary } from "./summary";

export type ListGroup = "discussed" | "decisions" | "open_questions";

export type SummaryField =
  | { kind: "overview" }
  | { kind: "highlights" }
  | { kind: "item"; group: ListGroup; index: number }
  | { kind: "task"; index: number };

/**
 * What leaving an editor commits: the trimmed text, or null when nothing is to be saved (an
 * empty text restores the previous one; an unchanged text does nothing).
 */
export function committedText(previous: string, draft: string): string | null {
  const text = draft.trim();
  if (text === "" || text === previous.trim()) return null;
  return text;
}

/** A copy of the summary with one field's text replaced (an index past the end changes nothing). */
export function withFieldText(summary: ClassicSummary, field: SummaryField, text: string): ClassicSummary {
  const next = classicOf(summary as unknown as Record<string, unknown>);
  switch (field.kind) {
    case "overview":
      next.overview = text;
      break;
    case "highlights":
      next.highlights = text === "" ? [] : [text];
      break;
    case "item":
      if (field.index >= 0 && field.index < next[field.group].length) next[field.group][field.index] = text;
      break;
    case "task":
      if (field.index >= 0 && field.index < next.tasks.length) next.tasks[field.index] = { ...next.tasks[field.index]!, text };
      break;
  }
  return next;
}

/** A copy of the summary with one task's check box set. */
export function withTaskDone(summary: ClassicSummary, index: number, done: boolean): ClassicSummary {
  const next = classicOf(summary as unknown as Record<string, unknown>);
  if (index >= 0 && index < next.tasks.length) next.tasks[index] = { ...next.tasks[index]!, done };
  return next;
}
