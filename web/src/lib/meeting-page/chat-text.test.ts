import { describe, expect, it } from "vitest";
import { buttonName, chatBaseMs, chatOffsetMs, chatToText, durationMinutes, shownSources } from "./chat-text";
import type { ChatTurn } from "./chat-turns";

const turn = (over: Partial<ChatTurn>): ChatTurn => ({ id: 1, meeting_id: "m", ts_ms: 0, response: "", ...over });

describe("chat tab pieces", () => {
  it.each([["help", "Помощь"], ["freeform", "Вопрос"], ["other", "Ассистент"], ["toString", "Ассистент"], [undefined, "Ассистент"]])(
    "button %j reads %s",
    (button, name) => expect(buttonName(button)).toBe(name),
  );

  it.each<[number | null, string | null, number]>([
    [1_700_000_000_000, "2020-01-01T00:00:00Z", 1_700_000_000_000],
    [5_000, "2020-01-01T00:00:00Z", Date.parse("2020-01-01T00:00:00Z")],
    [null, "not a date", 0],
  ])("base of %j and %j", (base, started, expected) => {
    expect(chatBaseMs(base, started)).toBe(expected);
  });

  it("leaves out times over a day or before the base", () => {
    expect(chatOffsetMs(1_000 + 86_400_000, 1_000)).toBe(86_400_000);
    expect(chatOffsetMs(1_001 + 86_400_000, 1_000)).toBeNull();
    expect(chatOffsetMs(999, 1_000)).toBeNull();
  });

  it("shows three distinct sources and counts the rest", () => {
    const sources = [{ id: 1 }, { id: 1 }, { id: 2 }, { text: "a" }, { text: "a" }, { id: 3 }, { id: 4 }];
    const { shown, rest } = shownSources(sources);
    expect(shown).toEqual([{ id: 1 }, { id: 2 }, { text: "a" }]);
    expect(rest).toBe(2);
  });

  it("writes the chat as text with the question and a cleaned answer", () => {
    const text = chatToText([
      turn({ button: "freeform", question: "Что дальше?", response: "Ответ" }),
      turn({ id: 2, button: "help", question: null, response: "Совет" }),
    ]);
    expect(text).toBe("Вопрос (вопрос): Что дальше?\nОтвет\n\nПомощь\nСовет");
  });

  it.each<[number | null, number | null]>([[0, null], [null, null], [10, 1], [89, 1], [90, 2], [3_600, 60]])(
    "a duration of %j s shows %j minutes",
    (seconds, minutes) => expect(durationMinutes(seconds)).toBe(minutes),
  );
});
