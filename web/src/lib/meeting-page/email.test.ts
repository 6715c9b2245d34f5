import { describe, expect, it } from "vitest";
import {
  commitRecipients,
  failureNeedsNewKey,
  messageHtml,
  messageProblem,
  messageText,
  rewriteSections,
  sectionBlock,
  sendOutcome,
  textToHtml,
  type SectionId,
  type SectionTexts,
} from "./email";

const texts: SectionTexts = { summary: "Итоги\n- раз\n- два", transcript: "Я · 00:01\nпривет", chat: "" };
const set = (...ids: SectionId[]) => new Set(ids);

describe("commitRecipients", () => {
  const nine = Array.from({ length: 9 }, (_, i) => `u${i}@x.ru`);
  it.each<[string[], string, ReturnType<typeof commitRecipients>]>([
    [[], "A@Example.COM; b@ex.org", { ok: true, recipients: ["a@example.com", "b@ex.org"] }],
    [["a@x.ru"], " a@x.ru,c@y.io ", { ok: true, recipients: ["a@x.ru", "c@y.io"] }],
    [[], "user@localhost", { ok: false, error: "Проверьте email получателя" }],
    [[], "good@x.ru bad@@x.ru", { ok: false, error: "Проверьте email получателя" }],
    [nine, "p@x.ru q@x.ru", { ok: false, error: "Можно добавить не больше 10 адресов" }],
    [nine, "p@x.ru u0@x.ru", { ok: true, recipients: [...nine, "p@x.ru"] }],
  ])("%j + %j", (current, typed, outcome) => {
    expect(commitRecipients(current, typed)).toEqual(outcome);
  });
});

describe("textToHtml", () => {
  it.each<[string, boolean, string]>([
    ['<b>"x" & y</b>', false, "<p>&lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt;</p>"],
    ["first\n  second  \n\n\n\nnext", false, "<p>first<br>second</p><p>next</p>"],
    ["first\nsecond", true, "<p><strong>first</strong><br>second</p>"],
    ["Итог:\nтекст", false, "<p><strong>Итог:</strong><br>текст</p>"],
    ["Главное\nещё\n- a\n- b <i>", false, "<p><strong>Главное ещё</strong></p><ul><li>a</li><li>b &lt;i&gt;</li></ul>"],
    ["- a\nnot a list\n- b", false, "<p><strong>- a not a list</strong></p><ul><li>b</li></ul>"],
    ["- only", false, "<ul><li>only</li></ul>"],
    ["   ", false, ""],
  ])("%j", (text, bold, html) => {
    expect(textToHtml(text, bold)).toBe(html);
  });
});

describe("message", () => {
  it("joins the greeting and the chosen non-blank materials in fixed order", () => {
    expect(messageText(" Привет ", set("transcript", "summary", "chat"), texts)).toBe(
      "Привет\n\nСводка\n\nИтоги\n- раз\n- два\n\nТранскрипт\n\nЯ · 00:01\nпривет",
    );
    expect(messageHtml("Привет", set("transcript"), texts)).toBe(
      '<p>Привет</p><section data-meeting-email-section="transcript"><p><strong>Транскрипт</strong></p><p><strong>Я · 00:01</strong><br>привет</p></section>',
    );
  });

  it.each<[string, string, string | null]>([
    ["  ", "<p></p>", "Добавьте текст письма"],
    ["x".repeat(200_000), "<p>x</p>", null],
    ["x".repeat(200_001), "<p>x</p>", "Сократите текст письма до 200 000 знаков"],
    ["x", "y".repeat(200_001), "Сократите текст письма до 200 000 знаков"],
  ])("checks a text of %#", (text, html, problem) => {
    expect(messageProblem(text, html)).toBe(problem);
  });
});

describe("rewriteSections", () => {
  const greeting = "<p>Моё приветствие</p>";
  const editedSummary = '<section data-meeting-email-section="summary"><p>правка</p></section>';

  it("keeps the edited greeting and the edited block when another material is ticked and unticked", () => {
    const withTranscript = rewriteSections(greeting + editedSummary, set("summary"), set("summary", "transcript"), texts);
    expect(withTranscript).toBe(greeting + editedSummary + sectionBlock("transcript", texts.transcript));
    expect(rewriteSections(withTranscript, set("summary", "transcript"), set("summary"), texts)).toBe(greeting + editedSummary);
  });

  it("orders blocks by the fixed order whatever the order in the message", () => {
    const html = greeting + sectionBlock("transcript", texts.transcript) + editedSummary;
    expect(rewriteSections(html, set("summary", "transcript"), set("summary", "transcript"), texts)).toBe(
      greeting + editedSummary + sectionBlock("transcript", texts.transcript),
    );
  });

  it("appends fresh blocks when nothing was chosen before", () => {
    expect(rewriteSections(greeting, set(), set("summary", "chat"), texts)).toBe(greeting + sectionBlock("summary", texts.summary));
  });

  it("leaves the message alone when a chosen block was edited away", () => {
    const html = `${greeting}<p>summary markup deleted</p>`;
    expect(rewriteSections(html, set("summary"), set("transcript"), texts)).toBe(html);
  });
});

describe("sending", () => {
  it.each<[string, boolean]>([
    ["HTTP 502: bad gateway", true],
    ['HTTP 500: {"code":"EMAIL_DELIVERY_FAILED"}', true],
    ["request timed out", false],
    ["HTTP 500: boom", false],
  ])("%j needs a new key: %s", (text, fresh) => {
    expect(failureNeedsNewKey(text)).toBe(fresh);
  });

  it.each<[unknown, ReturnType<typeof sendOutcome>]>([
    [{ status: "sent" }, { kind: "sent" }],
    [null, { kind: "sent" }],
    [{ status: "partial", failed_recipients: [] }, { kind: "partial-unknown", error: "Часть писем не отправлена, но сервер не указал адреса. Повторите отправку позже." }],
    [{ status: "partial", failed_recipients: ["b@x.ru", 5] }, { kind: "partial", recipients: ["b@x.ru"], error: "Не отправлено: b@x.ru. Остальным получателям письмо отправлено." }],
  ])("answer %j", (answer, outcome) => {
    expect(sendOutcome(answer as never)).toEqual(outcome);
  });
});
