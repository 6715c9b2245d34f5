// Small text formatters shared by the pages: durations, initials and Russian telephone numbers.

const pad2 = (n: number) => String(n).padStart(2, "0");

/** "05:09" below an hour, "1:05:09" from an hour on; "00:00" for nothing, non-finite or ≤ 0. */
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds <= 0) return "00:00";
  const total = Math.floor(seconds + 0.5);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(secs)}` : `${pad2(minutes)}:${pad2(secs)}`;
}

/** Up to two upper-case first letters of the words; "?" when there is no name at all. */
export function initialsOf(name: string | null | undefined): string {
  if (!name) return "?";
  const firsts = name
    .split(" ")
    .filter((piece) => piece !== "")
    .map((piece) => Array.from(piece)[0] ?? "")
    .join("")
    .toUpperCase();
  return Array.from(firsts).slice(0, 2).join("");
}

/** Formats a number as it is typed: +7 (XXX) XXX-XX-XX, stopping after the group being typed. */
export function formatRussianPhone(input: string): string {
  let digits = (input ?? "").replace(/\D/g, "");
  if (digits === "") return "";
  if (digits.startsWith("8")) digits = `7${digits.slice(1)}`;
  if (!digits.startsWith("7")) digits = `7${digits}`;
  const number = digits.slice(0, 11).slice(1);
  let out = "+7";
  if (number.length > 0) out += ` (${number.slice(0, 3)}`;
  if (number.length > 3) out += `) ${number.slice(3, 6)}`;
  if (number.length > 6) out += `-${number.slice(6, 8)}`;
  if (number.length > 8) out += `-${number.slice(8, 10)}`;
  return out;
}
