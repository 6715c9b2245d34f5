import { describe, expect, it, vi } from "vitest";
import { deferred, flush } from "@/test/fake-bridge";
import {
  MAX_KB_FILE_BYTES,
  batchResultText,
  failureText,
  firstOversized,
  formatKbSize,
  oversizedText,
  progressText,
  uploadBatch,
  usageBarWidth,
  usagePercent,
  usageTone,
} from "./kb";

const t = (s: string) => s;
const MB = 1024 * 1024;
const FALLBACK = "Не удалось выполнить действие. Повторите попытку.";

describe("knowledge-base sizes", () => {
  it.each([
    ["ru", 0, "0 кБ"],
    ["ru", -10, "0 кБ"],
    ["ru", Number.NaN, "0 кБ"],
    ["ru", 1, "< 1 кБ"],
    ["ru", 1023, "< 1 кБ"],
    ["ru", 1024, "1 кБ"],
    ["ru", 1536, "2 кБ"],
    // Just under a megabyte still counts in kilobytes (digit grouping of 1024 varies between engines).
    ["ru", MB - 1, /^1\s?024 кБ$/],
    ["ru", MB, "1,0 МБ"],
    ["ru", 1.25 * MB, "1,3 МБ"],
    ["ru", 20 * MB, "20,0 МБ"],
    ["en", 1, "< 1 kB"],
    ["en", 20 * MB, "20.0 MB"],
  ])("%s %d bytes -> %s", (locale, bytes, text) => {
    const shown = formatKbSize(bytes, locale);
    if (typeof text === "string") expect(shown).toBe(text);
    else expect(shown).toMatch(text);
  });
});

describe("usage bar", () => {
  it.each([
    // used, quota, percent, width, tone
    [0, 0, 0, 0, "accent"],
    [10, 0, 0, 0, "accent"],
    [10, -5, 0, 0, "accent"],
    [1, 1_000_000, 0.0001, 2, "accent"],
    [500, 1000, 50, 50, "accent"],
    [799, 1000, 79.9, 79.9, "accent"],
    [800, 1000, 80, 80, "warning"],
    [949, 1000, 94.9, 94.9, "warning"],
    [950, 1000, 95, 95, "danger"],
    [5000, 1000, 100, 100, "danger"],
  ])("%d of %d", (used, quota, percent, width, tone) => {
    const p = usagePercent(used, quota);
    expect(p).toBeCloseTo(percent, 6);
    expect(usageBarWidth(p)).toBeCloseTo(width, 6);
    expect(usageTone(p)).toBe(tone);
  });
});

describe("upload texts", () => {
  it("the oversized text names the file and the limit; only files above the limit count", () => {
    expect(oversizedText("отчёт.pdf", "ru", t)).toBe("Файл «отчёт.pdf» больше 20,0 МБ. Уменьшите или разделите файл.");
    const files = [{ name: "a", size: MAX_KB_FILE_BYTES }, { name: "b", size: MAX_KB_FILE_BYTES + 1 }];
    expect(firstOversized(files)?.name).toBe("b");
    expect(firstOversized(files.slice(0, 1))).toBeUndefined();
  });

  it.each([
    [1, 1, "a.txt", "Загружаю «a.txt»…"],
    [2, 5, "b.md", "Загружаю 2 из 5: b.md"],
    [1000, 1200, "c.md", "Загружаю 1\u00a0000 из 1\u00a0200: c.md"],
  ])("progress %d of %d", (index, count, name, text) => {
    expect(progressText(index, count, name, "ru", t)).toBe(text);
  });

  it.each([
    ["a plain command text gives the fallback, led by the name", "a.pdf", "Не получилось обработать файл. Попробуйте другой.", `a.pdf: ${FALLBACK}`],
    ["a text that already names the file is not led by it again", "Повторите", "HTTP 500: oops", FALLBACK],
    ["a known service code keeps its own text", "x.md", 'HTTP 409: {"code":"auth_required"}', "x.md: Войдите в аккаунт и повторите попытку."],
  ])("failure line: %s", (_case, name, error, text) => {
    expect(failureText(name, error, t)).toBe(text);
  });

  it.each([
    ["all succeeded", 5, [], null],
    ["one file that failed", 1, ["a: e"], "a: e"],
    ["two of three failed", 3, ["a: e", "b: e"], "Загружено 1 из 3. Не получилось: a: e; b: e"],
    ["four of five failed", 5, ["a: e", "b: e", "c: e", "d: e"], "Загружено 1 из 5. Не получилось: a: e; b: e; c: e и ещё 1 файлов"],
    ["grouped digits", 1234, Array.from({ length: 1003 }, (_, i) => `f${i}`), "Загружено 231 из 1\u00a0234. Не получилось: f0; f1; f2 и ещё 1\u00a0000 файлов"],
  ])("batch result: %s", (_case, total, failures, text) => {
    expect(batchResultText(total, failures as string[], "ru", t)).toBe(text);
  });
});

describe("batch upload", () => {
  it("sends one file at a time in order and goes on after a failure", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const files = [{ name: "a", size: 1 }, { name: "b", size: 1 }, { name: "c", size: 1 }];
    const answers = files.map(() => deferred());
    const started: string[] = [];
    const progress: string[] = [];
    const done = uploadBatch(
      files,
      (f) => {
        started.push(f.name);
        return answers[files.indexOf(f)]!.promise;
      },
      (i, f) => progress.push(`${i}:${f.name}`),
      t,
    );
    await flush();
    expect(started).toEqual(["a"]);
    answers[0]!.reject("kb down");
    await flush();
    expect(started).toEqual(["a", "b"]);
    answers[1]!.resolve({});
    await flush();
    answers[2]!.reject("kb down");
    expect(await done).toEqual([`a: ${FALLBACK}`, `c: ${FALLBACK}`]);
    expect(progress).toEqual(["1:a", "2:b", "3:c"]);
  });
});
