import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { toast } from "sonner";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { deferred, flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import type { ChatTurn } from "@/lib/meeting-page/chat-turns";
import { PENDING_ASK_PREFIX } from "@/lib/meeting-page/asks";
import { AskDialog, historyMessages, PICKER_ACCEPT } from "./ask-dialog";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn() } }));

const ID = "123e4567-e89b-42d3-a456-426614174000";
const OTHER = "223e4567-e89b-42d3-a456-426614174000";
const RECEIPT = { version: "full-v1", mode: "full", complete: true, snapshot_sha256: "b".repeat(64) };

let bridge: FakeBridge;
let asks: Record<string, unknown>[];
let answer: (body: Record<string, unknown>) => unknown;
let turnsSeen: ChatTurn[];

function result(id: number, text: string, extra: Record<string, unknown> = {}) {
  return { id, answer: text, asked_at: "2026-03-05T09:41:00Z", sources: [], attachments: [], context: RECEIPT, ...extra };
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  localStorage.clear();
  bridge = installFakeBridge();
  asks = [];
  turnsSeen = [];
  answer = (body) => result(7, `Ответ: ${String(body.question)}`);
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("meetings_api_request", (args) => {
    const body = args.body as Record<string, unknown>;
    if (args.method === "POST" && String(args.path) === `/api/meetings/${ID}/ask/full-context`) {
      asks.push(body);
      return answer(body);
    }
    throw `HTTP 404: unexpected ${String(args.method)} ${String(args.path)}`;
  });
  URL.createObjectURL = vi.fn((file: Blob) => `blob:${(file as File).name}`);
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
  vi.mocked(toast.error).mockClear();
  vi.mocked(toast.success).mockClear();
});

function Harness({ initialTurns = [], meetingId = ID }: { initialTurns?: ChatTurn[]; meetingId?: string }) {
  const [turns, setTurns] = useState<ChatTurn[]>(initialTurns);
  const [open, setOpen] = useState(true);
  return (
    <>
      <span data-open={String(open)} />
      <AskDialog
        meetingId={meetingId}
        open={open}
        onOpenChange={setOpen}
        initialQuestion={null}
        onInitialConsumed={() => {}}
        turns={turns.filter((turn) => turn.meeting_id === meetingId)}
        transcriptBaseMs={0}
        onTurn={(turn) => {
          turnsSeen.push(turn);
          setTurns((current) => [...current, turn]);
        }}
        onHasMessages={() => {}}
      />
    </>
  );
}

async function renderDialog(props: { initialTurns?: ChatTurn[]; meetingId?: string } = {}) {
  const view = render(
    <LocalizationProvider>
      <Harness {...props} />
    </LocalizationProvider>,
  );
  await waitForCatalogue(view.container);
  return view;
}

const input = () => document.querySelector<HTMLTextAreaElement>("[data-ask-input]")!;
const messages = () => [...document.querySelectorAll("[data-ask-messages] > li")].map((li) => li.textContent ?? "");

function type(text: string) {
  fireEvent.change(input(), { target: { value: text } });
}

function pressEnter(init: Partial<KeyboardEventInit> = {}) {
  fireEvent.keyDown(input(), { key: "Enter", ...init });
}

function choose(files: File[]) {
  const picker = document.querySelector<HTMLInputElement>("[data-ask-picker]")!;
  Object.defineProperty(picker, "files", { value: files, configurable: true });
  fireEvent.change(picker);
}

function file(name: string, size = 10, type = "text/plain"): File {
  const content = "x".repeat(Math.min(size, 64));
  const made = new File([content], name, { type });
  // The size is what the choice rules read; the bytes stay small. jsdom's File cannot be read.
  Object.defineProperty(made, "size", { value: size });
  Object.defineProperty(made, "arrayBuffer", { value: async () => new TextEncoder().encode(content).buffer });
  return made;
}

describe("asking", () => {
  it("sends on Enter (not with Shift or during composition), shows the answer and hands the turn to the page", async () => {
    const held = deferred<unknown>();
    answer = () => held.promise;
    await renderDialog();
    type("Что решили?");
    pressEnter({ shiftKey: true });
    pressEnter({ isComposing: true });
    await act(() => flush());
    expect(asks).toEqual([]);

    pressEnter();
    await waitFor(() => expect(asks).toHaveLength(1));
    expect(asks[0]).toMatchObject({ question: "Что решили?", context_contract: "full-v1" });
    expect(typeof asks[0]!.client_request_id).toBe("string");
    expect(input().value).toBe("");
    expect(screen.getByText("Ждём ответ")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Отменить вопрос" })).toBeTruthy();

    held.resolve(result(7, "Решили **запустить**", { sources: [{ id: 1, ts_ms: 65_000, channel: "M", text: "запускаем" }] }));
    await waitFor(() => expect(turnsSeen).toHaveLength(1));
    expect(turnsSeen[0]).toMatchObject({ id: 7, meeting_id: ID, button: "freeform", question: "Что решили?", response: "Решили **запустить**" });
    expect(turnsSeen[0]!.ts_ms).toBe(Date.parse("2026-03-05T09:41:00Z"));
    // The page's history now holds the turn: it shows once, with its source and Markdown answer.
    await waitFor(() => expect(messages()).toHaveLength(2));
    expect(document.querySelector("[data-answer] strong")?.textContent).toBe("запустить");
    expect(document.querySelector("[data-source]")?.textContent).toBe("01:05 · Я: «запускаем»");
    expect(screen.queryByText("Ждём ответ")).toBeNull();
    expect(Object.keys(localStorage).filter((key) => key.startsWith(PENDING_ASK_PREFIX))).toEqual([]);
  });

  it("a cancelled question's late answer reaches only the page", async () => {
    const held = deferred<unknown>();
    answer = () => held.promise;
    await renderDialog();
    type("Кто отвечает?");
    fireEvent.click(document.querySelector("[data-ask-send]")!);
    await waitFor(() => expect(asks).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Отменить вопрос" }));
    expect(messages()).toEqual([]);
    expect(input().value).toBe("Кто отвечает?");
    expect(document.querySelector("[data-ask-send]")).toBeTruthy();

    held.resolve(result(9, "Оля"));
    await waitFor(() => expect(turnsSeen.map((turn) => turn.id)).toEqual([9]));
    // The page's history now carries the turn; the dialog itself added nothing and left the input alone.
    await waitFor(() => expect(messages()).toHaveLength(2));
    expect(screen.queryByText("Ждём ответ")).toBeNull();
    expect(input().value).toBe("Кто отвечает?");
  });

  it("closing the dialog cancels the question in flight", async () => {
    const held = deferred<unknown>();
    answer = () => held.promise;
    await renderDialog();
    type("Итоги?");
    pressEnter();
    await waitFor(() => expect(asks).toHaveLength(1));
    fireEvent.click(document.querySelector("[data-ask-close]")!);
    expect(document.querySelector("[data-open]")?.getAttribute("data-open")).toBe("false");
    held.resolve(result(11, "Итоги такие"));
    await waitFor(() => expect(turnsSeen.map((turn) => turn.id)).toEqual([11]));
  });

  it("leaving the page stops the status reads of a question on its way and keeps its entry", async () => {
    const statusReads: string[] = [];
    const ask = bridge.handlers.get("meetings_api_request")!;
    bridge.on("meetings_api_request", (args) => {
      if (args.method === "GET" && String(args.path).startsWith(`/api/meetings/${ID}/ask/requests/`)) {
        statusReads.push(String(args.path));
        return { status: "pending" };
      }
      return ask(args);
    });
    answer = () => {
      throw "HTTP 502: gateway";
    };
    const view = await renderDialog();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      type("Что с бюджетом?");
      pressEnter();
      await vi.waitFor(() => expect(statusReads).toHaveLength(1));
      view.unmount();
      await act(() => vi.advanceTimersByTimeAsync(8 * 1_500));
      expect(statusReads).toHaveLength(1);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
    expect(Object.keys(localStorage).filter((key) => key.startsWith(PENDING_ASK_PREFIX))).toHaveLength(1);
  });

  it("a failure removes the messages, restores the question and shows the formatter's text", async () => {
    answer = () => {
      throw 'HTTP 429: {"detail":"too many"}';
    };
    await renderDialog();
    type("Сколько стоит?");
    pressEnter();
    await waitFor(() => expect(document.querySelector("[data-ask-error]")?.textContent).toBe("Не удалось получить ответ"));
    expect(messages()).toEqual([]);
    expect(input().value).toBe("Сколько стоит?");
    expect(turnsSeen).toEqual([]);
    expect(bridge.callsOf("meetings_api_request").filter((call) => call.method === "GET")).toEqual([]);
    expect(document.querySelector("[data-ask-send]")).toBeTruthy();
  });

  it("the formatter's known service texts reach the user", async () => {
    answer = () => {
      throw 'HTTP 401: {"detail":{"code":"auth_required"}}';
    };
    await renderDialog();
    type("Вопрос");
    pressEnter();
    await waitFor(() => expect(document.querySelector("[data-ask-error]")?.textContent).toBe("Войдите в аккаунт и повторите попытку."));
  });

  it("copies the conversation as question and answer blocks", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await renderDialog();
    type("Когда релиз?");
    pressEnter();
    await waitFor(() => expect(turnsSeen).toHaveLength(1));
    fireEvent.click(document.querySelector("[data-ask-copy]")!);
    await waitFor(() => expect(writeText).toHaveBeenCalledWith("Вопрос: Когда релиз?\n\nОтвет: Ответ: Когда релиз?"));
    expect(toast.success).toHaveBeenCalledWith("Переписка скопирована", { id: "ask-copied" });
    await waitFor(() => expect(document.querySelector("[data-ask-copy]")?.textContent).toBe("Скопировано"));
  });
});

describe("history", () => {
  it("shows the meeting's free questions before the session's and skips other turns", () => {
    const turns: ChatTurn[] = [
      { id: 3, meeting_id: ID, ts_ms: 1_000, button: "help", question: null, response: "подсказка" },
      { id: 4, meeting_id: ID, ts_ms: 2_000, button: "freeform", question: "  ", response: "пусто" },
      { id: 5, meeting_id: ID, ts_ms: 3_000, button: "freeform", question: "Зачем?", response: "Потому что" },
    ];
    expect(historyMessages(turns).map((m) => [m.id, m.role, m.text])).toEqual([
      [-10, "user", "Зачем?"],
      [-11, "assistant", "Потому что"],
    ]);
  });

  it("switching to another meeting empties the session, the files and the input", async () => {
    const view = await renderDialog();
    type("Вопрос");
    pressEnter();
    await waitFor(() => expect(turnsSeen).toHaveLength(1));
    choose([file("a.txt")]);
    type("черновик");
    view.rerender(
      <LocalizationProvider>
        <Harness meetingId={OTHER} />
      </LocalizationProvider>,
    );
    await act(() => flush());
    expect(messages()).toEqual([]);
    expect(input().value).toBe("");
    expect(document.querySelector("[data-chosen-files]")).toBeNull();
  });
});

describe("attachments", () => {
  it("uses the picker filter, sends chosen files through the attachment command and releases previews", async () => {
    const sent: Record<string, unknown>[] = [];
    bridge.on("meeting_ask_with_attachments", (args) => {
      sent.push(args);
      return result(21, "Посмотрел", { attachments: [{ id: "att-1", file_name: "photo.png", media_type: "image/png", size_bytes: 2048 }] });
    });
    await renderDialog();
    expect(document.querySelector("[data-ask-picker]")?.getAttribute("accept")).toBe(PICKER_ACCEPT);
    expect(PICKER_ACCEPT).toBe(".jpg,.jpeg,.png,.webp,.pdf,.docx,.txt,.md,.csv");
    choose([file("photo.png", 2048, "image/png")]);
    expect(document.querySelector("[data-chosen-file='photo.png']")?.textContent).toContain("2 КБ");
    type("Что на фото?");
    pressEnter();
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toMatchObject({ meetingId: ID, question: "Что на фото?", userMode: "", contextContract: "full-v1" });
    expect((sent[0]!.files as { name: string; mediaType: string }[]).map((f) => [f.name, f.mediaType])).toEqual([["photo.png", "image/png"]]);
    await waitFor(() => expect(turnsSeen).toHaveLength(1));
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:photo.png");
    expect(document.querySelector("[data-chosen-files]")).toBeNull();
    expect(screen.getByRole("button", { name: "Открыть вложение photo.png" }).textContent).toContain("2 КБ");
  });

  it("shows that files are being processed while the question is answered", async () => {
    const held = deferred<unknown>();
    bridge.on("meeting_ask_with_attachments", () => held.promise);
    await renderDialog();
    choose([file("a.txt"), file("b.txt")]);
    type("Сравни");
    pressEnter();
    await waitFor(() => expect(document.querySelector("[data-processing]")?.textContent).toBe("Обрабатываем вложения…"));
    expect(document.querySelector<HTMLButtonElement>("[data-ask-attach]")!.disabled).toBe(true);
    held.resolve(result(30, "ok"));
    await waitFor(() => expect(turnsSeen).toHaveLength(1));
  });

  it("marks the file the service refused and keeps the chosen files", async () => {
    bridge.on("meeting_ask_with_attachments", () => {
      throw 'HTTP 422: {"detail":{"attachment":"b.txt","code":"attachment_unreadable"}}';
    });
    await renderDialog();
    choose([file("a.txt"), file("b.txt")]);
    type("Что в файлах?");
    pressEnter();
    await waitFor(() => expect(document.querySelector("[data-ask-error]")?.textContent).toBe("Не удалось получить ответ"));
    expect(document.querySelector("[data-chosen-file='b.txt'] [data-file-error]")?.textContent).toBe("Нужно исправить файл");
    expect(document.querySelector("[data-chosen-file='a.txt'] [data-file-error]")).toBeNull();
    expect(input().value).toBe("Что в файлах?");
    // The next attempt clears the marks before it is answered.
    bridge.on("meeting_ask_with_attachments", () => new Promise(() => {}));
    pressEnter();
    await waitFor(() => expect(document.querySelector("[data-file-error]")).toBeNull());
  });

  it.each([
    ["six small files add five and refuse the sixth", Array.from({ length: 6 }, (_, i) => file(`f${i}.txt`)), 5, ["Можно прикрепить не больше 5 файлов"]],
    ["a 21 MB file is refused by name", [file("big.pdf", 21 * 1000 * 1000, "application/pdf")], 0, ["big.pdf: файл больше 20 МБ"]],
    ["an unsupported type is refused by name", [file("run.exe")], 0, ["run.exe: неподдерживаемый формат"]],
    [
      "files over 50 MB together are refused",
      [file("a.pdf", 20 * 1024 * 1024), file("b.pdf", 20 * 1024 * 1024), file("c.pdf", 20 * 1024 * 1024)],
      2,
      ["Общий размер вложений больше 50 МБ"],
    ],
  ])("%s", async (_name, offered, kept, notices) => {
    await renderDialog();
    choose(offered);
    expect(document.querySelectorAll("[data-chosen-file]")).toHaveLength(kept);
    expect(vi.mocked(toast.error).mock.calls.map((call) => call[0])).toEqual(notices);
    expect(document.querySelector<HTMLButtonElement>("[data-ask-attach]")!.disabled).toBe(kept >= 5);
  });

  it("removing a chip releases its preview", async () => {
    await renderDialog();
    choose([file("p.jpg", 100, "image/jpeg"), file("n.md")]);
    fireEvent.click(screen.getByRole("button", { name: "Убрать p.jpg" }));
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:p.jpg");
    expect([...document.querySelectorAll("[data-chosen-file]")].map((el) => el.getAttribute("data-chosen-file"))).toEqual(["n.md"]);
  });
});
