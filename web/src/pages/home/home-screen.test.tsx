import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { AuthProvider } from "./auth";
import { HomeScreen } from "./HomeScreen";

const CREATED = "123e4567-e89b-42d3-a456-426614174000";
const ACTIVE = "223e4567-e89b-42d3-a456-426614174001";

let bridge: FakeBridge;
let requests: { method: unknown; path: unknown; body: unknown }[];
let createAnswers: (() => unknown)[];

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge = installFakeBridge();
  requests = [];
  createAnswers = [];
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru", output_locale: "de" }));
  bridge.on("auth_session", () => ({ sub: "u1", name: "U", email: null }));
  bridge.on("report_startup_phase", () => null);
  bridge.on("get_stealth_mode", () => false);
  bridge.on("take_pending_meeting_start", () => false);
  bridge.on("meeting_active", () => false);
  bridge.on("prepare_next_meeting", () => null);
  bridge.on("open_overlay", () => 3);
  bridge.on("bind_pending_meeting", () => null);
  bridge.on("abort_pending_meeting", () => null);
  bridge.on("meetings_api_request", (args) => {
    requests.push({ method: args.method, path: args.path, body: args.body });
    if (args.method === "POST" && args.path === "/api/meetings") {
      const next = createAnswers.shift();
      return next ? next() : { id: CREATED };
    }
    if (args.method === "GET") return [];
    return null;
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

async function renderHome() {
  render(
    <LocalizationProvider>
      <AuthProvider>
        <HomeScreen />
      </AuthProvider>
    </LocalizationProvider>,
  );
  await act(() => flush(20));
  return screen.findByRole("button", { name: "Начать" });
}

const nonGet = () => requests.filter((r) => r.method !== "GET");

describe("home screen start", () => {
  it("a start creates, binds and then offers the return to the meeting", async () => {
    const start = await renderHome();
    await act(async () => {
      fireEvent.click(start);
      await flush(20);
    });
    expect(bridge.callsOf("open_overlay")).toEqual([{ meetingId: null, pendingStart: true }]);
    expect(nonGet()).toEqual([{ method: "POST", path: "/api/meetings", body: { output_locale: "de" } }]);
    expect(bridge.callsOf("bind_pending_meeting")).toEqual([{ startGeneration: 3, meetingId: CREATED }]);
    expect(screen.getByRole("button", { name: "Вернуться во встречу" })).toBeTruthy();
  });

  it("409: the conflict dialog finishes the active meeting with 0 s and starts again", async () => {
    createAnswers.push(() => {
      throw `HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${ACTIVE}"}}`;
    });
    const start = await renderHome();
    await act(async () => {
      fireEvent.click(start);
      await flush(20);
    });
    const dialog = await screen.findByRole("dialog", { name: "Начать новую встречу?" });
    expect(bridge.callsOf("abort_pending_meeting")).toEqual([{ startGeneration: 3 }]);
    expect(document.querySelector("[data-start-error]")).toBeNull();
    await act(async () => {
      fireEvent.click(dialog.querySelector("[data-confirm]")!);
      await flush(20);
    });
    expect(nonGet()).toEqual([
      { method: "POST", path: "/api/meetings", body: { output_locale: "de" } },
      { method: "PATCH", path: `/api/meetings/${ACTIVE}/finish`, body: { duration_sec: 0 } },
      { method: "POST", path: "/api/meetings", body: { output_locale: "de" } },
    ]);
    expect(screen.getByRole("button", { name: "Вернуться во встречу" })).toBeTruthy();
  });

  it("a failed bind deletes the created meeting and shows the start failure", async () => {
    bridge.on("bind_pending_meeting", () => {
      throw "MEETING_START_FAILED:loopback_unavailable";
    });
    const start = await renderHome();
    await act(async () => {
      fireEvent.click(start);
      await flush(20);
    });
    await waitFor(() => expect(document.querySelector("[data-start-error]")?.textContent).toContain("start_loopback_unavailable"));
    expect(nonGet().map((r) => `${r.method} ${r.path}`)).toEqual(["POST /api/meetings", `DELETE /api/meetings/${CREATED}`]);
    expect(bridge.callsOf("abort_pending_meeting")).toEqual([{ startGeneration: 3 }]);
    expect(screen.getByRole("button", { name: "Начать" })).toBeTruthy();
  });
});

describe("home screen header", () => {
  it("moves the window from its drag area", async () => {
    bridge.on("plugin:window|start_dragging", () => null);
    await renderHome();
    const area = document.querySelector<HTMLElement>("[data-home-header] [data-drag-region]")!;
    await act(async () => {
      fireEvent.mouseDown(area, { button: 0 });
      await flush(2);
    });
    expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });
});

describe("home screen profile picker placement", () => {
  afterEach(() => {
    delete document.documentElement.dataset.reviewState;
  });

  const list = () => document.querySelector("[data-meetings-list]")!;
  it.each([
    ["no attribute", undefined, "start", (at: Element) => at.parentElement!.querySelector("[data-start-meeting]") !== null],
    ["profile-entry-1", "profile-entry-1", "start", (at: Element) => at.parentElement!.querySelector("[data-start-meeting]") !== null],
    ["profile-entry-2", "profile-entry-2", "card", (at: Element) => list().firstElementChild === at],
    ["profile-entry-3", "profile-entry-3", "heading", (at: Element) => at.parentElement!.querySelector("h2")?.textContent === "История встреч"],
    ["profile-entry-4", "profile-entry-4", "side", (at: Element) => list().nextElementSibling === at],
    ["profile-entry-5", "profile-entry-5", "bar", (at: Element) => at.previousElementSibling?.hasAttribute("data-home-header") === true],
  ])("%s puts the picker in its place", async (_case, value, placement, placed) => {
    if (value !== undefined) document.documentElement.dataset.reviewState = value;
    await renderHome();
    const pickers = document.querySelectorAll("[data-profile-picker]");
    expect(pickers).toHaveLength(1);
    const at = pickers[0]!.closest("[data-profile-placement]")!;
    expect(at.getAttribute("data-profile-placement")).toBe(placement);
    expect(placed(at)).toBe(true);
  });

  it("an unknown value shows no picker and reads no profiles", async () => {
    document.documentElement.dataset.reviewState = "profile-entry-6";
    await renderHome();
    expect(document.querySelector("[data-profile-picker]")).toBeNull();
    expect(document.querySelector("[data-profile-placement]")).toBeNull();
    expect(requests.filter((r) => r.path === "/api/profiles")).toHaveLength(0);
  });
});

describe("home screen meeting row menu", () => {
  const ROW = "323e4567-e89b-42d3-a456-426614174002";

  beforeEach(() => {
    bridge.on("meetings_api_request", (args) => {
      requests.push({ method: args.method, path: args.path, body: args.body });
      if (args.method === "GET" && String(args.path).startsWith("/api/meetings?"))
        return [{ id: ROW, title: "Планёрка", status: "finished", started_at: new Date().toISOString(), duration_sec: 65 }];
      if (args.method === "GET") return [];
      return null;
    });
  });

  it("opens the row's actions without opening the meeting, and its delete asks before removing the row", async () => {
    await renderHome();
    const before = location.hash;
    const trigger = await screen.findByRole("button", { name: "Действия со встречей" });
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("menuitem", { name: "Удалить" })).toBeNull();
    fireEvent.click(trigger);
    const menu = screen.getByRole("menu", { name: "Действия со встречей" });
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(location.hash).toBe(before);

    // Cancelling the confirmation keeps the meeting.
    fireEvent.click(menu.querySelector(`[data-delete-meeting='${ROW}']`)!);
    expect(screen.queryByRole("menu")).toBeNull();
    const first = screen.getByRole("dialog", { name: "Удалить встречу?" });
    expect(first.textContent).toContain("«Планёрка»");
    fireEvent.click(screen.getByRole("button", { name: "Отмена" }));
    expect(screen.queryByRole("dialog", { name: "Удалить встречу?" })).toBeNull();
    expect(document.querySelector(`[data-meeting-row='${ROW}']`)).not.toBeNull();
    expect(location.hash).toBe(before);

    fireEvent.click(screen.getByRole("button", { name: "Действия со встречей" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Удалить" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("dialog", { name: "Удалить встречу?" }).querySelector("[data-confirm]")!);
      await flush(10);
    });
    await waitFor(() => expect(document.querySelector(`[data-meeting-row='${ROW}']`)).toBeNull());
    expect(location.hash).toBe(before);
  });

  it("closes on Escape and on a press outside it", async () => {
    await renderHome();
    const trigger = await screen.findByRole("button", { name: "Действия со встречей" });
    fireEvent.click(trigger);
    fireEvent.keyDown(screen.getByRole("menuitem", { name: "Удалить" }), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
