import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { deferred, flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import type { ChatTurn } from "@/lib/meeting-page/chat-turns";
import { ChatTab } from "./chat-tab";
import { AttachmentChips } from "./attachments";
import { endMeetingPageTest, renderMeetingPage } from "./page-fixture";
import { pressKey, typeKeys } from "@/test/typing";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const BASE = `/api/meetings/${ID}`;
const T0 = 1_700_000_000_000;

let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  localStorage.clear();
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
});
afterEach(() => endMeetingPageTest(bridge));

function turn(id: number, fields: Partial<ChatTurn> = {}): ChatTurn {
  return { id, meeting_id: ID, ts_ms: T0 + id * 60_000, button: "help", question: null, response: `ответ ${id}`, ...fields };
}

async function renderTab(turns: ChatTurn[], state: "loading" | "ready" | "error" = "ready", onRetry = () => {}) {
  const view = render(
    <LocalizationProvider>
      <ChatTab meetingId={ID} turns={turns} state={state} transcriptBaseMs={T0} startedAt="2023-11-14T22:13:20Z" onRetry={onRetry} />
    </LocalizationProvider>,
  );
  await waitForCatalogue(view.container);
  return view;
}

describe("chat tab", () => {
  it("shows the loading, failure and empty states", async () => {
    const retry = vi.fn();
    const view = await renderTab([], "loading");
    expect(screen.getByRole("status", { name: "Загрузка чата" })).toBeTruthy();
    view.unmount();
    await renderTab([], "error", retry);
    expect(screen.getByText("Не удалось загрузить подсказки.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Попробовать снова" }));
    expect(retry).toHaveBeenCalledTimes(1);
    await renderTab([], "ready");
    expect(screen.getByText("В этой встрече чата не было.")).toBeTruthy();
  });

  it("names each button, times turns from the chat base and hides times over a day", async () => {
    await renderTab([
      turn(1, { button: "help" }),
      turn(2, { button: "say" }),
      turn(3, { button: "ask", question: "Кто?" }),
      turn(4, { button: "recap" }),
      turn(5, { button: "freeform", question: "Что дальше?" }),
      turn(6, { button: "mystery" }),
      turn(7, { button: "help", ts_ms: T0 + 25 * 60 * 60 * 1000 }),
    ]);
    const rows = [...document.querySelectorAll("[data-turn-id]")];
    expect(rows.map((row) => row.querySelector("[data-turn-badge]")?.textContent)).toEqual([
      "Помощь", "Сказать", "Спросить", "Сводка", "Вопрос", "Ассистент", "Помощь",
    ]);
    expect(rows.map((row) => row.querySelector("[data-turn-time]")?.textContent ?? null)).toEqual([
      "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", null,
    ]);
    expect(rows[2]!.querySelector("[data-turn-question]")?.textContent).toBe("Кто?");
    expect(rows[0]!.querySelector("[data-turn-question]")).toBeNull();
  });

  it("renders answers as Markdown without raw HTML", async () => {
    await renderTab([turn(1, { response: "**важно** <img src=x onerror=alert(1)> [ссылка](https://example.com)" })]);
    const answer = document.querySelector("[data-turn-answer]")!;
    expect(answer.querySelector("strong")?.textContent).toBe("важно");
    expect(answer.querySelector("img")).toBeNull();
    expect(answer.querySelector("a[href^='https']")).toBeNull();
  });

  it.each([
    ["no sources", [], [], null],
    [
      "duplicates count once and the rest is summed up",
      [
        { id: 1, ts_ms: T0 + 5_000, channel: "M", text: "раз" },
        { id: 1, ts_ms: T0 + 5_000, channel: "M", text: "раз" },
        { id: 2, ts_ms: T0 + 65_000, channel: "K", speaker: "2", speaker_number: 2, text: "два" },
        { id: 3, ts_ms: T0 + 2 * 86_400_000, channel: "K", text: "три" },
        { id: 4, ts_ms: T0, channel: "K", text: "четыре" },
        { id: 5, ts_ms: T0, channel: "K", text: "пять" },
      ],
      ["00:05 · Я: «раз»", "01:05 · Собеседник 2: «два»", "Собеседник: «три»"],
      "Ещё: 2",
    ],
    ["exactly three", [1, 2, 3].map((id) => ({ id, ts_ms: T0, channel: "M", text: `s${id}` })), ["00:00 · Я: «s1»", "00:00 · Я: «s2»", "00:00 · Я: «s3»"], null],
  ])("sources: %s", async (_name, sources, shown, rest) => {
    await renderTab([turn(1, { sources })]);
    expect([...document.querySelectorAll("[data-source]")].map((el) => el.textContent)).toEqual(shown);
    expect(document.querySelector("[data-sources-rest]")?.textContent ?? null).toBe(rest);
  });
});

describe("attachment chips and viewer", () => {
  const image = { id: "a-img", file_name: "схема.png", media_type: "image/png", size_bytes: 3 * 1024 * 1024 + 300_000 };
  const doc = { id: "a-doc", file_name: "план.txt", media_type: "text/plain", size_bytes: 512 };

  async function renderChips() {
    const view = render(
      <LocalizationProvider>
        <AttachmentChips meetingId={ID} attachments={[image, doc]} />
      </LocalizationProvider>,
    );
    await waitForCatalogue(view.container);
  }

  it("shows sizes, opens images from the content command and text as text nodes", async () => {
    bridge.on("meeting_attachment_content", () => "iVBORw0KGgo=");
    bridge.on("meeting_attachment_text", () => ({ text: "строка 1\n<b>строка 2</b>" }));
    await renderChips();
    expect(screen.getByRole("button", { name: "Открыть вложение схема.png" }).textContent).toContain("3,3 МБ");
    expect(screen.getByRole("button", { name: "Открыть вложение план.txt" }).textContent).toContain("512 Б");

    fireEvent.click(screen.getByRole("button", { name: "Открыть вложение схема.png" }));
    expect(screen.getByRole("dialog", { name: "схема.png" })).toBeTruthy();
    expect(screen.getByText("Открываем вложение")).toBeTruthy();
    await waitFor(() => expect(document.querySelector("[data-attachment-body] img")?.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo="));
    expect(bridge.callsOf("meeting_attachment_content")).toEqual([{ meetingId: ID, attachmentId: "a-img" }]);
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));

    fireEvent.click(screen.getByRole("button", { name: "Открыть вложение план.txt" }));
    await waitFor(() => expect(document.querySelector("[data-attachment-text]")).toBeTruthy());
    const text = document.querySelector("[data-attachment-text]")!;
    expect(text.querySelector("b")).toBeNull();
    expect(text.querySelectorAll("br")).toHaveLength(1);
    expect(text.textContent).toBe("строка 1<b>строка 2</b>");
    expect(bridge.callsOf("meeting_attachment_content")).toHaveLength(1);
  });

  it("shows a failure in red with the fallback, and only the newest opening", async () => {
    const slow = deferred<unknown>();
    bridge.on("meeting_attachment_content", () => slow.promise);
    bridge.on("meeting_attachment_text", () => {
      throw "HTTP 500: boom";
    });
    await renderChips();
    fireEvent.click(screen.getByRole("button", { name: "Открыть вложение схема.png" }));
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    fireEvent.click(screen.getByRole("button", { name: "Открыть вложение план.txt" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Не удалось открыть вложение"));
    expect(screen.getByRole("alert").className).toContain("text-red");
    slow.resolve("AAAA");
    await act(() => flush());
    expect(screen.getByRole("dialog", { name: "план.txt" })).toBeTruthy();
    expect(document.querySelector("[data-attachment-body] img")).toBeNull();
  });
});

describe("chat on the meeting page", () => {
  let turnsPages: (path: string) => unknown;
  let transcriptFails: boolean;
  let transcriptHeld: Promise<unknown> | null;

  beforeEach(() => {
    transcriptFails = false;
    transcriptHeld = null;
    turnsPages = () => ({ turns: [turn(1, { button: "say", response: "Скажите **да**" }), turn(2, { button: "freeform", question: "Итог?", response: "Всё решили" })], snapshot: "c".repeat(64), next_cursor: null });
    bridge.on("report_startup_phase", () => null);
    bridge.on("meeting_active", () => false);
    bridge.on("meetings_api_request", async (args) => {
      const path = String(args.path);
      if (args.method === "GET" && path === BASE) return { id: ID, title: "Планёрка", started_at: "2023-11-14T22:13:20Z", duration_sec: 600, summary: null, summary_status: "done" };
      if (path.startsWith(`${BASE}/transcript/page?`)) {
        if (transcriptFails) throw "HTTP 500: transcript";
        if (transcriptHeld) await transcriptHeld;
        return { lines: [{ id: 1, ts_ms: T0, channel: "M", text: "слово", is_final: true }], total: 1, base_ts_ms: T0, older_cursor: null, live_cursor: null };
      }
      if (path.startsWith(`${BASE}/turns/page?`)) return turnsPages(path);
      if (path === "/api/profiles") return [];
      if (args.method === "POST" && path === `${BASE}/ask/full-context`) {
        return { id: 3, answer: "Новый ответ", asked_at: "2023-11-14T22:30:00Z", sources: [], attachments: [], context: { version: "full-v1", mode: "full", complete: true, snapshot_sha256: "d".repeat(64) } };
      }
      throw `HTTP 404: ${path}`;
    });
  });

  async function renderPage() {
    window.location.hash = `#/meetings/${ID}`;
    const view = await renderMeetingPage(ID);
    await waitFor(() => expect(screen.getByRole("tab", { name: "Чат" })).toBeTruthy());
    return view;
  }

  const shownTurns = () => [...document.querySelectorAll("[data-turn-id]")].map((el) => el.getAttribute("data-turn-id"));

  // The chat history arrives while the user is typing; then the window is activated again, which
  // focuses the field anew and hands it over to the dialog in the middle of a word.
  it.each([
    ["after the history arrived", "What was the", " main decision?"],
    ["in the middle of a word", "What was the ma", "in decision?"],
  ])("a question typed quickly reaches the dialog whole when the hand-over comes %s", async (_name, before, after) => {
    const held = deferred<void>();
    transcriptHeld = held.promise;
    await renderPage();
    const field = document.querySelector<HTMLInputElement>("[data-composer-input]")!;
    field.focus();
    typeKeys(before);
    expect(field.value).toBe(before);
    held.resolve();
    await act(() => flush(20));
    fireEvent.focus(field);
    typeKeys(after);
    const input = document.querySelector<HTMLTextAreaElement>("[data-ask-input]")!;
    expect(input.value).toBe(before + after);
    expect(field.value).toBe("");
    pressKey("Enter");
    await waitFor(() => expect(bridge.callsOf("meetings_api_request").filter((a) => a.method === "POST").map((a) => (a.body as { question: string }).question)).toEqual([before + after]));
  });

  it("the paper clip carries the text typed so far into the dialog", async () => {
    await renderPage();
    const field = document.querySelector<HTMLInputElement>("[data-composer-input]")!;
    fireEvent.change(field, { target: { value: "Кто отвечает за" } });
    fireEvent.click(document.querySelector("[data-composer-attach]")!);
    await waitFor(() => expect(document.querySelector<HTMLTextAreaElement>("[data-ask-input]")?.value).toBe("Кто отвечает за"));
    expect(document.activeElement).toBe(document.querySelector("[data-ask-input]"));
    typeKeys(" сроки?");
    expect(document.querySelector<HTMLTextAreaElement>("[data-ask-input]")!.value).toBe("Кто отвечает за сроки?");
  });

  it("lists the turns, copies the chat, and adds an answered question once", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await renderPage();
    fireEvent.click(screen.getByRole("tab", { name: "Чат" }));
    await waitFor(() => expect(shownTurns()).toEqual(["1", "2"]));
    fireEvent.click(document.querySelector<HTMLButtonElement>("[data-copy]")!);
    await waitFor(() => expect(writeText).toHaveBeenCalledWith("Сказать\nСкажите **да**\n\nВопрос (вопрос): Итог?\nВсё решили"));
    expect(toast.success).toHaveBeenCalledWith("Чат скопирован");

    // The footer composer hands its text to the dialog, which opens and asks at once.
    const field = document.querySelector<HTMLInputElement>("[data-composer-input]")!;
    fireEvent.change(field, { target: { value: "Что нового?" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe("");
    await waitFor(() => expect(screen.getByRole("dialog", { name: "Спросить о встрече" })).toBeTruthy());
    await waitFor(() => expect(shownTurns()).toEqual(["1", "2", "3"]));
    fireEvent.click(document.querySelector("[data-ask-close]")!);
    // With messages in the dialog, focusing the field leads back to it.
    fireEvent.focus(field);
    expect(screen.getByRole("dialog", { name: "Спросить о встрече" })).toBeTruthy();
  });

  it.each([
    ["a chat page whose snapshot changed", () => {
      turnsPages = (path) =>
        path.includes("after=")
          ? { turns: [turn(2)], snapshot: "f".repeat(64), next_cursor: null }
          : { turns: [turn(1)], snapshot: "e".repeat(64), next_cursor: "t1" };
    }],
    ["a transcript that cannot be read", () => {
      transcriptFails = true;
    }],
  ])("%s fails the details of both tabs", async (_name, arrange) => {
    arrange();
    await renderPage();
    fireEvent.click(screen.getByRole("tab", { name: "Чат" }));
    await waitFor(() => expect(screen.getByText("Не удалось загрузить подсказки.")).toBeTruthy());
    expect(console.warn).toHaveBeenCalledWith("[meeting] transcript/turns load failed:", expect.anything());
    fireEvent.click(screen.getByRole("tab", { name: "Транскрипт" }));
    expect(screen.getByText("Не удалось загрузить транскрипт.")).toBeTruthy();
  });

  it("reads the chat while the transcript is still on its way", async () => {
    const held = deferred<unknown>();
    transcriptHeld = held.promise;
    await renderPage();
    const paths = () => bridge.callsOf("meetings_api_request").map((call) => String(call.path));
    await waitFor(() => expect(paths().some((path) => path.startsWith(`${BASE}/turns/page?`))).toBe(true));
    fireEvent.click(screen.getByRole("tab", { name: "Чат" }));
    expect(screen.getByRole("status", { name: "Загрузка чата" })).toBeTruthy();
    held.resolve(null);
    await waitFor(() => expect(shownTurns()).toEqual(["1", "2"]));
  });

  it("the paper clip opens the dialog", async () => {
    await renderPage();
    expect(screen.queryByRole("dialog", { name: "Спросить о встрече" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Открыть чат и прикрепить файл" }));
    expect(screen.getByRole("dialog", { name: "Спросить о встрече" })).toBeTruthy();
    // The earlier free question is in the dialog's history.
    expect(document.querySelector("[data-ask-messages]")?.textContent).toContain("Итог?");
  });
});
