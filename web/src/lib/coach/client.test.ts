import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import {
  chatHistoryOf,
  CoachClient,
  coachErrorText,
  errorBody,
  messagesOfTurns,
  SPEAKER_LEGEND,
  withSpeakerLegend,
  type CoachHost,
  type CoachMessage,
} from "./client";
import { LiveTranscript, type HistoryApi } from "./live-transcript";

let bridge: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.on("wait_for_stt_watermark", () => null);
  bridge.on("cancel_coach_stream", () => null);
});
afterEach(() => {
  vi.useRealTimers();
  bridge.uninstall();
});

const noHistory: HistoryApi = {
  currentMeetingId: async () => null,
  loadTurns: async () => [],
  loadTranscript: async () => ({ lines: [], live_cursor: null }),
  loadAfter: async () => ({ lines: [] }),
};

function makeHost(over: Partial<CoachHost> = {}): CoachHost {
  return {
    transcript: new LiveTranscript(noHistory),
    profiles: { inFlight: () => null, reload: async () => {}, active: () => ({ id: "p1", prompt: "Будь краток" }) },
    finishingOrStopping: () => false,
    settings: () => ({ smart: false, screenshots: false, sttLanguageHints: ["ru"] }),
    meetingClockSec: () => 65,
    frame: (cb) => setTimeout(cb, 0),
    ...over,
  };
}

/** The coach_stream calls, with a way to send channel messages and settle each call. */
function scriptStream() {
  const calls: { args: Record<string, unknown>; send(m: unknown): void; resolve(): void; reject(e: unknown): void }[] = [];
  bridge.on("coach_stream", (args) => {
    const id = Number(String(args.onEvent).split(":")[1]);
    return new Promise((resolve, reject) => {
      calls.push({
        args,
        send: (m) => window.__VIREL_IPC__!.dispatch(id, m),
        resolve: () => resolve(null),
        reject,
      });
    });
  });
  return calls;
}

const messages = (client: CoachClient) => client.getSnapshot().messages;

describe("coach client", () => {
  it("streams an answer into a new entry and sends a full-context request", async () => {
    const calls = scriptStream();
    const client = new CoachClient(makeHost());
    const run = client.runCoach("freeform", "Сколько стоит?");
    expect(client.getSnapshot()).toMatchObject({ busy: true, activeAction: "freeform" });
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.length).toBe(1);
    const args = calls[0].args;
    expect(args).toMatchObject({
      button: "freeform",
      freeformText: "Сколько стоит?",
      userMode: "Будь краток",
      profileId: "p1",
      sttLanguageHints: ["ru"],
      chatHistory: [],
      smart: false,
      imageB64: null,
      contextContract: "full-v1",
      contextComplete: true,
      contextSequence: 0,
      latestKEventId: null,
      transcript: "",
    });
    expect(args.clientRequestId).toMatch(/^[0-9a-f-]{36}$/);
    calls[0].send({ kind: "chunk", text: "Сто " });
    calls[0].send(JSON.stringify({ kind: "chunk", text: "рублей" }));
    calls[0].send({ kind: "chunk", text: "." });
    calls[0].send({ kind: "done" });
    calls[0].resolve();
    await vi.advanceTimersByTimeAsync(20);
    await run;
    const [m] = messages(client);
    expect(m).toMatchObject({ button: "freeform", freeformText: "Сколько стоит?", response: "Сто рублей.", streaming: false, whenSec: 65 });
    expect(m.error).toBeUndefined();
    expect(client.getSnapshot()).toMatchObject({ busy: false, activeAction: null });
  });

  it("a second question aborts the first: its entry stops streaming without an error", async () => {
    const calls = scriptStream();
    const client = new CoachClient(makeHost());
    const first = client.runCoach("help");
    await vi.advanceTimersByTimeAsync(0);
    calls[0].send({ kind: "chunk", text: "Начало" });
    await vi.advanceTimersByTimeAsync(0);
    const second = client.runCoach("say");
    await vi.advanceTimersByTimeAsync(0);
    await first;
    expect(bridge.callsOf("cancel_coach_stream")).toEqual([{ clientRequestId: calls[0].args.clientRequestId }]);
    calls[0].send({ kind: "chunk", text: " поздно" });
    expect(calls.length).toBe(2);
    calls[1].send({ kind: "done" });
    calls[1].resolve();
    await vi.advanceTimersByTimeAsync(20);
    await second;
    const [a, b] = messages(client);
    expect(a).toMatchObject({ button: "help", response: "Начало", streaming: false });
    expect(a.error).toBeUndefined();
    expect(b).toMatchObject({ button: "say", streaming: false });
  });

  it("a watermark that takes two seconds delays the question by only 500 ms", async () => {
    const calls = scriptStream();
    bridge.on("wait_for_stt_watermark", () => new Promise((r) => setTimeout(r, 2000)));
    const client = new CoachClient(makeHost());
    void client.runCoach("help");
    await vi.advanceTimersByTimeAsync(499);
    expect(calls.length).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.length).toBe(1);
  });

  it.each([
    ["a slow screenshot is left out", () => new Promise((r) => setTimeout(() => r("late"), 800)), null, undefined],
    ["a failed screenshot is left out", () => Promise.reject("capture: failed"), null, undefined],
    ["a quick screenshot goes with the question", () => "SlBFRw==", "SlBFRw==", "SlBFRw=="],
  ])("%s", async (_name, capture, sent, stored) => {
    const calls = scriptStream();
    bridge.on("capture_screen_base64", capture);
    const client = new CoachClient(makeHost({ settings: () => ({ smart: true, screenshots: true, sttLanguageHints: [] }) }));
    void client.runCoach("help");
    await vi.advanceTimersByTimeAsync(500);
    expect(calls.length).toBe(1);
    expect(calls[0].args.imageB64).toBe(sent);
    expect(calls[0].args.smart).toBe(true);
    expect(messages(client)[0].imageB64).toBe(stored);
  });

  it("an abort during the watermark wait removes the entry and sends nothing", async () => {
    const calls = scriptStream();
    bridge.on("wait_for_stt_watermark", () => new Promise((r) => setTimeout(r, 300)));
    const client = new CoachClient(makeHost());
    const run = client.runCoach("recap");
    await vi.advanceTimersByTimeAsync(100);
    client.abort();
    await vi.advanceTimersByTimeAsync(500);
    await run;
    expect(messages(client)).toEqual([]);
    expect(calls.length).toBe(0);
    expect(client.getSnapshot().busy).toBe(false);
  });

  it.each([
    ["a cancelled call with no error message ends without error text", (c: ReturnType<typeof scriptStream>[0]) => c.reject("coach_cancelled"), undefined],
    ["a rejection that is no coach code shows the general text", (c: ReturnType<typeof scriptStream>[0]) => c.reject("coach_stream: invalid arguments"), "Не удалось получить подсказку. Повторите попытку."],
    [
      "an error message on the channel wins over the rejection text",
      (c: ReturnType<typeof scriptStream>[0]) => {
        c.send({ kind: "error", code: "coach_in_flight" });
        c.reject("coach_in_flight");
      },
      "Дождитесь завершения текущей подсказки.",
    ],
    [
      "an error after some text keeps the error as the body",
      (c: ReturnType<typeof scriptStream>[0]) => {
        c.send({ kind: "chunk", text: "part" });
        c.send({ kind: "error", code: "coach_stream_failed" });
        c.reject("coach_stream_failed");
      },
      "Не удалось получить подсказку. Повторите попытку.",
    ],
  ])("%s", async (_name, settle, error) => {
    const calls = scriptStream();
    const client = new CoachClient(makeHost());
    const run = client.runCoach("ask");
    await vi.advanceTimersByTimeAsync(0);
    settle(calls[0]);
    await vi.advanceTimersByTimeAsync(20);
    await run;
    expect(messages(client)[0].error).toBe(error);
    expect(messages(client)[0].streaming).toBe(false);
  });

  it("without an active profile the question fails in the page", async () => {
    const calls = scriptStream();
    const client = new CoachClient(
      makeHost({ profiles: { inFlight: () => null, reload: () => Promise.reject(new Error("offline")), active: () => null } }),
    );
    const run = client.runCoach("help");
    await vi.advanceTimersByTimeAsync(600);
    await run;
    expect(calls.length).toBe(0);
    expect(messages(client)[0].error).toBe("Профиль недоступен");
  });

  it("waits for a newer profile reload started meanwhile", async () => {
    const calls = scriptStream();
    let active = { id: "old", prompt: "old" };
    let pending: Promise<void> | null = null;
    const profiles = {
      inFlight: () => pending,
      reload: () => {
        pending = new Promise<void>((r) => setTimeout(r, 100)).then(() => {
          pending = new Promise<void>((r) => setTimeout(r, 900)).then(() => {
            active = { id: "new", prompt: "new" };
            pending = null;
          });
        });
        return pending;
      },
      active: () => active,
    };
    const client = new CoachClient(makeHost({ profiles }));
    void client.runCoach("help");
    await vi.advanceTimersByTimeAsync(600);
    expect(calls.length).toBe(0);
    await vi.advanceTimersByTimeAsync(500);
    expect(calls[0].args.profileId).toBe("new");
  });

  it("an untrustworthy context that a restore cannot fix fails without calling the command", async () => {
    const calls = scriptStream();
    const transcript = new LiveTranscript({ ...noHistory, currentMeetingId: async () => "m1", loadTranscript: () => Promise.reject("down") });
    void transcript.start("m1");
    await vi.advanceTimersByTimeAsync(1000);
    const client = new CoachClient(makeHost({ transcript }));
    const run = client.runCoach("help");
    await vi.advanceTimersByTimeAsync(1500);
    await run;
    expect(calls.length).toBe(0);
    expect(messages(client)[0].error).toBe("Не удалось получить подсказку. Повторите попытку.");
    transcript.dispose();
  });

  it("ignores questions while the meeting is finishing or stopping", async () => {
    const client = new CoachClient(makeHost({ finishingOrStopping: () => true }));
    await client.runCoach("help");
    expect(client.getSnapshot()).toMatchObject({ messages: [], busy: false });
  });

  it("keeps the newest 50 entries and sends the newest 10 answered ones as history", async () => {
    const calls = scriptStream();
    const client = new CoachClient(makeHost());
    for (let i = 0; i < 52; i++) {
      const run = client.runCoach("help");
      await vi.advanceTimersByTimeAsync(0);
      const call = calls[calls.length - 1];
      call.send({ kind: "chunk", text: `answer ${i}` });
      call.send({ kind: "done" });
      call.resolve();
      await vi.advanceTimersByTimeAsync(1);
      await run;
    }
    expect(messages(client).length).toBe(50);
    const history = calls[51].args.chatHistory as { response: string }[];
    expect(history.map((h) => h.response)).toEqual(Array.from({ length: 10 }, (_, i) => `answer ${41 + i}`));
  });
});

describe("coach texts", () => {
  it.each([
    ["coach_in_flight", "Дождитесь завершения текущей подсказки."],
    ["coach_question_not_heard", "Вопрос собеседника еще не распознан."],
    ["Error: coach_context_missing", "Вопрос собеседника еще не распознан."],
    ["coach_context_already_used", "Этот вопрос уже использован. Дождитесь следующей реплики."],
    ["coach_audio_unavailable", "Сначала восстановите микрофон и системный звук."],
    ["coach_client_update_required", "Обновите Virel Assistant, чтобы получать подсказки."],
    ["coach_meeting_required", "Сначала начните встречу"],
    ["coach_rate_limited", "Не удалось получить подсказку. Повторите попытку."],
  ])("%s", (code, text) => {
    expect(coachErrorText(new Error(code))).toBe(text);
  });

  it("puts the legend before the last line", () => {
    expect(withSpeakerLegend("Я: привет")).toBe(`${SPEAKER_LEGEND}\nЯ: привет`);
    expect(withSpeakerLegend("a\nb\n\n")).toBe(`a\n${SPEAKER_LEGEND}\nb`);
    expect(withSpeakerLegend("  \n")).toBe("  \n");
  });

  it("a failed answer shows its first line in bold when more follow", () => {
    expect(errorBody("Ошибка")).toBe("Ошибка");
    expect(errorBody("Ошибка\n\nподробности")).toBe("**Ошибка**\n\nподробности");
  });

  it("history skips streaming, failed and blank entries", () => {
    const base = { timestamp: 1, smart: false, streaming: false };
    const list: CoachMessage[] = [
      { ...base, id: "1", button: "help", response: "ok" },
      { ...base, id: "2", button: "say", response: "x", error: "bad" },
      { ...base, id: "3", button: "ask", response: "  " },
      { ...base, id: "4", button: "freeform", freeformText: "q", response: "a" },
      { ...base, id: "5", button: "help", response: "live", streaming: true },
    ];
    expect(chatHistoryOf(list)).toEqual([
      { button: "help", freeform_text: null, timestamp: 1, response: "ok" },
      { button: "freeform", freeform_text: "q", timestamp: 1, response: "a" },
    ]);
  });

  it("restored turns become entries with the meeting clock of their time", () => {
    const first = 1_700_000_000_000;
    const turns = [
      { id: 7, button: "recap", ts_ms: first + 90_400, response: "Итог<summary_0a1b2c3d>" },
      { id: 8, button: "odd", question: "Что?", ts_ms: first - 5, response: "Ответ" },
    ];
    expect(messagesOfTurns(turns, first)).toEqual([
      { id: "resume-7", button: "recap", timestamp: first + 90_400, whenSec: 90, response: "Итог", streaming: false, smart: false },
      { id: "resume-8", button: "help", freeformText: "Что?", timestamp: first - 5, response: "Ответ", streaming: false, smart: false },
    ]);
  });
});
