// Continuing a finished meeting: a meeting may run for at most three hours in all, so the
// overlay is opened with what is left of that budget, and a failed continuation is described
// by the cause the service or the overlay reported.
import { failureText } from "./regenerate";

export const RESUME_CAP_SECONDS = 10_800;

export interface ResumePlan {
  elapsedSec: number;
  capSeconds: number;
}

/** Null when the meeting has used up its time; otherwise what the overlay is opened with. */
export function resumePlan(durationSec: number | null | undefined): ResumePlan | null {
  const elapsed = typeof durationSec === "number" && Number.isFinite(durationSec) ? Math.max(0, durationSec) : 0;
  if (elapsed >= RESUME_CAP_SECONDS) return null;
  return { elapsedSec: elapsed, capSeconds: Math.max(0, RESUME_CAP_SECONDS - elapsed) };
}

/**
 * The notice for a failed continuation. `formatted` is the general error formatter's text for the
 * failure (empty when it has none).
 */
export function resumeFailureText(error: unknown, formatted: string): string {
  const own = failureText(error);
  if (own.includes("ACCOUNT_DELETION_IN_PROGRESS")) return "Сначала завершите удаление аккаунта";
  if (own.includes("meeting_already_active") || own.includes("завершите")) return "Сначала завершите текущую встречу";
  return formatted !== "" ? formatted : "Не удалось продолжить встречу";
}
