// The nine catalogues are shared with the native build: every one must carry the same keys, and
// every translation the same {name} placeholders as its key. Keys grow as pages land; this check
// keeps the catalogues aligned.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { keyedTextKeys, keyedTexts } from "@/lib/i18n/keyed-texts";
import { localeTags } from "@/lib/i18n/locales";

const dir = __dirname;
const catalogues = Object.fromEntries(
  localeTags.map((tag) => [tag, JSON.parse(readFileSync(join(dir, `${tag}.json`), "utf8")) as Record<string, unknown>]),
);
const placeholders = (text: string) => [...text.matchAll(/\{[A-Za-z_][A-Za-z0-9_]*\}/g)].map((m) => m[0]).sort();
const russianKeys = Object.keys(catalogues.ru!).sort();
const NATIVE_TEXTS = ["Вирел Ассистент", "Вирел Ассистент: идёт запись", "Открыть", "Выход", "Вход выполнен",
  "Можно закрыть эту вкладку и вернуться в приложение «Вирел Ассистент»."];

describe("locale catalogues", () => {
  it("are exactly the nine files of the supported locales", () => {
    const files = readdirSync(dir).filter((f) => f.endsWith(".json")).sort();
    expect(files).toEqual(localeTags.map((t) => `${t}.json`).sort());
  });

  it.each(localeTags)("%s has the Russian key set, text values and the key's placeholders", (tag) => {
    const cat = catalogues[tag]!;
    expect(Object.keys(cat).sort()).toEqual(russianKeys);
    for (const [key, value] of Object.entries(cat)) {
      expect(typeof value, key).toBe("string");
      expect((value as string).trim(), key).not.toBe("");
      expect(placeholders(value as string), `${tag}: ${key}`).toEqual(placeholders(key));
      expect(key.length, key).toBeLessThanOrEqual(480);
    }
  });

  it("the Russian catalogue maps every key to itself", () => {
    for (const [key, value] of Object.entries(catalogues.ru!)) expect(value).toBe(key);
  });

  it.each(localeTags.filter((t) => t !== "ru"))("%s translates every Cyrillic key", (tag) => {
    for (const [key, value] of Object.entries(catalogues[tag]!)) {
      if (/[А-Яа-яЁё]/.test(key)) expect(value, `${tag}: ${key}`).not.toBe(key);
      expect(value as string, `${tag}: ${key}`).not.toMatch(/[А-Яа-яЁё]/);
      expect((value as string).split("\n").length, `${tag}: ${key}`).toBe(key.split("\n").length);
    }
  });

  it("carry the texts that the native side shows", () => {
    for (const text of NATIVE_TEXTS) expect(russianKeys).toContain(text);
    expect(catalogues.de!["Открыть"]).toBe("Öffnen");
    expect(catalogues.de!["Выход"]).toBe("Beenden");
  });

  it.each(localeTags)("keyed texts of %s have every identifier with the Russian placeholders", (tag) => {
    const table = keyedTexts[tag];
    expect(Object.keys(table)).toEqual([...keyedTextKeys]);
    for (const key of keyedTextKeys) {
      expect(table[key].trim(), `${tag}: ${key}`).not.toBe("");
      expect(placeholders(table[key]), `${tag}: ${key}`).toEqual(placeholders(keyedTexts.ru[key]));
      expect(key in catalogues[tag]!, `keyed text ${key} must not shadow a catalogue key`).toBe(false);
    }
  });
});
