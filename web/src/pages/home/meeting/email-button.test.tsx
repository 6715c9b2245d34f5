import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { endMeetingPageTest, renderMeetingPage } from "./page-fixture";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const BASE = `/api/meetings/${ID}`;

let bridge: FakeBridge;
let requests: { method: string; path: string; body: unknown }[];
let meeting: Record<string, unknown>;
let snapshotFails: boolean;
let turns: unknown[];

const LINE = { id: 1, ts_ms: 1_700_000_000_000, channel: "K", text: "Добрый день", is_final: true };

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  window.location.hash = `#/meetings/${ID}`;
  bridge = installFakeBridge();
  requests = [];
  snapshotFails = false;
  turns = [];
  meeting = {
    id: ID,
    title: "Планёрка",
    started_at: "2026-03-05T09:30:00Z",
    duration_sec: 600,
    summary: JSON.stringify({ overview: "Обсудили план.", highlights: [], discussed: [], decisions: [], open_questions: [], tasks: [] }),
  };
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("report_startup_phase", () => null);
  bridge.on("meeting_active", () => false);
  bridge.on("meetings_api_request", (args) => {
    const method = String(args.method);
    const path = String(args.path);
    requests.push({ method, path, body: args.body });
    if (method === "GET" && path === BASE) return meeting;
    if (method === "GET" && path.startsWith(`${BASE}/transcript/page?limit=500`)) {
      if (snapshotFails) throw "HTTP 500: down";
      return { lines: [LINE], older_cursor: null, has_more_older: false, has_more_newer: false };
    }
    if (method === "GET" && path.startsWith(`${BASE}/transcript/page?`)) return { lines: [LINE], older_cursor: null };
    if (method === "GET" && path.startsWith(`${BASE}/turns/page?`)) return { turns, snapshot: "c".repeat(64), next_cursor: null };
    if (method === "GET" && path === "/api/profiles") return [];
    if (method === "POST" && path === `${BASE}/email`) return { status: "sent", failed_recipients: [] };
    return null;
  });
});
afterEach(() => endMeetingPageTest(bridge));

async function renderPage() {
  await renderMeetingPage(ID);
  await act(() => flush(30));
  return screen.findByRole("button", { name: "Отправить на email" });
}

const snapshots = () => requests.filter((r) => r.path.startsWith(`${BASE}/transcript/page?limit=500`));

describe("meeting page e-mail button", () => {
  it("loads the whole transcript, opens the dialog with the page's texts, and says when the mail went", async () => {
    const button = await renderPage();
    fireEvent.click(button);
    const dialog = await screen.findByRole("dialog", { name: "Отправить материалы встречи" });
    expect(snapshots()).toHaveLength(1);
    const editor = dialog.querySelector<HTMLElement>("[data-email-editor]")!;
    expect(editor.textContent).toContain("Обсудили план.");
    const transcript = dialog.querySelector<HTMLInputElement>('[data-email-section="transcript"]')!;
    expect(transcript.disabled).toBe(false);
    expect(dialog.querySelector<HTMLInputElement>('[data-email-section="chat"]')!.disabled).toBe(true);

    fireEvent.click(transcript);
    expect(editor.textContent).toContain("Собеседник · 00:00Добрый день");
    fireEvent.change(dialog.querySelector("[data-email-recipient-input]")!, { target: { value: "anna@example.test" } });
    fireEvent.click(dialog.querySelector("[data-email-send]")!);
    await waitFor(() => expect(toast.success).toHaveBeenCalledWith("Письмо отправлено"));
    expect(screen.queryByRole("dialog", { name: "Отправить материалы встречи" })).toBeNull();
    const sent = requests.find((r) => r.path === `${BASE}/email`)!.body as Record<string, unknown>;
    expect(sent.sections).toEqual(["summary", "transcript"]);
    expect(sent.subject).toBe("Итоги встречи: Планёрка");
  });

  it("offers the chat in its text form once the page has turns", async () => {
    turns = [{ id: 1, meeting_id: ID, ts_ms: LINE.ts_ms, button: "say", question: "Что ответить?", response: "Скажите **да**" }];
    fireEvent.click(await renderPage());
    const dialog = await screen.findByRole("dialog", { name: "Отправить материалы встречи" });
    const chat = dialog.querySelector<HTMLInputElement>('[data-email-section="chat"]')!;
    expect(chat.disabled).toBe(false);
    fireEvent.click(chat);
    expect(dialog.querySelector('[data-meeting-email-section="chat"]')!.textContent).toBe("ЧатСказать (вопрос): Что ответить?Скажите **да**");
  });

  it("stays closed and says so when the whole transcript cannot be loaded", async () => {
    snapshotFails = true;
    const button = await renderPage();
    fireEvent.click(button);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Не удалось загрузить весь транскрипт"));
    expect(screen.queryByRole("dialog", { name: "Отправить материалы встречи" })).toBeNull();
  });

  it("is disabled while a summary is being written", async () => {
    meeting.summary_status = "generating";
    const button = await renderPage();
    expect((button as HTMLButtonElement).disabled).toBe(true);
  });
});
