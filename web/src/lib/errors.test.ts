import { describe, expect, it } from "vitest";
import { formatUserError, responseStatusOf } from "./errors";
import { formatDuration, formatRussianPhone, initialsOf } from "./format";

const FALLBACK = "Не удалось начать встречу";
const tr = (s: string) => `<${s}>`;

describe("formatUserError", () => {
  it.each([
    ["start failure, system sound", "MEETING_START_FAILED:loopback_unavailable",
      "<Системный звук недоступен. Перезапустите звук.> <Код обращения>: start_loopback_unavailable"],
    ["start failure, microphone", "MEETING_START_FAILED:mic_disconnected",
      "<Микрофон отключился. Перезапустите запись.> <Код обращения>: start_mic_disconnected"],
    ["start failure, preparation", "MEETING_START_FAILED:startup_timeout",
      "<Не удалось подготовить запись. Повторите попытку.> <Код обращения>: start_startup_timeout"],
    ["start failure with a trailing space", "MEETING_START_FAILED:mic_disconnected ", FALLBACK],
    ["start failure with an unknown code", "MEETING_START_FAILED:cosmic_rays", FALLBACK],
    ["start failure with an inherited name", "MEETING_START_FAILED:toString", FALLBACK],
    ["HTTP with a known code", 'HTTP 409: {"code":"meeting_already_active"}', "<Встреча уже запущена.>"],
    ["HTTP with detail.code", 'HTTP 401: {"detail":{"code":"auth_required"}}', "<Войдите в аккаунт и повторите попытку.>"],
    ["HTTP across lines with white space", 'HTTP 503:\n  {\n "code": "email_delivery_uncertain"\n}\n ',
      "<Не удалось подтвердить отправку. Повторная отправка приостановлена, чтобы не отправить письмо дважды>"],
    ["HTTP with an unknown code and a request id", 'HTTP 500: {"code":"boom","request_id":"req-42"}', `${FALLBACK} <Код обращения>: req-42`],
    ["HTTP with a non-text request id", 'HTTP 500: {"request_id":42}', FALLBACK],
    ["HTTP with neither", 'HTTP 500: {"message":"internal"}', FALLBACK],
    ["HTTP with an inherited code name", 'HTTP 500: {"code":"constructor"}', FALLBACK],
    ["HTTP with an unparsable object", "HTTP 500: {not json}", FALLBACK],
    ["HTTP with a plain body", "HTTP 502: Bad Gateway", FALLBACK],
    ["HTTP with a status of any length", 'HTTP 4290: {"code":"auth_required"}', "<Войдите в аккаунт и повторите попытку.>"],
    ["a Russian command error", "настройки не прочитались: нет доступа", FALLBACK],
    ["an empty text", "", FALLBACK],
  ])("%s", (_n, text, expected) => {
    expect(formatUserError(text, FALLBACK, tr)).toBe(expected);
  });

  it.each([
    ["an error object", new Error('HTTP 409: {"code":"meeting_already_active"}'), "<Встреча уже запущена.>"],
    ["an error object with an empty message", new Error(""), FALLBACK],
    ["an object with a message", { message: "MEETING_START_FAILED:audio_overflow" },
      "<Не удалось подготовить запись. Повторите попытку.> <Код обращения>: start_audio_overflow"],
    ["an object with an empty message", { message: "" }, FALLBACK],
    ["an object without a message", { code: 1 }, FALLBACK],
    ["a number", 42, FALLBACK],
    ["nothing", undefined, FALLBACK],
    ["null", null, FALLBACK],
  ])("%s", (_n, error, expected) => {
    expect(formatUserError(error, FALLBACK, tr)).toBe(expected);
  });

  it("defaults to the generic fallback and no translation", () => {
    expect(formatUserError("boom")).toBe("Произошла ошибка");
    expect(formatUserError("MEETING_START_FAILED:duration_limit")).toBe(
      "Не удалось подготовить запись. Повторите попытку. Код обращения: start_duration_limit",
    );
  });
});

describe("responseStatusOf", () => {
  it.each([
    ["HTTP 429: slow down", 429],
    ['HTTP 404: {"code":"x"}', 404],
    ["HTTP 4290: too long", undefined],
    ["HTTP 42: too short", undefined],
    ["http 500: lower case", undefined],
    ["HTTP 500 no colon", undefined],
    ["status 500:", undefined],
  ])("%s gives %s", (text, status) => {
    expect(responseStatusOf(text)).toBe(status);
  });

  it("reads error objects and objects with a message", () => {
    expect(responseStatusOf(new Error("HTTP 503: down"))).toBe(503);
    expect(responseStatusOf({ message: "HTTP 401: no" })).toBe(401);
    expect(responseStatusOf({ status: 500 })).toBeUndefined();
    expect(responseStatusOf(null)).toBeUndefined();
  });
});

describe("formatDuration", () => {
  it.each([
    [undefined, "00:00"],
    [null, "00:00"],
    [Number.NaN, "00:00"],
    [Number.POSITIVE_INFINITY, "00:00"],
    [0, "00:00"],
    [-5, "00:00"],
    [0.4, "00:00"],
    [0.5, "00:01"],
    [59.6, "01:00"],
    [309, "05:09"],
    [3599.4, "59:59"],
    [3599.5, "1:00:00"],
    [3600, "1:00:00"],
    [3909, "1:05:09"],
    [36000 + 61, "10:01:01"],
  ])("%s seconds shows %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("initialsOf", () => {
  it.each([
    [undefined, "?"],
    [null, "?"],
    ["", "?"],
    ["   ", ""],
    ["анна", "А"],
    ["Анна Петрова", "АП"],
    ["anna maria  petrova", "AM"],
    ["  ivan   ivanov ", "II"],
    ["😀 smile", "😀S"],
  ])("%s gives %s", (name, initials) => {
    expect(initialsOf(name)).toBe(initials);
  });
});

describe("formatRussianPhone", () => {
  it.each([
    ["", ""],
    ["abc", ""],
    ["8", "+7"],
    ["7", "+7"],
    ["9", "+7 (9"],
    ["+7 912", "+7 (912"],
    ["89123", "+7 (912) 3"],
    ["8912345", "+7 (912) 345"],
    ["89123456", "+7 (912) 345-6"],
    ["891234567", "+7 (912) 345-67"],
    ["8912345678", "+7 (912) 345-67-8"],
    ["89123456789", "+7 (912) 345-67-89"],
    ["+7 (912) 345-67-89", "+7 (912) 345-67-89"],
    ["891234567891111", "+7 (912) 345-67-89"],
    ["9123456789", "+7 (912) 345-67-89"],
  ])("%s gives %s", (input, formatted) => {
    expect(formatRussianPhone(input)).toBe(formatted);
  });
});
