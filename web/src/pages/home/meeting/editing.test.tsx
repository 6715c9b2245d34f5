// In-place editing on the meeting page: the title and the classic summary's texts, saved one
// after another with only the newest answer applied, read back after a failure, and awaited by
// a regeneration.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { endMeetingPageTest, renderMeetingPage } from "./page-fixture";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const BASE = `/api/meetings/${ID}`;
const SUMMARY = {
  overview: "Итог встречи",
  highlights: ["Сроки", "согласованы"],
  discussed: ["План", "Бюджет"],
  decisions: ["Начать в понедельник"],
  open_questions: [],
  tasks: [{ text: "Смета", done: false, assignee: "Ирина" }],
};

let bridge: FakeBridge;
let requests: { method: string; path: string; body: unknown }[];
let meeting: Record<string, unknown>;
/** Answers a PATCH of the meeting; by default stores the change and answers the record. */
let patch: (body: Record<string, unknown>) => unknown;

function store(body: Record<string, unknown>) {
  if ("title" in body) meeting = { ...meeting, title: body.title };
  if ("summary" in body) meeting = { ...meeting, summary: JSON.stringify(body.summary) };
  return meeting;
}

function deferred() {
  let resolve!: (value: unknown) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  window.location.hash = `#/meetings/${ID}`;
  bridge = installFakeBridge();
  requests = [];
  meeting = { id: ID, title: "Планёрка", started_at: "2026-03-05T09:30:00Z", duration_sec: 600, summary: JSON.stringify(SUMMARY), summary_status: "ready" };
  patch = store;
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("report_startup_phase", () => null);
  bridge.on("meeting_active", () => false);
  bridge.on("meetings_api_request", (args) => {
    const method = String(args.method);
    const path = String(args.path);
    requests.push({ method, path, body: args.body });
    if (method === "GET" && path === BASE) return meeting;
    if (method === "PATCH" && path === BASE) return patch(args.body as Record<string, unknown>);
    if (method === "GET" && path.startsWith(`${BASE}/transcript/page?`)) {
      const text = Array.from({ length: 60 }, (_, i) => `w${i}`).join(" ");
      return { lines: [{ id: 1, ts_ms: 1_000, channel: "M", text, is_final: true }], total: 1, base_ts_ms: 1_000, older_cursor: null, live_cursor: null };
    }
    if (method === "GET" && path === "/api/profiles") return [];
    if (method === "POST" && path === `${BASE}/regenerate-summary`) return { summary: { ...SUMMARY, overview: "Новая сводка" }, remaining_today: 2 };
    return null;
  });
});
afterEach(() => endMeetingPageTest(bridge));

async function renderPage() {
  await renderMeetingPage(ID);
  await act(() => flush(30));
}

const patches = () => requests.filter((r) => r.method === "PATCH").map((r) => r.body);
const meetingReads = () => requests.filter((r) => r.method === "GET" && r.path === BASE).length;
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

async function editTitle(text: string) {
  fireEvent.click(screen.getByRole("button", { name: "Название встречи" }));
  const field = screen.getByRole("textbox", { name: "Название встречи" });
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
  await act(() => flush(10));
}

function editable(group: string, index = 0): HTMLElement {
  return document.querySelectorAll<HTMLElement>(`[data-summary-group="${group}"] [data-editable]`)[index]!;
}

async function editSummary(element: HTMLElement, text: string) {
  fireEvent.click(element);
  const field = document.querySelector<HTMLTextAreaElement>("[data-inline-editor]")!;
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
  await act(() => flush(10));
}

describe("title editing", () => {
  it.each([
    // typed text, title sent (null: no request), heading afterwards
    ["   ", null, "Планёрка"],
    [" Планёрка  ", null, "Планёрка"],
    ["  Ретро недели ", "Ретро недели", "Ретро недели"],
  ])("%j sends %j", async (typed, sent, shown) => {
    await renderPage();
    await editTitle(typed);
    expect(patches()).toEqual(sent === null ? [] : [{ title: sent }]);
    expect(heading()).toBe(shown);
    if (sent !== null) expect(toast.success).toHaveBeenCalledWith("Сохранено", { id: "meeting-saved", duration: 1500 });
    else expect(toast.success).not.toHaveBeenCalled();
  });

  it("opens on Enter and F2, not on a click that selects text; Escape leaves without saving, back on the title", async () => {
    await renderPage();
    const view = screen.getByRole("button", { name: "Название встречи" });
    const range = document.createRange();
    range.selectNodeContents(view);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.click(view);
    expect(screen.queryByRole("textbox", { name: "Название встречи" })).toBeNull();
    window.getSelection()!.removeAllRanges();

    for (const key of ["Enter", "F2"]) {
      fireEvent.keyDown(screen.getByRole("button", { name: "Название встречи" }), { key });
      const field = screen.getByRole("textbox", { name: "Название встречи" });
      fireEvent.change(field, { target: { value: "Другое" } });
      fireEvent.keyDown(field, { key: "Escape" });
      fireEvent.blur(field);
      await act(() => flush(5));
      expect(screen.queryByRole("textbox", { name: "Название встречи" })).toBeNull();
      expect(document.activeElement).toBe(screen.getByRole("button", { name: "Название встречи" }));
    }
    expect(patches()).toEqual([]);
    expect(heading()).toBe("Планёрка");
  });

  it("sends saves one after another and applies only the newest answer", async () => {
    const first = deferred();
    const answers = [first.promise, Promise.resolve({ ...meeting, title: "Второе" })];
    patch = () => answers.shift();
    await renderPage();
    await editTitle("Первое");
    await editTitle("Второе");
    expect(patches()).toEqual([{ title: "Первое" }]);
    expect(heading()).toBe("Второе");
    first.reject("HTTP 500: сбой");
    await act(() => flush(20));
    expect(patches()).toEqual([{ title: "Первое" }, { title: "Второе" }]);
    expect(heading()).toBe("Второе");
    expect(toast.error).not.toHaveBeenCalled();
    expect(meetingReads()).toBe(1);
    expect(toast.success).toHaveBeenCalledTimes(1);
  });
});

describe("summary editing", () => {
  it.each([
    // what is edited, the text typed, the summary sent
    ["overview", () => document.querySelector<HTMLElement>("[data-summary-overview] [data-editable]")!, " Новый итог ", { ...SUMMARY, overview: "Новый итог" }],
    ["highlights", () => editable("highlights"), "Одно главное", { ...SUMMARY, highlights: ["Одно главное"] }],
    ["second discussed item", () => editable("discussed", 1), "Найм", { ...SUMMARY, discussed: ["План", "Найм"] }],
    ["task text", () => editable("tasks"), "Смета v2", { ...SUMMARY, tasks: [{ text: "Смета v2", done: false, assignee: "Ирина" }] }],
  ])("%s: the whole summary is sent and shown", async (_what, target, typed, sent) => {
    await renderPage();
    await editSummary(target(), typed);
    expect(patches()).toEqual([{ summary: sent }]);
    expect(document.querySelector("[data-summary]")!.textContent).toContain(String(typed).trim());
    expect(toast.success).toHaveBeenCalledWith("Сохранено", { id: "meeting-saved", duration: 1500 });
  });

  it("an emptied or unchanged item sends nothing", async () => {
    await renderPage();
    await editSummary(editable("decisions"), "  ");
    await editSummary(editable("decisions"), "Начать в понедельник ");
    expect(patches()).toEqual([]);
    expect(document.querySelector("[data-summary-group=decisions]")!.textContent).toContain("Начать в понедельник");
  });

  it("the task check box saves done", async () => {
    await renderPage();
    fireEvent.click(screen.getByRole("checkbox", { name: "Задача: Смета" }));
    await act(() => flush(10));
    expect(patches()).toEqual([{ summary: { ...SUMMARY, tasks: [{ text: "Смета", done: true, assignee: "Ирина" }] } }]);
    expect(screen.getByRole("checkbox", { name: "Задача: Смета" }).closest("li")!.className).toContain("line-through");
  });

  it.each([
    ["summary", () => editSummary(editable("discussed"), "Найм"), "Не удалось сохранить сводку", () => document.querySelector("[data-summary-group=discussed]")!.textContent, "План"],
    ["title", () => editTitle("Ретро"), "Не удалось сохранить название", () => heading(), "Планёрка"],
  ])("a failed %s save reads the meeting back and says so", async (_what, edit, notice, shown, original) => {
    patch = () => {
      throw "HTTP 500: сбой";
    };
    await renderPage();
    await edit();
    await act(() => flush(10));
    expect(meetingReads()).toBe(2);
    expect(toast.error).toHaveBeenCalledWith(notice);
    expect(shown()).toContain(original);
    expect(toast.success).not.toHaveBeenCalled();
  });

  it.each([
    ["being written", { summary_status: "generating" }],
    ["sectioned", { summary: JSON.stringify({ sections: [{ title: "Итоги", items: ["готово"] }] }) }],
  ])("nothing is editable while the summary is %s", async (_what, fields) => {
    Object.assign(meeting, fields);
    await renderPage();
    expect(document.querySelector("[data-summary]")).not.toBeNull();
    expect(document.querySelector("[data-summary] [data-editable]")).toBeNull();
    for (const box of screen.queryAllByRole("checkbox")) expect((box as HTMLInputElement).disabled).toBe(true);
  });

  it("a regenerated summary with malformed groups is shown and edited without breaking the page", async () => {
    const answer = bridge.handlers.get("meetings_api_request")!;
    bridge.on("meetings_api_request", (args) =>
      args.path === `${BASE}/regenerate-summary`
        ? { summary: { overview: "Новая", highlights: "не список", discussed: [1, "Найм"], tasks: [null, { text: "Смета" }] }, remaining_today: 2 }
        : answer(args),
    );
    await renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Обновить" }));
    fireEvent.click(screen.getByRole("dialog").querySelector("[data-regenerate-submit]")!);
    await waitFor(() => expect(document.querySelector("[data-summary]")!.textContent).toContain("Найм"));
    await editSummary(editable("discussed"), "Бюджет");
    expect(patches()).toEqual([
      { summary: { overview: "Новая", highlights: [], discussed: ["Бюджет"], decisions: [], open_questions: [], tasks: [{ text: "Смета", done: false }] } },
    ]);
  });

  it("a record answered while a summary edit is on its way does not undo that edit", async () => {
    const summaryAnswer = deferred();
    patch = (body) => ("summary" in body ? summaryAnswer.promise : { ...meeting, title: body.title });
    await renderPage();
    await editSummary(editable("discussed"), "Найм");
    await editTitle("Ретро");
    expect(heading()).toBe("Ретро");
    expect(document.querySelector("[data-summary-group=discussed]")!.textContent).toContain("Найм");
    await editSummary(editable("decisions"), "Начать во вторник");
    summaryAnswer.resolve(store({ summary: { ...SUMMARY, discussed: ["Найм", "Бюджет"] } }));
    await act(() => flush(20));
    expect(patches()[2]).toEqual({ summary: { ...SUMMARY, discussed: ["Найм", "Бюджет"], decisions: ["Начать во вторник"] } });
  });

  it("a regeneration waits for the summary saves in flight", async () => {
    const answer = deferred();
    patch = () => answer.promise;
    await renderPage();
    await editSummary(editable("discussed"), "Найм");
    fireEvent.click(screen.getByRole("button", { name: "Обновить" }));
    fireEvent.click(screen.getByRole("dialog").querySelector("[data-regenerate-submit]")!);
    await act(() => flush(20));
    const order = () => requests.filter((r) => r.method !== "GET").map((r) => `${r.method} ${r.path}`);
    expect(order()).toEqual([`PATCH ${BASE}`]);
    expect(screen.getByRole("button", { name: "Готовим..." })).toBeTruthy();
    answer.resolve(store({ summary: { ...SUMMARY, discussed: ["Найм", "Бюджет"] } }));
    await waitFor(() => expect(order()).toEqual([`PATCH ${BASE}`, `POST ${BASE}/regenerate-summary`]));
    await waitFor(() => expect(document.querySelector("[data-summary]")!.textContent).toContain("Новая сводка"));
  });
});
