// Loading the meeting page: what a failed read shows (the service's own text never reaches the
// user), ids that cannot be read, and what a new load forgets of the previous meeting.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { MeetingPage } from "../meeting-page";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const OTHER = "223e4567-e89b-42d3-a456-426614174000";

let bridge: FakeBridge;
let requests: string[];
let records: Record<string, Record<string, unknown>>;
let failure: unknown;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge = installFakeBridge();
  requests = [];
  failure = null;
  const summary = JSON.stringify({ overview: "Итог" });
  records = {
    [ID]: { id: ID, title: "Первая", summary, summary_status: "ready", summary_remaining_today: 0 },
    [OTHER]: { id: OTHER, title: "Вторая", summary, summary_status: "ready" },
  };
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("report_startup_phase", () => null);
  bridge.on("meeting_active", () => false);
  bridge.on("meetings_api_request", (args) => {
    const path = String(args.path);
    requests.push(`${String(args.method)} ${path}`);
    if (path === "/api/profiles") return [];
    if (path.includes("/transcript/page?")) return { lines: [], total: 0, older_cursor: null, live_cursor: null };
    if (failure) throw failure;
    return records[path.slice("/api/meetings/".length)] ?? null;
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

function page(id: string) {
  return (
    <LocalizationProvider>
      <MeetingPage id={id} />
    </LocalizationProvider>
  );
}

async function renderPage(id: string) {
  const view = render(page(id));
  await waitForCatalogue(view.container);
  await act(() => flush(30));
  return view;
}

const meetingReads = () => requests.filter((r) => r.startsWith("GET /api/meetings/"));

describe("meeting page load failures", () => {
  it.each([
    // id, failure, text shown besides "Не удалось открыть встречу", meeting requests
    [ID, "HTTP 500: сбой сервиса <b>внутри</b>", "Не удалось загрузить встречу", 1],
    [ID, 'HTTP 503: {"detail": "down", "request_id": "r-7"}', "Не удалось загрузить встречу Код обращения: r-7", 1],
    [ID, new Error("network unreachable"), "Не удалось загрузить встречу", 1],
    ["../../api/account", null, "Не удалось загрузить встречу", 0],
    ["", null, "Встреча не указана", 0],
  ])("id %j failing with %j shows %j", async (id, error, text, reads) => {
    failure = error;
    await renderPage(id);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(`Не удалось открыть встречу${text}`);
    expect(meetingReads().filter((r) => !r.includes("/transcript/"))).toHaveLength(reads);
  });
});

describe("a new load", () => {
  it("forgets the previous meeting's regeneration limit", async () => {
    const view = await renderPage(ID);
    expect((screen.getByRole("button", { name: "Обновить" }) as HTMLButtonElement).disabled).toBe(true);
    view.rerender(page(OTHER));
    await act(() => flush(30));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Вторая");
    expect((screen.getByRole("button", { name: "Обновить" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
