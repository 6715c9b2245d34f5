// Every text that the home pages hand to the translator as a literal, and every entry of the
// tables whose texts they translate, must be in the catalogues: a missing one shows its Russian
// source in every other language.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import ru from "@/locales/ru.json";
import { keyedTextKeys } from "@/lib/i18n/keyed-texts";
import { TIME_ZONES } from "./account";
import { DEMO_SUGGESTION, DEMO_TRANSCRIPT } from "./LoginDemo";
import { errorCodeText, MAIL_FAILED, productName, statusTexts } from "./deletion";
import { ACTION_FAILED, RETURN_UNAVAILABLE } from "./minimize";
import * as dialogTexts from "./profiles/ProfilesDialog";
import { DEFAULT_SECTIONS, PROFILE_TEMPLATES } from "./profiles/templates";
import { BUTTON_NAMES } from "@/lib/meeting-page/chat-text";
import { chooseAttachments, MAX_FILE_BYTES } from "@/lib/meeting-page/asks";

const catalogue = ru as Record<string, string>;
const known = (text: string) => text in catalogue || (keyedTextKeys as readonly string[]).includes(text);

function literalTexts(): string[] {
  const out: string[] = [];
  const files = [
    ...readdirSync(__dirname).map((f) => join(__dirname, f)),
    ...readdirSync(join(__dirname, "profiles")).map((f) => join(__dirname, "profiles", f)),
    ...readdirSync(join(__dirname, "meeting")).map((f) => join(__dirname, "meeting", f)),
  ];
  for (const file of files) {
    if (!/\.tsx?$/.test(file) || file.includes(".test.")) continue;
    const source = readFileSync(file, "utf8");
    for (const m of source.matchAll(/\bt\(\s*"((?:[^"\\]|\\.)*)"/g)) out.push(JSON.parse(`"${m[1]}"`) as string);
  }
  return out;
}

describe("home page texts", () => {
  it("every literal passed to the translator is a catalogue key", () => {
    const texts = literalTexts();
    expect(texts.length).toBeGreaterThan(0);
    expect(texts.filter((text) => !known(text))).toEqual([]);
  });

  it("every table text the pages translate is a catalogue key", () => {
    const states = ["requested", "billing_stopped", "product_data_deleted", "identity_deleted", "completed"];
    const outcomes = ["running", "completed", "manual_review", "retryable", "other"];
    const table = [
      ...TIME_ZONES.map((z) => z.label),
      ...DEMO_TRANSCRIPT.map((line) => line.text),
      DEMO_SUGGESTION,
      MAIL_FAILED,
      ACTION_FAILED,
      RETURN_UNAVAILABLE,
      ...(Object.values(dialogTexts).filter((v) => typeof v === "string") as string[]),
      ...Object.values(BUTTON_NAMES),
      "Ассистент",
      "вопрос",
      ...[
        [{ name: "a.exe", size: 1 }, { name: "b.pdf", size: MAX_FILE_BYTES + 1 }, ...Array.from({ length: 6 }, (_, i) => ({ name: `${i}.txt`, size: 1 }))],
        [{ name: "c.pdf", size: MAX_FILE_BYTES }, { name: "d.pdf", size: MAX_FILE_BYTES }, { name: "e.pdf", size: MAX_FILE_BYTES }],
      ].flatMap((offered) => chooseAttachments([], offered).notices.map((notice) => notice.replace(/^[^:]*\.[a-z]+: /, ""))),
      ...[...DEFAULT_SECTIONS, ...PROFILE_TEMPLATES.flatMap((tpl) => tpl.sections)].flatMap((s) => [s.title, s.hint]),
      ...PROFILE_TEMPLATES.flatMap((tpl) => [tpl.name, tpl.description, tpl.prompt]),
      productName("assistant"),
      productName("insight"),
      ...["BILLING_TEMPORARILY_UNAVAILABLE", "ORGANIZATION_OWNERSHIP_TRANSFER_REQUIRED", "UPSTREAM_CONTRACT_INVALID",
        "SUBJECT_UNAVAILABLE", "DELETION_STEP_FAILED", "SOMETHING_ELSE"].map((code) => errorCodeText(code)!),
      ...states.flatMap((state) =>
        outcomes.flatMap((outcome) => {
          const texts = statusTexts({ state, outcome });
          return [texts.title, texts.detail];
        }),
      ),
    ];
    expect(table.filter((text) => !known(text))).toEqual([]);
  });
});
