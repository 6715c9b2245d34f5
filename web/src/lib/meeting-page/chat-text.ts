// The chat tab's pieces that do not depend on the screen: badge names, the instant chat times are
// measured from, the sources shown under an answer and the chat as text for the clipboard.
import { stripContextTags } from "../coach/normalize";
import type { ChatSource, ChatTurn } from "./chat-turns";

export const BUTTON_NAMES: Record<string, string> = {
  help: "Помощь",
  say: "Сказать",
  ask: "Спросить",
  recap: "Сводка",
  freeform: "Вопрос",
};

export function buttonName(button: unknown): string {
  return typeof button === "string" && Object.hasOwn(BUTTON_NAMES, button) ? BUTTON_NAMES[button]! : "Ассистент";
}

const DAY_MS = 24 * 60 * 60 * 1000;

/** Transcript instants are epoch ms; anything smaller is not a usable base, so the start is used. */
export function chatBaseMs(transcriptBaseMs: number | null | undefined, startedAt: string | null | undefined): number {
  if (typeof transcriptBaseMs === "number" && transcriptBaseMs > 1e11) return transcriptBaseMs;
  const parsed = typeof startedAt === "string" ? Date.parse(startedAt) : Number.NaN;
  return Number.isFinite(parsed) ? parsed : 0;
}

/** The distance from the base instant, or null when it is negative or over a day. */
export function chatOffsetMs(tsMs: number, baseMs: number): number | null {
  const offset = tsMs - baseMs;
  return offset >= 0 && offset <= DAY_MS ? offset : null;
}

/** Up to three distinct sources (by id, else by text) and the number of the rest. */
export function shownSources(sources: readonly ChatSource[] | undefined): { shown: ChatSource[]; rest: number } {
  const seen = new Set<string>();
  const distinct: ChatSource[] = [];
  for (const source of sources ?? []) {
    const key = source.id !== undefined && source.id !== null ? `id:${String(source.id)}` : `text:${source.text ?? ""}`;
    if (seen.has(key)) continue;
    seen.add(key);
    distinct.push(source);
  }
  return { shown: distinct.slice(0, 3), rest: Math.max(0, distinct.length - 3) };
}

/** The chat as text: the button's name, the question when there is one, then the answer. */
export function chatToText(turns: readonly ChatTurn[], t: (text: string) => string = (text) => text): string {
  return turns
    .map((turn) => {
      const question = typeof turn.question === "string" && turn.question !== "" ? ` (${t("вопрос")}): ${turn.question}` : "";
      return `${t(buttonName(turn.button))}${question}\n${stripContextTags(turn.response)}`;
    })
    .join("\n\n");
}

/** The duration shown after the start: whole minutes, at least one; none for no duration. */
export function durationMinutes(durationSec: number | null | undefined): number | null {
  if (typeof durationSec !== "number" || !Number.isFinite(durationSec) || durationSec <= 0) return null;
  return Math.max(1, Math.round(durationSec / 60));
}
