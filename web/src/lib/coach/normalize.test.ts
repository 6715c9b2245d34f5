import { describe, expect, it } from "vitest";
import { normalizeAnswerMarkdown, spaceAfterBold, stripContextTags } from "./normalize";

describe("stripContextTags", () => {
  it.each([
    ["angle brackets", "a<transcript_0a1b2c3d>b</transcript_0a1b2c3d>c", "abc"],
    ["escaped brackets", "x&lt;history_deadbeef&gt;y", "xy"],
    ["leading backslash", "x\\<summary_01234567>y", "xy"],
    ["upper-case letters", "x<CONTEXT_ABCDEF01>y", "xy"],
    ["seven digits stay", "x<transcript_0a1b2c3>y", "x<transcript_0a1b2c3>y"],
    ["unknown name stays", "x<notes_0a1b2c3d>y", "x<notes_0a1b2c3d>y"],
    ["full-width brackets", "x＜transcript_0a1b2c3d＞y", "xy"],
    ["zero-width space inside", "x<trans\u200bcript_0a1b2c3d>y", "xy"],
    ["full-width digits in the id", "x<task_０a1b2c3d>y", "xy"],
  ])("%s", (_name, input, expected) => {
    expect(stripContextTags(input)).toBe(expected);
  });

  it("keeps characters around a tag exactly as they were, even ones NFKC would change", () => {
    const input = "ﬁ① <wish_00000000>²\u200b";
    expect(stripContextTags(input)).toBe("ﬁ① ²\u200b");
  });
});

describe("spaceAfterBold", () => {
  it.each([
    ["**Итог**Далее", "**Итог** Далее"],
    ["**Note**word", "**Note** word"],
    ["**Note** word", "**Note** word"],
    ["**Note**.", "**Note**."],
    ["** x**y", "** x**y"],
  ])("%s", (input, expected) => {
    expect(spaceAfterBold(input)).toBe(expected);
  });
});

describe("normalizeAnswerMarkdown", () => {
  it.each([
    ["inline backslash math", "Площадь \\(x^2\\) тут", false, "Площадь $x^2$ тут"],
    ["display backslash math", "См.\\[a+b\\]далее", false, "См.\n$$\na+b\n$$\nдалее"],
    ["unfinished inline math while streaming is held back", "Итак \\(x^", true, "Итак "],
    ["unfinished inline math when done is shown", "Итак \\(x^", false, "Итак \\(x^"],
    ["a price with no other dollar", "It costs $5 per month", false, "It costs \\$5 per month"],
    ["two prices", "From $5 to $10 today", false, "From \\$5 to \\$10 today"],
    ["a formula with a caret stays math", "So $x^2$ grows", false, "So $x^2$ grows"],
    ["an unmatched dollar that is not money, streaming", "Let $x + ", true, "Let "],
    ["an unmatched dollar that is not money, done", "Let $x + ", false, "Let $x + "],
    ["display dollars untouched", "$$a^2$$", false, "$$a^2$$"],
    ["escaped dollar is copied", "\\$5 and $y$", false, "\\$5 and $y$"],
    ["a range of prices", "$5-$10", false, "\\$5-\\$10"],
  ])("%s", (_name, input, streaming, expected) => {
    expect(normalizeAnswerMarkdown(input, streaming)).toBe(expected);
  });

  it("never changes dollars inside code", () => {
    const input = "Run `echo $HOME $5` then\n\n```\ncost = $5 + $x$\n```\nand $x^2$";
    expect(normalizeAnswerMarkdown(input)).toBe(input);
  });

  it("rewrites math outside code while leaving the code span alone", () => {
    expect(normalizeAnswerMarkdown("`\\(a\\)` and \\(b\\)")).toBe("`\\(a\\)` and $b$");
  });

  it("removes prompt tags before anything else", () => {
    expect(normalizeAnswerMarkdown("<transcript_0a1b2c3d>**Да**нет")).toBe("**Да** нет");
  });

  it("repairs the escaped doubled bold around a chosen answer option", () => {
    expect(normalizeAnswerMarkdown("Вопрос\n  **Ответ: \\*\\*B) сорок два**\\*\\*")).toBe("Вопрос\n  **Ответ: B) сорок два**");
  });

  it("a bold word glued to a Cyrillic word gets one space", () => {
    expect(normalizeAnswerMarkdown("**Важно**помнить")).toBe("**Важно** помнить");
  });

  it("keeps a dollar before a quoted line inside a blockquote as math", () => {
    // The text after the closing dollar is a quote line, not a formula start.
    const input = "> price $5 $\n> > next";
    expect(normalizeAnswerMarkdown(input)).toBe(input);
  });
});
