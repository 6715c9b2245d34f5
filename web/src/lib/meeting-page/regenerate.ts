// Summary regeneration: the choices of the regenerate dialog become one instruction text and a
// detail level; a failed request becomes the text the dialog shows.

export type VolumeChoice = "shorter" | "longer" | null;
export type OrderChoice = "topics" | "chronological" | null;

export interface RegenerateChoices {
  volume: VolumeChoice;
  order: OrderChoice;
  freeText: string;
}

export type DetailLevel = "standard" | "concise" | "detailed";

const PHRASES = {
  shorter: "сделай короче, только самое важное",
  longer: "разверни подробнее, каждый существенный момент отдельным пунктом",
  topics: "сгруппируй по темам, а не по порядку разговора",
  chronological: "изложи в хронологии разговора",
} as const;

/** Choosing an option of a group replaces the other one; choosing the chosen one clears it. */
export function toggleChoice<T extends string>(current: T | null, chosen: T): T | null {
  return current === chosen ? null : chosen;
}

export function buildInstruction(choices: RegenerateChoices): string {
  const parts = [choices.freeText.trim()];
  if (choices.volume === "shorter") parts.push(PHRASES.shorter);
  if (choices.volume === "longer") parts.push(PHRASES.longer);
  if (choices.order === "topics") parts.push(PHRASES.topics);
  if (choices.order === "chronological") parts.push(PHRASES.chronological);
  return parts.filter((part) => part !== "").join(". ");
}

export function detailLevel(choices: RegenerateChoices): DetailLevel {
  if (choices.volume === "longer") return "detailed";
  if (choices.volume === "shorter") return "concise";
  return "standard";
}

/** The error as text: the message of an Error, a text as it is, else nothing. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "";
}

/** The HTTP status of a proxy failure ("HTTP <status>: <body>"), or null. */
export function httpStatusOf(error: unknown): number | null {
  const match = /^HTTP (\d{3})(?::|$)/.exec(failureText(error));
  return match ? Number(match[1]) : null;
}

export function regenerateErrorText(error: unknown): string {
  if (httpStatusOf(error) === 429) return "Лимит обновлений сводки: 3 в день";
  if (/timeout|timed out|network/i.test(failureText(error))) return "Сервер не успел ответить. Попробуйте ещё раз";
  return "Не удалось обновить сводку. Попробуйте ещё раз.";
}

/** The profile a regeneration is written for: the active one, else the first, else none. */
export function regenerationProfileId(profiles: ReadonlyArray<{ id: string; is_active?: boolean }>): string | null {
  const active = profiles.find((profile) => profile.is_active === true);
  return (active ?? profiles[0])?.id ?? null;
}
