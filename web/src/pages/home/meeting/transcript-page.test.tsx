// The transcript tab inside the meeting page: the details step hands over the first page, the live
// sync follows a running meeting, and the tab bar's copy takes the whole transcript.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { endMeetingPageTest, renderMeetingPage } from "./page-fixture";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const BASE = `/api/meetings/${ID}`;

let bridge: FakeBridge;
let reads: string[];
let status: string;
let fullFails: boolean;

const first = { id: 1, ts_ms: 1_000, channel: "M", text: "Начнём", is_final: true };
const second = { id: 2, ts_ms: 62_000, channel: "K", speaker: "2", speaker_number: 2, text: "Черновой ответ", is_final: false };

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  window.location.hash = `#/meetings/${ID}`;
  bridge = installFakeBridge();
  reads = [];
  status = "finished";
  fullFails = false;
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("report_startup_phase", () => null);
  bridge.on("meeting_active", () => false);
  bridge.on("meetings_api_request", (args) => {
    const path = String(args.path);
    if (args.method !== "GET") return null;
    if (path === BASE) return { id: ID, title: "Планёрка", status, summary: JSON.stringify({ overview: "Итог" }), summary_status: "ready" };
    if (path.startsWith(`${BASE}/transcript/page?`)) {
      reads.push(path.slice(BASE.length));
      const query = new URLSearchParams(path.split("?")[1]);
      if (query.get("after")) return { lines: [second], live_cursor: "a2", has_more_newer: false };
      if (query.get("limit") === "500" && fullFails) throw "HTTP 500: boom";
      return { lines: [first], total: 1, base_ts_ms: 1_000, older_cursor: null, live_cursor: "a1", has_more_older: false };
    }
    if (path.startsWith(`${BASE}/turns/page?`)) return { turns: [], snapshot: "0".repeat(64), next_cursor: null };
    if (path === "/api/profiles") return [];
    return null;
  });
});
afterEach(() => endMeetingPageTest(bridge));

async function openTranscript() {
  await renderMeetingPage(ID);
  fireEvent.click(await screen.findByRole("tab", { name: "Транскрипт" }));
  await waitFor(() => expect(document.querySelector("[data-line-id='1']")).not.toBeNull());
}

describe("transcript in the meeting page", () => {
  it("follows a running meeting with the live cursor of the first page", async () => {
    status = "active";
    await openTranscript();
    // The first live read is due 1.5 s after the details arrived, on the real clock.
    await waitFor(() => expect(document.querySelector("[data-line-id='2']")).not.toBeNull(), { timeout: 8_000 });
    expect(reads.filter((path) => path.includes("after="))[0]).toBe("/transcript/page?limit=200&after=a1&include_drafts=true");
  }, 15_000);

  it.each([
    ["copies the whole transcript as text", false, "success", "Транскрипт скопирован"],
    ["reports a transcript that cannot be loaded whole", true, "error", "Не удалось загрузить весь транскрипт"],
  ] as const)("%s", async (_name, fails, kind, notice) => {
    fullFails = fails;
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await openTranscript();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Копировать" }));
      await flush(10);
    });
    expect(toast[kind]).toHaveBeenCalledWith(notice);
    if (!fails) expect(writeText).toHaveBeenCalledWith("Я · 00:00\nНачнём");
    else expect(writeText).not.toHaveBeenCalled();
    expect(reads.some((path) => path.startsWith("/transcript/page?limit=500&"))).toBe(true);
  });
});
