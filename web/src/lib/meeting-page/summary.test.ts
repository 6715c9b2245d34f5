import { describe, expect, it, vi } from "vitest";
import { isSectionedSummary, normalizeRegeneratedSummary, parseMeetingSummary, summaryTextLabels, summaryToText } from "./summary";

const classic = (fields: Record<string, unknown>) => JSON.stringify(fields);

describe("parseMeetingSummary", () => {
  it.each([
    ["null", null],
    ["empty text", ""],
    ["a JSON list", "[1,2]"],
    ["classic with blank content only", classic({ overview: "  ", highlights: [" "], tasks: [{ text: "" }] })],
    ["sections whose items are all blank", classic({ sections: [{ title: "A", items: [" ", 3] }] })],
    ["sections with items only under empty titles", classic({ sections: [{ title: "", items: ["x"] }] })],
  ])("treats %s as no summary", (_name, text) => {
    expect(parseMeetingSummary(text)).toBeNull();
  });

  it("logs and drops text that does not parse", () => {
    const log = vi.fn();
    expect(parseMeetingSummary("{not json", log)).toBeNull();
    expect(log).toHaveBeenCalledWith("[meeting] parseSummary failed:", expect.anything());
  });

  it("keeps only titled sections and their text items", () => {
    const summary = parseMeetingSummary(
      classic({ sections: [{ title: "Итоги", items: ["a", 5, null, "b"] }, { title: "", items: ["lost"] }, { items: ["x"] }, "junk"] }),
    );
    expect(summary).toEqual({ sections: [{ title: "Итоги", items: ["a", "b"] }] });
  });

  it("reads the classic groups, dropping values of the wrong type", () => {
    const summary = parseMeetingSummary(
      classic({
        overview: 7,
        highlights: ["h", 1],
        discussed: "not a list",
        decisions: ["d"],
        open_questions: [null, "q"],
        tasks: [{ text: "t1", done: true, assignee: "Анна" }, { text: 5, done: "true" }, { text: "t3", done: 1 }],
      }),
    );
    expect(summary).toEqual({
      overview: "",
      highlights: ["h"],
      discussed: [],
      decisions: ["d"],
      open_questions: ["q"],
      tasks: [
        { text: "t1", done: true, assignee: "Анна" },
        { text: "", done: false },
        { text: "t3", done: false },
      ],
    });
  });

  it("reads a summary with both sections and highlights as classic", () => {
    const summary = parseMeetingSummary(classic({ sections: [{ title: "A", items: ["x"] }], highlights: ["h"] }));
    expect(isSectionedSummary(summary)).toBe(false);
    expect(summary).toMatchObject({ highlights: ["h"] });
  });
});

describe("normalizeRegeneratedSummary", () => {
  it("keeps sectioned summaries as they are and gives a classic one a text overview", () => {
    const sectioned = { sections: [{ title: "A", items: [] }], extra: 1 };
    expect(normalizeRegeneratedSummary(sectioned)).toBe(sectioned);
    expect(normalizeRegeneratedSummary({ overview: null, highlights: ["h"] })).toEqual({ overview: "", highlights: ["h"] });
    expect(normalizeRegeneratedSummary("text")).toBeNull();
  });
});

describe("summaryToText", () => {
  it("writes a classic summary in group order, leaving empty groups out and bold marks off the content", () => {
    const text = summaryToText({
      overview: "**Итог** встречи",
      highlights: ["h **1**"],
      discussed: [],
      decisions: ["d"],
      open_questions: ["q?"],
      tasks: [
        { text: "**t1**", done: true, assignee: "**Анна**" },
        { text: "t2", done: false },
      ],
    });
    expect(text).toBe(
      ["Итог встречи", "", "Главное", "- h 1", "", "Решения", "- d", "", "Задачи", "[x] t1: **Анна**", "[ ] t2", "", "Открытые вопросы", "- q?"].join("\n"),
    );
  });

  it("writes sections with items only and keeps bold marks in their titles", () => {
    const text = summaryToText({ sections: [{ title: "**A**", items: ["**x**", "y"] }, { title: "Empty", items: [] }] });
    expect(text).toBe("**A**\n- x\n- y");
  });

  it("writes only the texts of a regenerated summary whose groups are malformed", () => {
    const malformed = normalizeRegeneratedSummary({
      overview: "Новая",
      highlights: "не список",
      discussed: [1, "Найм", null],
      decisions: { a: 1 },
      tasks: [null, { text: "Смета" }, { text: 5, done: "yes", assignee: 7 }, "задача"],
    })!;
    expect(summaryToText(malformed)).toBe(["Новая", "", "Обсудили", "- Найм", "", "Задачи", "[ ] Смета", "[ ]"].join("\n"));
    expect(summaryToText({ sections: [{ title: 3, items: "x" }, { title: "B", items: [null, "y"] }] } as never)).toBe("B\n- y");
  });

  it("titles the groups in the interface language", () => {
    const english: Record<string, string> = { "Главное": "Key points", "Задачи": "Tasks" };
    const labels = summaryTextLabels((text) => english[text] ?? text);
    const text = summaryToText({ overview: "", highlights: ["A"], discussed: [], decisions: [], open_questions: [], tasks: [{ text: "B", done: true, assignee: "" }] }, labels);
    expect(text).toBe(["Key points", "- A", "", "Tasks", "[x] B"].join("\n"));
  });
});
