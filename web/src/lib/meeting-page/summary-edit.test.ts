import { describe, expect, it } from "vitest";
import type { ClassicSummary } from "./summary";
import { committedText, withFieldText, withTaskDone, type SummaryField } from "./summary-edit";

const summary = (): ClassicSummary => ({
  overview: "Итог",
  highlights: ["первое", "второе"],
  discussed: ["план", "сроки"],
  decisions: ["начать"],
  open_questions: [],
  tasks: [
    { text: "смета", done: false, assignee: "Ирина" },
    { text: "отчёт", done: true },
  ],
});

describe("committed text", () => {
  it.each([
    ["Итог", "  Новый итог \n", "Новый итог"],
    ["Итог", "   ", null],
    ["Итог", "", null],
    ["Итог", " Итог ", null],
    [" Итог ", "Итог", null],
    ["", "Название", "Название"],
  ])("%j edited to %j commits %j", (previous, draft, expected) => {
    expect(committedText(previous, draft)).toBe(expected);
  });
});

describe("summary field edits", () => {
  it.each<[SummaryField, string, Partial<ClassicSummary>]>([
    [{ kind: "overview" }, "Новый итог", { overview: "Новый итог" }],
    [{ kind: "highlights" }, "одно главное", { highlights: ["одно главное"] }],
    [{ kind: "highlights" }, "", { highlights: [] }],
    [{ kind: "item", group: "discussed", index: 1 }, "бюджет", { discussed: ["план", "бюджет"] }],
    [{ kind: "item", group: "decisions", index: 5 }, "вне списка", {}],
    [{ kind: "task", index: 0 }, "смета v2", { tasks: [{ text: "смета v2", done: false, assignee: "Ирина" }, { text: "отчёт", done: true }] }],
  ])("%j set to %j", (field, text, changed) => {
    const before = summary();
    const after = withFieldText(before, field, text);
    expect(after).toEqual({ ...summary(), ...changed });
    expect(before).toEqual(summary());
  });

  it("sets a task's check box without touching the others", () => {
    expect(withTaskDone(summary(), 0, true).tasks).toEqual([
      { text: "смета", done: true, assignee: "Ирина" },
      { text: "отчёт", done: true },
    ]);
  });

  it("coerces an unchecked summary (as a regeneration may send) before changing it", () => {
    const raw = { overview: "Итог", highlights: "не список", tasks: [{ text: 5, done: "yes" }, null] } as unknown as ClassicSummary;
    expect(withFieldText(raw, { kind: "overview" }, "Новый")).toEqual({
      overview: "Новый",
      highlights: [],
      discussed: [],
      decisions: [],
      open_questions: [],
      tasks: [{ text: "", done: false }],
    });
  });
});
