import { describe, expect, it } from "vitest";
import { buildInstruction, detailLevel, regenerateErrorText, regenerationProfileId, toggleChoice, type RegenerateChoices } from "./regenerate";

const choices = (over: Partial<RegenerateChoices>): RegenerateChoices => ({ volume: null, order: null, freeText: "", ...over });

describe("regeneration instruction", () => {
  it.each<[Partial<RegenerateChoices>, string, string]>([
    [{}, "", "standard"],
    [{ freeText: "   " }, "", "standard"],
    [{ freeText: "  одним абзацем " }, "одним абзацем", "standard"],
    [{ volume: "shorter" }, "сделай короче, только самое важное", "concise"],
    [
      { freeText: "без задач", volume: "longer", order: "chronological" },
      "без задач. разверни подробнее, каждый существенный момент отдельным пунктом. изложи в хронологии разговора",
      "detailed",
    ],
    [{ order: "topics" }, "сгруппируй по темам, а не по порядку разговора", "standard"],
  ])("%j gives its instruction and detail level", (over, instruction, level) => {
    expect(buildInstruction(choices(over))).toBe(instruction);
    expect(detailLevel(choices(over))).toBe(level);
  });

  it("toggles one choice per group", () => {
    expect(toggleChoice(null, "shorter")).toBe("shorter");
    expect(toggleChoice<"shorter" | "longer">("shorter", "longer")).toBe("longer");
    expect(toggleChoice("longer", "longer")).toBeNull();
  });
});

describe("regenerateErrorText", () => {
  it.each<[unknown, string]>([
    [new Error('HTTP 429: {"detail":"limit"}'), "Лимит обновлений сводки: 3 в день"],
    ["HTTP 429", "Лимит обновлений сводки: 3 в день"],
    [new Error("Request TIMED OUT"), "Сервер не успел ответить. Попробуйте ещё раз"],
    ["network error", "Сервер не успел ответить. Попробуйте ещё раз"],
    [{ message: "upstream timeout" }, "Сервер не успел ответить. Попробуйте ещё раз"],
    ["HTTP 500: boom", "Не удалось обновить сводку. Попробуйте ещё раз."],
    ["HTTP 4290: odd", "Не удалось обновить сводку. Попробуйте ещё раз."],
    [undefined, "Не удалось обновить сводку. Попробуйте ещё раз."],
  ])("%j reads %s", (error, text) => {
    expect(regenerateErrorText(error)).toBe(text);
  });
});

describe("regenerationProfileId", () => {
  it("prefers the active profile, then the first, then none", () => {
    expect(regenerationProfileId([{ id: "a" }, { id: "b", is_active: true }])).toBe("b");
    expect(regenerationProfileId([{ id: "a" }, { id: "b" }])).toBe("a");
    expect(regenerationProfileId([])).toBeNull();
  });
});
