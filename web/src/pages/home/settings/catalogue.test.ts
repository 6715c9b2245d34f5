// Every text the settings sections translate must be a catalogue key, or it shows in Russian in
// every other language.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import ru from "@/locales/ru.json";
import { keyedTextKeys } from "@/lib/i18n/keyed-texts";
import { SHORTCUT_ERROR_TEXTS, SHORTCUT_ROWS, updateToast } from "./logic";

const known = (text: string) => text in (ru as Record<string, string>) || (keyedTextKeys as readonly string[]).includes(text);

describe("settings texts", () => {
  it("every literal handed to the translator is a catalogue key", () => {
    const texts: string[] = [];
    for (const file of readdirSync(__dirname)) {
      if (!/\.tsx?$/.test(file) || file.includes(".test.")) continue;
      const source = readFileSync(join(__dirname, file), "utf8");
      for (const m of source.matchAll(/\bt\(\s*"((?:[^"\\]|\\.)*)"/g)) texts.push(JSON.parse(`"${m[1]}"`) as string);
    }
    expect(texts.length).toBeGreaterThan(50);
    expect(texts.filter((text) => !known(text))).toEqual([]);
  });

  it("every table text is a catalogue key", () => {
    const stages = ["up_to_date", "available", "downloading", "installing", "installed", "error"];
    const table = [
      ...SHORTCUT_ROWS.map((r) => r.label),
      ...SHORTCUT_ERROR_TEXTS,
      ...stages.map((s) => updateToast(s)!.text),
      "Добавьте Ctrl, Alt или Cmd и обычную клавишу.",
      "Добавьте стрелку к новому сочетанию.",
      "Добавьте Page Up или Page Down к новому сочетанию.",
      "Укажите email.",
      "Проверьте адрес почты.",
      "Список устройств временно недоступен. Попробуйте позже.",
      "Список устройств не загрузился",
    ];
    expect(table.filter((text) => !known(text))).toEqual([]);
  });
});
