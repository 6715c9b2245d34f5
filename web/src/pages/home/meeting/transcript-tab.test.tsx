import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { deferred, flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import type { PageRequest, StoredTranscriptLine, TranscriptPage } from "@/lib/meeting-page/transcript";
import { COPIED_MS, matchRanges, TranscriptTab } from "./transcript-tab";
import { TranscriptStore, useMeetingTranscript, type Schedule } from "./transcript-store";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";

function line(id: number, ts_ms: number, text: string, extra: Partial<StoredTranscriptLine> = {}): StoredTranscriptLine {
  return { id, ts_ms, channel: "K", text, is_final: true, ...extra };
}

// The reader answers from queues the test fills; every request is recorded.
let pageAnswers: (() => Promise<TranscriptPage>)[];
let fullAnswers: (() => Promise<TranscriptPage>)[];
let pageRequests: PageRequest[];
let fullRequests: number;
// Timers are held by the test and run one at a time.
let timers: { run: () => void; ms: number; cancelled: boolean }[];
let bridge: FakeBridge;
let store: TranscriptStore;

const schedule: Schedule = (run, ms) => {
  const timer = { run, ms, cancelled: false };
  timers.push(timer);
  return () => {
    timer.cancelled = true;
  };
};
const pendingTimers = () => timers.filter((timer) => !timer.cancelled).map((timer) => timer.ms);

/** Runs the one pending timer, which must be due after `ms`. */
async function fire(ms: number) {
  const pending = timers.filter((timer) => !timer.cancelled);
  expect(pending.map((timer) => timer.ms)).toEqual([ms]);
  timers = [];
  await act(async () => {
    pending[0]!.run();
    await flush(5);
  });
}

function answer(page: Partial<TranscriptPage>): () => Promise<TranscriptPage> {
  return () => Promise.resolve({ lines: [], ...page });
}
function failure(text: string): () => Promise<TranscriptPage> {
  return () => Promise.reject(new Error(text));
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  pageAnswers = [];
  fullAnswers = [];
  pageRequests = [];
  fullRequests = 0;
  timers = [];
  store = new TranscriptStore(
    {
      page: (_id, request) => {
        pageRequests.push(request);
        const next = pageAnswers.shift();
        return next ? next() : Promise.reject(new Error("no answer queued"));
      },
      full: () => {
        fullRequests += 1;
        const next = fullAnswers.shift();
        return next ? next() : Promise.reject(new Error("no answer queued"));
      },
    },
    schedule,
  );
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
});

function Harness({ status, detailsLoad = "ready" }: { status: string; detailsLoad?: "loading" | "ready" | "error" }) {
  const transcript = useMeetingTranscript(ID, status, detailsLoad, store);
  return <TranscriptTab store={transcript.store} detailsLoad={detailsLoad} onRetry={() => {}} />;
}

async function show(first: Partial<TranscriptPage>, status = "active") {
  store.reset(ID);
  store.loaded({ lines: [], older_cursor: null, live_cursor: null, ...first });
  const view = render(
    <LocalizationProvider>
      <Harness status={status} />
    </LocalizationProvider>,
  );
  await waitForCatalogue(view.container);
  await act(() => flush(5));
  return view;
}

const shownIds = () => [...document.querySelectorAll<HTMLElement>("[data-line-id]")].map((el) => Number(el.dataset.lineId));
const shownTexts = () => [...document.querySelectorAll("[data-line-text]")].map((el) => el.textContent);
const counter = () => document.querySelector("[data-search-counter]")?.textContent ?? null;
const search = (text: string) => act(async () => {
  fireEvent.change(document.querySelector("[data-transcript-search]")!, { target: { value: text } });
  await flush(5);
});

describe("transcript tab states", () => {
  it.each([
    ["loading", "Загрузка транскрипта"],
    ["error", "Не удалось загрузить транскрипт."],
  ] as const)("details %s", async (detailsLoad, text) => {
    store.reset(ID);
    const view = render(
      <LocalizationProvider>
        <Harness status="finished" detailsLoad={detailsLoad} />
      </LocalizationProvider>,
    );
    await waitForCatalogue(view.container);
    expect(view.container.textContent).toContain(text);
    if (detailsLoad === "error") expect(screen.getByRole("button", { name: "Попробовать снова" })).toBeTruthy();
  });

  it("says nothing was recorded when the total is 0, without a search field", async () => {
    await show({ total: 0 }, "finished");
    expect(screen.getByText("В этой встрече ничего не записано.")).toBeTruthy();
    expect(document.querySelector("[data-transcript-search]")).toBeNull();
  });

  it("shows lines oldest first with label, time from the base instant, and drafts marked", async () => {
    await show(
      {
        lines: [
          line(2, 65_000, "ответ", { channel: "K", speaker: "2", speaker_number: 2 }),
          line(1, 1_000, "вопрос", { channel: "M" }),
          line(3, 3_601_000, "думаю", { is_final: false }),
          line(4, 5_000, "по записи", { recording_ms: 42_000 }),
        ].sort((a, b) => a.ts_ms - b.ts_ms),
        total: 4,
        base_ts_ms: 1_000,
      },
      "finished",
    );
    expect(shownIds()).toEqual([1, 4, 2, 3]);
    const rows = [...document.querySelectorAll("[data-line-id]")];
    const head = (row: Element) => row.firstElementChild!.textContent;
    expect(head(rows[0]!)).toContain("Я·00:00");
    expect(rows[0]!.querySelector("[data-speaker]")!.className).toContain("text-primary");
    expect(head(rows[1]!)).toContain("00:42");
    expect(head(rows[2]!)).toContain("Собеседник 2·01:04");
    expect(head(rows[3]!)).toMatch(/^Черновик.*·01:00:00/);
    expect(rows[3]!.querySelector("[data-line-text]")!.className).toContain("italic");
    expect(pendingTimers()).toEqual([]);
  });
});

describe("live sync", () => {
  it("merges newer lines every 1.5 s, at once while the service has more, and stops on unmount", async () => {
    const view = await show({ lines: [line(1, 1_000, "первая")], total: 1, base_ts_ms: 1_000, live_cursor: "a1" });
    pageAnswers.push(answer({ lines: [line(3, 3_000, "третья"), line(2, 2_000, "вторая")], live_cursor: "a3", has_more_newer: true }));
    await fire(1_500);
    expect(pageRequests).toEqual([{ limit: 200, after: "a1" }]);
    expect(shownTexts()).toEqual(["первая", "вторая", "третья"]);
    expect(store.getState().total).toBe(3);

    pageAnswers.push(answer({ lines: [line(3, 3_000, "третья, исправлена")], live_cursor: "a4" }));
    await fire(0);
    expect(pageRequests[1]).toEqual({ limit: 200, after: "a3" });
    expect(shownTexts()).toEqual(["первая", "вторая", "третья, исправлена"]);

    // More reported without a new cursor: read again at the usual pace, not at once.
    pageAnswers.push(answer({ lines: [], live_cursor: "a4", has_more_newer: true }));
    await fire(1_500);
    expect(pageRequests[2]).toEqual({ limit: 200, after: "a4" });
    expect(pendingTimers()).toEqual([1_500]);
    view.unmount();
    expect(pendingTimers()).toEqual([]);
  });

  it("replaces the lines from the given instant, also in a snapshot that is still loading", async () => {
    await show({ lines: [line(1, 1_000, "раз"), line(2, 2_000, "два"), line(3, 3_000, "три")], total: 3, base_ts_ms: 1_000, live_cursor: "a3" });
    const full = deferred<TranscriptPage>();
    fullAnswers.push(() => full.promise);
    await search("а");
    expect(counter()).toBe("Ищем...");

    pageAnswers.push(answer({ lines: [line(7, 2_000, "заново")], replace_snapshot: true, replace_from_ms: 2_000, total: 2, live_cursor: "a7" }));
    await fire(1_500);
    expect(store.getState().lines.map((l) => l.text)).toEqual(["раз", "заново"]);
    expect(store.getState().total).toBe(2);

    // The snapshot was read before the replacement: its lines from 2,000 on are stale.
    await act(async () => {
      full.resolve({ lines: [line(1, 1_000, "раз"), line(2, 2_000, "два"), line(3, 3_000, "три")] });
      await flush(5);
    });
    expect(store.getState().snapshot!.map((l) => l.text)).toEqual(["раз", "заново"]);
    await search("три");
    expect(counter()).toBe("не найдено");
    await search("ЗАНОВО");
    expect(counter()).toBe("найдено: 1");
    expect(fullRequests).toBe(1);
  });

  it("shows that it is recovering after a failed read and retries after 3 s", async () => {
    await show({ lines: [line(1, 1_000, "первая")], total: 1, live_cursor: "a1" });
    pageAnswers.push(failure("HTTP 502: bad gateway"));
    await fire(1_500);
    expect(screen.getByText("Восстанавливаем обновление")).toBeTruthy();
    expect(console.warn).toHaveBeenCalledWith("[meeting] live transcript sync failed:", expect.any(Error));

    pageAnswers.push(answer({ lines: [line(2, 2_000, "вторая")], live_cursor: "a2" }));
    await fire(3_000);
    expect(pageRequests[1]).toEqual({ limit: 200, after: "a1" });
    expect(screen.queryByText("Восстанавливаем обновление")).toBeNull();
    expect(shownTexts()).toEqual(["первая", "вторая"]);
    expect(pendingTimers()).toEqual([1_500]);
  });

  it.each([
    ["a finished meeting", "finished", "a1"],
    ["no live cursor (the full-list fallback)", "active", null],
  ])("does not run for %s", async (_name, status, cursor) => {
    await show({ lines: [line(1, 1_000, "первая")], total: 1, live_cursor: cursor }, status);
    expect(pendingTimers()).toEqual([]);
  });

  it("drops an answer that arrives after a new load began", async () => {
    await show({ lines: [line(1, 1_000, "первая")], total: 1, live_cursor: "a1" });
    const late = deferred<TranscriptPage>();
    pageAnswers.push(() => late.promise);
    await fire(1_500);
    act(() => store.reset(ID));
    await act(async () => {
      late.resolve({ lines: [line(2, 2_000, "чужая")], live_cursor: "a2" });
      await flush(5);
    });
    expect(store.getState().lines).toEqual([]);
    expect(store.getState().liveCursor).toBeNull();
  });
});

describe("older lines", () => {
  it("offers a button after a failed load, and the button loads them", async () => {
    // jsdom has no layout: the top of the list is always within reach, so the load starts at once.
    pageAnswers.push(failure("HTTP 500: boom"));
    await show({ lines: [line(10, 10_000, "поздняя")], total: 2, older_cursor: "b10", live_cursor: null });
    expect(pageRequests).toEqual([{ limit: 60, before: "b10" }]);
    const button = await screen.findByRole("button", { name: "Загрузить ранние реплики" });
    await act(() => flush(5));
    expect(pageRequests).toHaveLength(1);

    pageAnswers.push(answer({ lines: [line(9, 9_000, "ранняя")], total: 2, older_cursor: null }));
    await act(async () => {
      fireEvent.click(button);
      await flush(5);
    });
    expect(pageRequests[1]).toEqual({ limit: 60, before: "b10" });
    expect(shownTexts()).toEqual(["ранняя", "поздняя"]);
    expect(screen.queryByRole("button", { name: "Загрузить ранние реплики" })).toBeNull();
  });

  it("takes in the live changes that arrive while it loads", async () => {
    const older = deferred<TranscriptPage>();
    pageAnswers.push(() => older.promise);
    await show({ lines: [line(10, 10_000, "поздняя")], total: 2, older_cursor: "b10", live_cursor: "a10" });
    expect(pageRequests).toEqual([{ limit: 60, before: "b10" }]);
    pageAnswers.push(answer({ lines: [line(11, 8_000, "исправлено")], replace_snapshot: true, replace_from_ms: 8_000, total: 3, live_cursor: "a11" }));
    await fire(1_500);
    await act(async () => {
      older.resolve({ lines: [line(8, 7_000, "ранняя"), line(9, 9_000, "устарела")], total: 99, older_cursor: null });
      await flush(5);
    });
    expect(shownTexts()).toEqual(["ранняя", "исправлено"]);
    // The older page's total was counted before the live change.
    expect(store.getState().total).toBe(3);
  });
});

describe("search", () => {
  const loaded = [line(1, 1_000, "Привет всем"), line(2, 2_000, "план на неделю")];

  it("filters the loaded lines while the snapshot loads, then all lines, marking matches without HTML", async () => {
    await show({ lines: loaded, total: 3 }, "finished");
    const full = deferred<TranscriptPage>();
    fullAnswers.push(() => full.promise);
    await search("  привет ");
    expect(counter()).toBe("Ищем...");
    expect(shownTexts()).toEqual(["Привет всем"]);
    expect([...document.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["Привет"]);

    await act(async () => {
      full.resolve({ lines: [line(0, 500, "<b>ПРИВЕТ</b> и снова привет"), ...loaded] });
      await flush(5);
    });
    expect(counter()).toBe("найдено: 2");
    expect(shownTexts()).toEqual(["<b>ПРИВЕТ</b> и снова привет", "Привет всем"]);
    expect(document.querySelector("[data-line-text] b")).toBeNull();
    expect([...document.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["ПРИВЕТ", "привет", "Привет"]);

    await search("");
    expect(counter()).toBeNull();
    expect(shownTexts()).toEqual(["Привет всем", "план на неделю"]);
    expect(fullRequests).toBe(1);
  });

  it("says search is unavailable when the snapshot fails, keeps filtering the loaded lines, and does not retry on typing", async () => {
    await show({ lines: loaded, total: 3 }, "finished");
    fullAnswers.push(failure("incomplete transcript snapshot"));
    await search("план");
    expect(counter()).toBe("Поиск временно недоступен");
    expect(shownTexts()).toEqual(["план на неделю"]);
    await search("нет такого");
    expect(counter()).toBe("Поиск временно недоступен");
    expect(fullRequests).toBe(1);
  });

  it("shows 60 matches at first and more as the end comes near", async () => {
    const many = Array.from({ length: 150 }, (_, i) => line(i + 1, (i + 1) * 1_000, `реплика ${i + 1}`));
    fullAnswers.push(answer({ lines: many }));
    await show({ lines: many.slice(-60), total: 150 }, "finished");
    const scroll = document.querySelector<HTMLElement>("[data-transcript-scroll]")!;
    // Give the list a size: rows of 25 px in a 400 px view.
    Object.defineProperty(scroll, "clientHeight", { value: 400, configurable: true });
    Object.defineProperty(scroll, "scrollHeight", { get: () => 25 * scroll.querySelectorAll("[data-line-id]").length, configurable: true });
    await search("реплика");
    expect(counter()).toBe("найдено: 150");
    expect(shownIds()).toHaveLength(60);
    await act(async () => {
      scroll.scrollTop = 400;
      fireEvent.scroll(scroll);
      await flush(2);
    });
    expect(shownIds()).toHaveLength(120);
  });
});

describe("line copy", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a confirmed line", false, "вопрос"],
    ["a draft", true, "Черновик: вопрос"],
  ])("copies %s and shows Скопировано for 1.2 s", async (_name, draft, copied) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await show({ lines: [line(1, 1_000, "вопрос", { is_final: !draft })], total: 1 }, "finished");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const button = screen.getByRole("button", { name: "Скопировать строку" });
    await act(async () => {
      fireEvent.click(button);
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(toast.success).toHaveBeenCalledWith("Строка скопирована", { id: "transcript-line-copied" });
    expect(button.textContent).toBe("Скопировано");
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(button.textContent).toBe("Скопировано");
    act(() => vi.advanceTimersByTime(1));
    expect(button.textContent).toBe("");
  });

  it("reports a refused clipboard", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) }, configurable: true });
    await show({ lines: [line(1, 1_000, "вопрос")], total: 1 }, "finished");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Скопировать строку" }));
      await flush(2);
    });
    expect(toast.error).toHaveBeenCalledWith("Не удалось скопировать", { id: "clipboard-error" });
  });
});

describe("match ranges", () => {
  it.each([
    ["Привет, привет", "привет", [[0, 6], [8, 14]]],
    ["ааа", "аа", [[0, 2]]],
    // "İ" lower-cases to two code units: the match still covers the whole character in the text.
    ["İstanbul", "i̇s", [[0, 2]]],
    ["x İ y", "i̇", [[2, 3]]],
    ["нет", "да", []],
  ])("%s / %s", (text, needle, ranges) => {
    expect(matchRanges(text, needle)).toEqual(ranges);
  });
});
