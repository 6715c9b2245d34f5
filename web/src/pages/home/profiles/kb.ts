// The pure half of a profile's knowledge-base section: sizes, the usage bar, the upload texts and
// the batch upload itself (strictly one file after another, every failure kept as its own line).
import { formatUserError } from "@/lib/errors";

export const KB_ACCEPT = ".txt,.md,.docx,.pdf";
/** The largest file the section sends; larger ones stop the whole batch before anything is sent. */
export const MAX_KB_FILE_BYTES = 20 * 1024 * 1024;
export const KB_ACTION_FAILED = "Не удалось выполнить действие. Повторите попытку.";

type Translate = (text: string) => string;

function unitFormat(locale: string, unit: "kilobyte" | "megabyte", digits: number): Intl.NumberFormat {
  return new Intl.NumberFormat(locale, {
    style: "unit",
    unit,
    unitDisplay: "short",
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  });
}

/** A document or quota size in the interface locale: "< 1 kB" below a kilobyte, whole kilobytes, then megabytes with one decimal. */
export function formatKbSize(bytes: number, locale: string): string {
  const kb = unitFormat(locale, "kilobyte", 0);
  if (!Number.isFinite(bytes) || bytes <= 0) return kb.format(0);
  if (bytes < 1024) return `< ${kb.format(1)}`;
  if (bytes < 1024 * 1024) return kb.format(Math.round(bytes / 1024));
  return unitFormat(locale, "megabyte", 1).format(bytes / (1024 * 1024));
}

/** Used share of the quota in percent, at most 100; 0 when there is no positive quota. */
export function usagePercent(used: number, quota: number): number {
  if (!(quota > 0) || !(used > 0)) return 0;
  return Math.min(100, (used / quota) * 100);
}

/** The drawn width: a sliver of 2 % stays visible for any use above nothing. */
export function usageBarWidth(percent: number): number {
  return percent > 0 ? Math.max(2, percent) : 0;
}

export type UsageTone = "danger" | "warning" | "accent";

export function usageTone(percent: number): UsageTone {
  if (percent >= 95) return "danger";
  if (percent >= 80) return "warning";
  return "accent";
}

export function oversizedText(name: string, locale: string, t: Translate): string {
  return `${t("Файл")} «${name}» ${t("больше")} ${formatKbSize(MAX_KB_FILE_BYTES, locale)}. ${t("Уменьшите или разделите файл.")}`;
}

/** The first file over the size limit, if any. */
export function firstOversized<F extends { size: number }>(files: readonly F[]): F | undefined {
  return files.find((f) => f.size > MAX_KB_FILE_BYTES);
}

export function progressText(index: number, count: number, name: string, locale: string, t: Translate): string {
  if (count === 1) return `${t("Загружаю")} «${name}»…`;
  const n = new Intl.NumberFormat(locale);
  return `${t("Загружаю")} ${n.format(index)} ${t("из")} ${n.format(count)}: ${name}`;
}

/** One file's failure line: the user text, led by the file's name unless the text already names it. */
export function failureText(name: string, error: unknown, t: Translate): string {
  const text = formatUserError(error, t(KB_ACTION_FAILED), t);
  return text.includes(name) ? text : `${name}: ${text}`;
}

/** The text after a batch: nothing when every file went up. */
export function batchResultText(total: number, failures: readonly string[], locale: string, t: Translate): string | null {
  if (failures.length === 0) return null;
  if (total === 1) return failures[0]!;
  const n = new Intl.NumberFormat(locale);
  let text = `${t("Загружено")} ${n.format(total - failures.length)} ${t("из")} ${n.format(total)}.`;
  text += ` ${t("Не получилось")}: ${failures.slice(0, 3).join("; ")}`;
  const rest = failures.length - 3;
  if (rest > 0) text += ` ${t("и ещё")} ${n.format(rest)} ${t("файлов")}`;
  return text;
}

export interface UploadFile {
  name: string;
  size: number;
}

/**
 * Sends the files one after another in the given order and returns the failure lines. `send` gets
 * each file after `onProgress` has announced it; a failure never stops the files after it.
 */
export async function uploadBatch<F extends UploadFile>(
  files: readonly F[],
  send: (file: F) => Promise<unknown>,
  onProgress: (index: number, file: F) => void,
  t: Translate,
): Promise<string[]> {
  const failures: string[] = [];
  for (let i = 0; i < files.length; i++) {
    const file = files[i]!;
    onProgress(i + 1, file);
    try {
      await send(file);
    } catch (err) {
      console.warn("[profiles] kb upload failed:", err);
      failures.push(failureText(file.name, err, t));
    }
  }
  return failures;
}
