import { describe, expect, it } from "vitest";
import { resumeFailureText, resumePlan } from "./resume";

describe("resumePlan", () => {
  it.each<[number | null | undefined, ReturnType<typeof resumePlan>]>([
    [10_000, { elapsedSec: 10_000, capSeconds: 800 }],
    [10_799, { elapsedSec: 10_799, capSeconds: 1 }],
    [10_800, null],
    [20_000, null],
    [null, { elapsedSec: 0, capSeconds: 10_800 }],
    [-5, { elapsedSec: 0, capSeconds: 10_800 }],
    [Number.NaN, { elapsedSec: 0, capSeconds: 10_800 }],
  ])("a meeting of %s s", (duration, plan) => {
    expect(resumePlan(duration)).toEqual(plan);
  });
});

describe("resumeFailureText", () => {
  it.each<[unknown, string, string]>([
    [new Error('HTTP 409: {"detail":"ACCOUNT_DELETION_IN_PROGRESS"}'), "x", "Сначала завершите удаление аккаунта"],
    ['HTTP 409: {"detail":{"code":"meeting_already_active"}}', "x", "Сначала завершите текущую встречу"],
    [{ message: "Сначала завершите текущую встречу" }, "", "Сначала завершите текущую встречу"],
    [new Error("HTTP 500: boom"), "Ошибка сервера", "Ошибка сервера"],
    [new Error("HTTP 500: boom"), "", "Не удалось продолжить встречу"],
  ])("%j", (error, formatted, text) => {
    expect(resumeFailureText(error, formatted)).toBe(text);
  });
});
