import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import ru from "@/locales/ru.json";
import { regenerateErrorText } from "@/lib/meeting-page/regenerate";
import { resumeFailureText } from "@/lib/meeting-page/resume";
import { tabAfterKey, TITLE_POLL_ATTEMPTS, TITLE_POLL_MS } from "./meeting-page";
import { endMeetingPageTest, renderMeetingPage } from "./meeting/page-fixture";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const BASE = `/api/meetings/${ID}`;

let bridge: FakeBridge;
let requests: { method: string; path: string; body: unknown }[];
let meeting: Record<string, unknown>;
let meetingError: string | null;
let words: number;
let regenerate: () => unknown;
let transcriptFailures: number;

function lines(count: number) {
  const text = Array.from({ length: count }, (_, i) => `w${i}`).join(" ");
  return count === 0 ? [] : [{ id: 1, ts_ms: 1_000, channel: "M", text, is_final: true }];
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  window.location.hash = `#/meetings/${ID}`;
  bridge = installFakeBridge();
  requests = [];
  meeting = { id: ID, title: "Планёрка", started_at: "2026-03-05T09:30:00Z", duration_sec: 600, summary: null };
  meetingError = null;
  words = 100;
  transcriptFailures = 0;
  regenerate = () => ({ summary: { overview: "Новая сводка", highlights: [], discussed: [], decisions: [], open_questions: [], tasks: [] }, remaining_today: 2 });
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("report_startup_phase", () => null);
  bridge.on("meeting_active", () => false);
  bridge.on("open_overlay", () => 3);
  bridge.on("meetings_api_request", (args) => {
    const method = String(args.method);
    const path = String(args.path);
    requests.push({ method, path, body: args.body });
    if (method === "GET" && path === BASE) {
      if (meetingError) throw meetingError;
      return meeting;
    }
    if (method === "GET" && path.startsWith(`${BASE}/transcript/page?`)) {
      if (transcriptFailures > 0) {
        transcriptFailures -= 1;
        throw "HTTP 503: busy";
      }
      return { lines: lines(words), total: 1, base_ts_ms: 1_000, older_cursor: null, live_cursor: null };
    }
    if (method === "GET" && path.startsWith(`${BASE}/turns/page?`)) return { turns: [], snapshot: "a".repeat(64), next_cursor: null };
    if (method === "GET" && path === "/api/profiles") return [{ id: "p1", is_active: true }];
    if (method === "POST" && path === `${BASE}/regenerate-summary`) return regenerate();
    return null;
  });
});
afterEach(() => endMeetingPageTest(bridge));

function meetingShaped() {
  return { id: ID, title: "Планёрка", started_at: "2026-03-05T09:30:00Z", duration_sec: 600, summary: null };
}

async function renderPage() {
  await renderMeetingPage(ID);
  await act(() => flush(30));
}

const regenerations = () => requests.filter((r) => r.path === `${BASE}/regenerate-summary`);

describe("meeting page loading", () => {
  it("shows the title, the summary as Markdown without raw HTML, the transcript, and reports readiness", async () => {
    meeting.summary = JSON.stringify({
      overview: "Итог: **важно** <img src=x onerror=alert(1)>",
      highlights: ["первое", "второе"],
      discussed: [],
      decisions: ["Решили"],
      open_questions: [],
      tasks: [{ text: "Отчёт", done: true, assignee: "Оля" }],
    });
    await renderPage();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Планёрка");
    expect(document.querySelector("[data-meeting-start]")?.textContent).toContain("10 мин");
    const summary = document.querySelector("[data-summary]")!;
    expect(summary.querySelector("img")).toBeNull();
    expect(summary.querySelector("strong")?.textContent).toBe("важно");
    expect(summary.textContent).toContain("первое второе");
    expect(screen.queryByText("Обсудили")).toBeNull();
    expect(screen.getByText(/Отчёт/).closest("li")?.className).toContain("line-through");
    expect(bridge.callsOf("report_startup_phase")).toContainEqual({ phase: "meeting_ready" });
    fireEvent.click(screen.getByRole("tab", { name: "Транскрипт" }));
    expect(document.querySelector("[data-transcript-lines]")?.textContent).toContain("Я");
    expect(regenerations()).toEqual([]);
  });

  it("goes home on 404 and shows other load failures", async () => {
    meetingError = "HTTP 404: not found";
    await renderPage();
    expect(window.location.hash).toBe("#/");

    window.location.hash = `#/meetings/${ID}`;
    meetingError = "HTTP 500: сбой сервиса";
    await renderPage();
    expect(screen.getByRole("alert").textContent).toContain("Не удалось открыть встречу");
    // The service's own failure text goes to the console, not to the user.
    expect(screen.getByRole("alert").textContent).toContain("Не удалось загрузить встречу");
    expect(screen.getByRole("alert").textContent).not.toContain("сбой сервиса");
  });

  it.each([
    ["null", null],
    ["an empty text", ""],
    ["a list", [meetingShaped()]],
    ["a record without an id", { title: "x" }],
  ])("a meeting answer that is %s shows the page's own load failure", async (_name, answer) => {
    meeting = answer as never;
    await renderPage();
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Не удалось открыть встречу"));
  });

  it("a meeting whose fields have other types than expected still opens", async () => {
    meeting = { id: ID, title: 42, started_at: {}, duration_sec: "600", summary: null, summary_status: 3 };
    await renderPage();
    await waitFor(() => expect(document.querySelector("[data-meeting-start]")).not.toBeNull());
    expect(screen.getByRole("heading", { level: 1 }).textContent).toContain("Без названия");
  });

  it.each([
    // confirmed words, summary_status, automatic request, "few words" text, retry button
    [39, undefined, false, true, false],
    [40, undefined, true, false, true],
    [40, "failed", false, false, true],
    [40, "done", false, false, false],
  ])("with %i words and status %s, requests a summary automatically: %s", async (count, status, auto, few, retry) => {
    words = count;
    if (status) meeting.summary_status = status;
    regenerate = () => {
      throw "HTTP 500: boom";
    };
    await renderPage();
    expect(regenerations().length).toBe(auto ? 1 : 0);
    if (auto) expect(regenerations()[0]!.body).toEqual({ initial: true, instruction: "", profile_id: "p1", detail_level: "standard" });
    expect(screen.queryByText("Сводки нет.") !== null).toBe(few);
    expect(screen.queryByRole("button", { name: "Обновить" }) !== null).toBe(!few);
    expect(screen.queryByRole("button", { name: "Попробовать снова" }) !== null).toBe(retry);
    expect(toast.error).not.toHaveBeenCalled();
  });
});

describe("details retry", () => {
  it("requests the missing summary once the retried details bring enough words", async () => {
    transcriptFailures = 1;
    await renderPage();
    expect(regenerations()).toEqual([]);
    fireEvent.click(screen.getByRole("tab", { name: "Транскрипт" }));
    fireEvent.click(screen.getByRole("button", { name: "Попробовать снова" }));
    await act(() => flush(30));
    expect(regenerations().length).toBe(1);
    expect(regenerations()[0]!.body).toMatchObject({ initial: true });
    fireEvent.click(screen.getByRole("tab", { name: "Сводка" }));
    expect(document.querySelector("[data-summary]")?.textContent).toContain("Новая сводка");
  });
});

describe("summary copy", () => {
  it.each([
    ["copied", null, "success", "Сводка скопирована"],
    ["refused", "denied", "error", "Не удалось скопировать"],
  ] as const)("clipboard %s", async (_name, failure, kind, notice) => {
    const writeText = vi.fn(() => (failure ? Promise.reject(new Error(failure)) : Promise.resolve()));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    meeting.summary = JSON.stringify({ overview: "Итог **важно**", decisions: ["Решили"] });
    await renderPage();
    fireEvent.click(await screen.findByRole("button", { name: "Копировать" }));
    await act(() => flush(5));
    expect(writeText).toHaveBeenCalledWith("Итог важно\n\nРешения\n- Решили");
    expect(toast[kind]).toHaveBeenCalledWith(notice);
  });
});

describe("summary regeneration", () => {
  it("is disabled with the limit text when none are left today", async () => {
    meeting.summary_remaining_today = 0;
    meeting.summary_status = "done";
    await renderPage();
    const button = screen.getByRole("button", { name: "Обновить" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Лимит обновлений сводки исчерпан: 3 в день.");
  });

  it("keeps the dialog and its choices on 429, then applies a success and the remaining count", async () => {
    meeting.summary_status = "done";
    meeting.summary_remaining_today = 1;
    regenerate = () => {
      throw "HTTP 429: too many";
    };
    await renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Обновить" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(screen.getByRole("button", { name: "Короче" }));
    fireEvent.click(screen.getByRole("button", { name: "Подробнее" }));
    fireEvent.click(screen.getByRole("button", { name: "По темам" }));
    fireEvent.change(dialog.querySelector("textarea")!, { target: { value: "  без задач " } });
    fireEvent.click(dialog.querySelector("[data-regenerate-submit]")!);
    await act(() => flush(20));
    expect(regenerations()[0]!.body).toEqual({
      initial: false,
      instruction: "без задач. разверни подробнее, каждый существенный момент отдельным пунктом. сгруппируй по темам, а не по порядку разговора",
      profile_id: "p1",
      detail_level: "detailed",
    });
    expect(screen.getByRole("alert").textContent).toBe("Лимит обновлений сводки: 3 в день");
    expect(screen.getByRole("button", { name: "Подробнее" }).getAttribute("aria-pressed")).toBe("true");

    regenerate = () => ({ summary: { sections: [{ title: "Итоги", items: ["готово"] }] }, remaining_today: 0 });
    fireEvent.click(screen.getByRole("dialog").querySelector("[data-regenerate-submit]")!);
    await act(() => flush(20));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toast.success).toHaveBeenCalledWith("Сводка обновлена");
    expect(screen.getByRole("heading", { name: "Итоги" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "Обновить" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("a regenerated summary with nothing in it", () => {
  it.each([
    ["classic, all blank", { overview: " ", highlights: [""], discussed: [], decisions: [], open_questions: [], tasks: [{ text: "", done: false }] }],
    ["classic, malformed groups", { overview: null, highlights: "не список", tasks: [null] }],
    ["sections without items", { sections: [{ title: "Итоги", items: [] }, { title: "Пусто", items: ["  ", 5] }] }],
  ])("%s shows the empty-summary text and cannot be copied", async (_name, fresh) => {
    meeting.summary_status = "done";
    meeting.summary = JSON.stringify({ overview: "Старая сводка", highlights: [], discussed: [], decisions: [], open_questions: [], tasks: [] });
    regenerate = () => ({ summary: fresh, remaining_today: 2 });
    await renderPage();
    fireEvent.click(screen.getByRole("button", { name: "Обновить" }));
    fireEvent.click(screen.getByRole("dialog").querySelector("[data-regenerate-submit]")!);
    await act(() => flush(20));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("Не удалось подготовить сводку. Нажмите «Обновить», чтобы повторить.")).toBeTruthy();
    expect((document.querySelector("[data-copy]") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("continuing the meeting", () => {
  it("cannot continue at the three-hour cap", async () => {
    meeting.duration_sec = 10_800;
    await renderPage();
    const button = document.querySelector<HTMLButtonElement>("[data-resume]")!;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("180 минут, это максимум для одной встречи, лимит исчерпан");
  });

  it("opens the overlay with what is left of the cap", async () => {
    words = 0;
    meeting.duration_sec = 10_000;
    await renderPage();
    fireEvent.click(document.querySelector("[data-resume]")!);
    await waitFor(() => expect(bridge.callsOf("open_overlay")).toHaveLength(1));
    expect(bridge.callsOf("open_overlay")[0]).toEqual({ meetingId: ID, resume: { elapsedSec: 10_000, capSeconds: 800, meetingId: ID } });
    expect(requests.filter((r) => r.method !== "GET").map((r) => `${r.method} ${r.path}`)).toEqual([`POST ${BASE}/resume`]);
  });

  it("finishes the meeting again when the overlay could not open after the switch", async () => {
    words = 0;
    meeting.duration_sec = 10_000;
    bridge.on("open_overlay", () => {
      throw "meeting_already_active";
    });
    const answer = bridge.handlers.get("meetings_api_request")!;
    bridge.on("meetings_api_request", (args) =>
      args.path === `${BASE}/resume` ? (requests.push({ method: "POST", path: String(args.path), body: null }), { transitioned: true, meeting }) : answer(args),
    );
    await renderPage();
    fireEvent.click(document.querySelector("[data-resume]")!);
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Сначала завершите текущую встречу"));
    expect(requests.filter((r) => r.method !== "GET")).toEqual([
      { method: "POST", path: `${BASE}/resume`, body: null },
      { method: "PATCH", path: `${BASE}/finish`, body: { duration_sec: 10_000 } },
    ]);
  });

  it.each([
    ["a Windows-compatible shell", { os: "linux", windowsCompatible: true, features: [] }, "Вернуться во встречу", false],
    ["a shell that is not", { os: "linux", windowsCompatible: false, features: [] }, "Идёт встреча", true],
  ])("while another meeting runs, %s offers %s", async (_name, platform, label, disabled) => {
    window.__VIREL_PLATFORM__ = platform;
    bridge.on("meeting_active", () => true);
    await renderPage();
    const button = document.querySelector<HTMLButtonElement>("[data-resume]")!;
    expect(button.textContent).toBe(label);
    expect(button.disabled).toBe(disabled);
  });

  it("returns to the running meeting's overlay, tells a failure and asks again whether the meeting runs", async () => {
    window.__VIREL_PLATFORM__ = { os: "linux", windowsCompatible: true, features: [] };
    let active = true;
    bridge.on("meeting_active", () => active);
    let refusal: string | null = null;
    bridge.on("return_to_active_meeting", () => {
      if (refusal !== null) throw refusal;
      return null;
    });
    await renderPage();
    const button = () => document.querySelector<HTMLButtonElement>("[data-resume]")!;
    expect(button().title).toBe("Показать оверлей текущей встречи");
    refusal = "";
    fireEvent.click(button());
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith("Не удалось вернуться во встречу"));
    const asked = bridge.callsOf("meeting_active").length;
    refusal = null;
    active = false; // the meeting ended meanwhile
    fireEvent.click(button());
    await waitFor(() => expect(button().textContent).toBe("Продолжить"));
    expect(bridge.callsOf("return_to_active_meeting")).toHaveLength(2);
    expect(bridge.callsOf("meeting_active").length).toBeGreaterThan(asked);
  });
});

describe("meeting page notices", () => {
  it("every failure text the page translates is in the catalogue", () => {
    const texts = [
      ...["HTTP 429: x", "timed out", "HTTP 500: x"].map(regenerateErrorText),
      ...["ACCOUNT_DELETION_IN_PROGRESS", "meeting_already_active", ""].map((error) => resumeFailureText(error, "")),
    ];
    expect(texts.filter((text) => !(text in ru))).toEqual([]);
  });
});

describe("title poll", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    // status, confirmed words, title appears at poll n (0: never), meeting reads by the poll
    ["done", 100, 3, 3],
    ["done", 100, 0, TITLE_POLL_ATTEMPTS],
    ["failed", 100, 0, 0],
    ["done", 10, 0, 0],
  ])("status %s with %i words: title at poll %i, %i reads", async (status, count, titleAt, reads) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    meeting.title = "  ";
    meeting.summary_status = status;
    meeting.summary = JSON.stringify({ overview: "Есть сводка" });
    words = count;
    let polls = 0;
    const answer = bridge.handlers.get("meetings_api_request")!;
    bridge.on("meetings_api_request", (args) => {
      if (args.method === "GET" && args.path === BASE && polls++ > 0 && polls - 1 === titleAt) return { ...meeting, title: "Итоги недели" };
      return answer(args);
    });
    await renderPage();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Без названия");
    for (let i = 0; i < TITLE_POLL_ATTEMPTS + 3; i++) {
      vi.advanceTimersByTime(TITLE_POLL_MS);
      await act(() => flush(10));
    }
    expect(polls - 1).toBe(reads);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(titleAt > 0 ? "Итоги недели" : "Без названия");
  });
});

describe("tab keys", () => {
  it.each([
    ["summary", "ArrowRight", "transcript"],
    ["transcript", "ArrowRight", "chat"],
    ["chat", "ArrowRight", "summary"],
    ["summary", "ArrowLeft", "chat"],
    ["chat", "ArrowLeft", "transcript"],
    ["chat", "Home", "summary"],
    ["summary", "End", "chat"],
    ["summary", "Enter", null],
  ] as const)("%s + %s -> %s", (from, key, to) => {
    expect(tabAfterKey(from, key)).toBe(to);
  });
});
