import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { messageHtml, type SectionTexts } from "@/lib/meeting-page/email";
import { editorText, EmailDialog, REPORT_SENDER, shortcutCommand } from "./email-dialog";


const ID = "123e4567-e89b-42d3-a456-426614174000";
const EMAIL_PATH = `/api/meetings/${ID}/email`;
const GREETING = "Здравствуйте!\n\nОтправляю материалы встречи.";
const LABELS = { summary: "Сводка", transcript: "Транскрипт", chat: "Чат" };
const TEXTS: SectionTexts = {
  summary: "Обсудили план.\n\nРешения\n- Выпуск в пятницу",
  transcript: "Я · 00:00\nДобрый день",
  chat: "Помощь\nОтвет ассистента",
};

let bridge: FakeBridge;
let sends: Record<string, unknown>[];
let answer: () => unknown;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge = installFakeBridge();
  sends = [];
  answer = () => ({ status: "sent", failed_recipients: [] });
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  bridge.on("meetings_api_request", (args) => {
    if (args.method === "POST" && args.path === EMAIL_PATH) {
      sends.push(args.body as Record<string, unknown>);
      return answer();
    }
    throw `HTTP 404: unexpected ${String(args.path)}`;
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

async function openDialog(props: { accountEmail?: string | null; title?: string; texts?: SectionTexts } = {}) {
  const onSent = vi.fn();
  const onClose = vi.fn();
  const { container } = render(
    <LocalizationProvider>
      <EmailDialog
        meetingId={ID}
        title={props.title ?? "Планёрка"}
        accountEmail={props.accountEmail === undefined ? "irina@example.test" : props.accountEmail}
        texts={props.texts ?? TEXTS}
        onSent={onSent}
        onClose={onClose}
      />
    </LocalizationProvider>,
  );
  await waitForCatalogue(container);
  await screen.findByRole("dialog");
  return { onSent, onClose };
}

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const editor = () => q<HTMLDivElement>("[data-email-editor]")!;
const recipients = () => [...document.querySelectorAll("[data-email-recipient]")].map((el) => el.getAttribute("data-email-recipient"));
const recipientInput = () => q<HTMLInputElement>("[data-email-recipient-input]");
const recipientError = () => q("[data-email-recipient-error]")?.textContent ?? "";
const messageError = () => q("[data-email-message-error]")?.textContent ?? "";
const sectionBox = (id: string) => q<HTMLInputElement>(`[data-email-section="${id}"]`)!;
const sendButton = () => q<HTMLButtonElement>("[data-email-send]")!;

type Commit = "Enter" | "," | ";" | "blur" | "button";

function typeRecipient(text: string, commit: Commit) {
  const input = recipientInput()!;
  fireEvent.change(input, { target: { value: text } });
  if (commit === "blur") fireEvent.blur(input);
  else if (commit === "button") fireEvent.click(q("[data-email-recipient-add]")!);
  else fireEvent.keyDown(input, { key: commit });
}

function typeMessage(html: string) {
  editor().innerHTML = html;
  fireEvent.input(editor());
}

async function send() {
  await act(async () => {
    fireEvent.click(sendButton());
  });
  await waitFor(() => expect(sendButton().textContent).toBe("Отправить"));
}

describe("e-mail dialog opening", () => {
  it.each([
    {
      name: "account address, summary chosen",
      props: { accountEmail: "  Irina@Example.TEST " },
      recipients: ["irina@example.test"],
      chosen: ["summary"],
      subject: "Итоги встречи: Планёрка",
    },
    {
      name: "no account address, no summary, untitled",
      props: { accountEmail: null, title: "  ", texts: { ...TEXTS, summary: "  " } },
      recipients: [],
      chosen: [],
      subject: "Итоги встречи: Без названия",
    },
    {
      name: "blank account address, a title longer than the subject allows",
      props: { accountEmail: " ", title: "ж".repeat(300) },
      recipients: [],
      chosen: ["summary"],
      subject: `Итоги встречи: ${"ж".repeat(160 - "Итоги встречи: ".length)}`,
    },
  ])("$name", async ({ props, recipients: expected, chosen, subject }) => {
    await openDialog(props);
    expect(recipients()).toEqual(expected);
    expect(["summary", "transcript", "chat"].filter((id) => sectionBox(id).checked)).toEqual(chosen);
    expect(q<HTMLInputElement>("[data-email-subject]")!.value).toBe(subject);
    expect(q<HTMLInputElement>("[data-email-sender]")!.value).toBe(REPORT_SENDER);
    expect(q<HTMLInputElement>("[data-email-sender]")!.readOnly).toBe(true);
    const texts = props.texts ?? TEXTS;
    expect(editor().innerHTML).toBe(messageHtml(GREETING, new Set(chosen as never[]), texts, LABELS));
    expect(editor().getAttribute("spellcheck")).toBe("true");
  });

  it("marks an empty material as empty and does not offer it", async () => {
    await openDialog({ texts: { ...TEXTS, chat: "" } });
    expect(sectionBox("chat").disabled).toBe(true);
    expect(sectionBox("chat").parentElement!.textContent).toContain("Чат (пусто)");
    expect(sectionBox("transcript").disabled).toBe(false);
  });

  it("never puts service text into the editor as markup", async () => {
    await openDialog({ texts: { ...TEXTS, summary: '<img src=x onerror="alert(1)"> & <b>bold</b>' } });
    expect(editor().querySelector("img, b")).toBeNull();
    expect(editor().textContent).toContain('<img src=x onerror="alert(1)"> & <b>bold</b>');
  });

  it("makes a new idempotency key for every opening", async () => {
    const first = await openDialog();
    await send();
    expect(first.onSent).toHaveBeenCalledTimes(1);
    document.body.innerHTML = "";
    await openDialog();
    await send();
    expect(sends).toHaveLength(2);
    expect(sends[0]!.idempotency_key).not.toBe(sends[1]!.idempotency_key);
  });
});

describe("e-mail recipients", () => {
  const nine = Array.from({ length: 8 }, (_, i) => `user${i}@example.test`).join(", ");
  it.each<{ name: string; before?: string; typed: string; commit: Commit; expected: string[]; error: string }>([
    { name: "two on Enter, lower-cased", typed: "Anna@Example.TEST; bob@example.test", commit: "Enter", expected: ["irina@example.test", "anna@example.test", "bob@example.test"], error: "" },
    { name: "a comma commits", typed: "anna@example.test", commit: ",", expected: ["irina@example.test", "anna@example.test"], error: "" },
    { name: "a semicolon commits", typed: "anna@example.test", commit: ";", expected: ["irina@example.test", "anna@example.test"], error: "" },
    { name: "leaving the field commits", typed: "anna@example.test", commit: "blur", expected: ["irina@example.test", "anna@example.test"], error: "" },
    { name: "the add button commits", typed: "anna@example.test  bob@example.test", commit: "button", expected: ["irina@example.test", "anna@example.test", "bob@example.test"], error: "" },
    { name: "duplicates are dropped", typed: "IRINA@example.test, anna@example.test, anna@example.test", commit: "Enter", expected: ["irina@example.test", "anna@example.test"], error: "" },
    { name: "no dot after the at sign adds nothing", typed: "anna@example.test, bob@localhost", commit: "Enter", expected: ["irina@example.test"], error: "Проверьте email получателя" },
    { name: "two at signs add nothing", typed: "a@b@example.test", commit: "Enter", expected: ["irina@example.test"], error: "Проверьте email получателя" },
    { name: "nine listed, two more add neither", before: nine, typed: "x@example.test y@example.test", commit: "Enter", expected: ["irina@example.test", ...nine.split(", ")], error: "Можно добавить не больше 10 адресов" },
  ])("$name", async ({ before, typed, commit, expected, error }) => {
    await openDialog();
    if (before) typeRecipient(before, "Enter");
    typeRecipient(typed, commit);
    expect(recipients()).toEqual(expected);
    expect(recipientError()).toBe(error);
    expect(recipientInput()!.value).toBe(error === "" ? "" : typed);
  });

  it("clears the error on typing, hides the field at ten and shows it again after a removal", async () => {
    await openDialog();
    typeRecipient("nobody", "Enter");
    expect(recipientError()).toBe("Проверьте email получателя");
    fireEvent.change(recipientInput()!, { target: { value: "nobody@" } });
    expect(recipientError()).toBe("");
    typeRecipient(Array.from({ length: 9 }, (_, i) => `u${i}@example.test`).join(" "), "Enter");
    expect(recipients()).toHaveLength(10);
    expect(recipientInput()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Удалить u0@example.test" }));
    expect(recipients()).toHaveLength(9);
    expect(recipientInput()).not.toBeNull();
  });
});

describe("e-mail materials", () => {
  it("keeps the user's greeting and edited blocks when the choice changes", async () => {
    await openDialog();
    const edited = editor()
      .innerHTML.replace("Здравствуйте!", "Добрый день, коллеги!")
      .replace("Обсудили план.", "Обсудили план и сроки.");
    typeMessage(edited);

    fireEvent.click(sectionBox("transcript"));
    let html = editor().innerHTML;
    expect(html.startsWith(edited.slice(0, edited.indexOf("<section")))).toBe(true);
    expect(html).toContain("Обсудили план и сроки.");
    expect(html.indexOf('data-meeting-email-section="summary"')).toBeLessThan(html.indexOf('data-meeting-email-section="transcript"'));

    fireEvent.click(sectionBox("transcript"));
    expect(editor().innerHTML).toBe(edited);

    fireEvent.click(sectionBox("chat"));
    fireEvent.click(sectionBox("summary"));
    html = editor().innerHTML;
    expect(html).toContain("Добрый день, коллеги!");
    expect(html).not.toContain('data-meeting-email-section="summary"');
    expect(html).toContain('data-meeting-email-section="chat"');

    await send();
    expect(sends[0]!.sections).toEqual(["chat"]);
    expect(sends[0]!.composed_html).toBe(html);
    expect(sends[0]!.composed_message).toContain("Добрый день, коллеги!");
    expect(sends[0]!.composed_message).toContain("Ответ ассистента");
    expect(sends[0]!.composed_message).not.toContain("Обсудили");
  });

  it("leaves the message alone when a chosen block was edited away", async () => {
    await openDialog();
    typeMessage("<p>Только мой текст</p>");
    fireEvent.click(sectionBox("transcript"));
    expect(editor().innerHTML).toBe("<p>Только мой текст</p>");
    expect(sectionBox("transcript").checked).toBe(true);
  });

  it("appends the blocks when nothing was chosen before, and sends nothing with no material", async () => {
    await openDialog({ texts: { ...TEXTS, summary: "" } });
    expect(sendButton().disabled).toBe(true);
    fireEvent.click(sectionBox("chat"));
    expect(editor().innerHTML).toBe(messageHtml(GREETING, new Set(["chat"]), TEXTS, LABELS));
    expect(sendButton().disabled).toBe(false);
  });
});

describe("e-mail editor", () => {
  it.each([
    ["the built message", messageHtml(GREETING, new Set(["summary"]), { ...TEXTS, summary: "Обсудили план." }, LABELS), `${GREETING}\n\nСводка\n\nОбсудили план.`],
    ["a heading line and a list", "<p><strong>Решения</strong></p><ul><li>Выпуск</li><li>Тесты</li></ul>", "Решения\n\n- Выпуск\n- Тесты"],
    ["a numbered list", "<ol><li>один</li><li>два</li></ol>", "1. один\n2. два"],
    ["line breaks inside a paragraph", "<p>Я · 00:00<br>Добрый день<br><br>Ещё</p>", "Я · 00:00\nДобрый день\n\nЕщё"],
    ["typed lines with an empty one", "<div>раз</div><div><br></div><div>два<br></div>", "раз\n\nдва"],
    ["collapsed and non-breaking spaces", "<p>  a \n  b\u00a0\u00a0c </p>\n  <p> d</p>", "a b  c\n\nd"],
    ["markup as text", "<p>&lt;b&gt; &amp; \"</p>", '<b> & "'],
    ["nothing but breaks", "<p><br></p><div><br></div>", ""],
  ])("reads %s as text", (_name, html, text) => {
    const element = document.createElement("div");
    element.innerHTML = html;
    expect(editorText(element)).toBe(text);
  });

  it("pastes plain text only and refuses drops", async () => {
    await openDialog();
    typeMessage("<p>Начало</p>");
    const data: Record<string, string> = { "text/html": '<img src=x onerror="alert(1)"><b>жирный</b>', "text/plain": "<b>как текст</b>" };
    expect(fireEvent.paste(editor(), { clipboardData: { getData: (type: string) => data[type] ?? "" } })).toBe(false);
    expect(editor().querySelector("img, b")).toBeNull();
    expect(editor().textContent).toContain("<b>как текст</b>");
    expect(fireEvent.drop(editor(), { dataTransfer: { getData: () => "x", dropEffect: "copy" } })).toBe(false);
  });

  it("applies toolbar commands to the remembered selection without taking the focus", async () => {
    const execCommand = vi.fn(() => true);
    const queryCommandState = vi.fn((command: string) => command === "bold");
    Object.defineProperty(document, "execCommand", { value: execCommand, configurable: true });
    Object.defineProperty(document, "queryCommandState", { value: queryCommandState, configurable: true });
    try {
      await openDialog();
      const word = editor().querySelector("p")!.firstChild!;
      const range = document.createRange();
      range.setStart(word, 0);
      range.setEnd(word, 5);
      window.getSelection()!.removeAllRanges();
      window.getSelection()!.addRange(range);
      fireEvent(document, new Event("selectionchange"));
      window.getSelection()!.removeAllRanges();

      const bold = q<HTMLButtonElement>('[data-command="bold"]')!;
      expect(fireEvent.mouseDown(bold)).toBe(false);
      fireEvent.click(bold);
      expect(execCommand).toHaveBeenCalledWith("bold", false, undefined);
      expect(window.getSelection()!.toString()).toBe("Здрав");
      expect(bold.getAttribute("aria-pressed")).toBe("true");
      expect(q('[data-command="italic"]')!.getAttribute("aria-pressed")).toBe("false");
      expect(q('[data-command="undo"]')!.hasAttribute("aria-pressed")).toBe(false);

      fireEvent.keyDown(editor(), { key: "Z", ctrlKey: true, shiftKey: true });
      expect(execCommand).toHaveBeenLastCalledWith("redo", false, undefined);
    } finally {
      delete (document as { execCommand?: unknown }).execCommand;
      delete (document as { queryCommandState?: unknown }).queryCommandState;
    }
  });

  it.each([
    [{ key: "b", ctrlKey: true }, "bold"],
    [{ key: "I", ctrlKey: true }, "italic"],
    [{ key: "u", metaKey: true }, "underline"],
    [{ key: "z", ctrlKey: true }, "undo"],
    [{ key: "Z", ctrlKey: true, shiftKey: true }, "redo"],
    [{ key: "b", ctrlKey: true, shiftKey: true }, null],
    [{ key: "b", ctrlKey: true, altKey: true }, null],
    [{ key: "b" }, null],
  ])("shortcut %o is %s", (keys, command) => {
    expect(shortcutCommand({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...keys })).toBe(command);
  });
});

describe("e-mail sending", () => {
  it("sends the body in its key order and reports success", async () => {
    const { onSent } = await openDialog();
    typeRecipient("Anna@Example.test", "Enter");
    await send();
    expect(sends).toHaveLength(1);
    expect(Object.keys(sends[0]!)).toEqual(["recipients", "sections", "subject", "composed_message", "composed_html", "idempotency_key"]);
    expect(sends[0]).toMatchObject({
      recipients: ["irina@example.test", "anna@example.test"],
      sections: ["summary"],
      subject: "Итоги встречи: Планёрка",
      composed_html: messageHtml(GREETING, new Set(["summary"]), TEXTS, LABELS),
    });
    expect(onSent).toHaveBeenCalledTimes(1);
  });

  it("commits a typed address first, and refuses to send when there is none or it is malformed", async () => {
    await openDialog({ accountEmail: null });
    await send();
    expect(sends).toHaveLength(0);
    typeRecipient("not-an-address", "button");
    await send();
    expect(recipientError()).toBe("Проверьте email получателя");
    typeRecipient("anna@example.test", "button");
    fireEvent.change(recipientInput()!, { target: { value: "bob@nowhere" } });
    await send();
    // The typed address could not be added: nothing goes out without it.
    expect(sends).toHaveLength(0);
    expect(recipientError()).toBe("Проверьте email получателя");
    fireEvent.change(recipientInput()!, { target: { value: "bob@example.test" } });
    await send();
    expect(sends).toHaveLength(1);
    expect(sends[0]!.recipients).toEqual(["anna@example.test", "bob@example.test"]);
  });

  it("says when no recipient is left to send to", async () => {
    await openDialog();
    fireEvent.click(screen.getByRole("button", { name: "Удалить irina@example.test" }));
    fireEvent.change(recipientInput()!, { target: { value: " , ; " } });
    await send();
    expect(sends).toHaveLength(0);
    expect(recipientError()).toBe("Добавьте хотя бы один email");
  });

  it.each([
    ["exactly 200,000 characters", 200_000, ""],
    ["one character more", 200_001, "Сократите текст письма до 200 000 знаков"],
    ["nothing but spaces", -1, ""],
  ])("a message of %s", async (_name, length, error) => {
    await openDialog();
    const text = length < 0 ? "\u00a0 " : "ы".repeat(length);
    editor().textContent = text;
    fireEvent.input(editor());
    if (length < 0) {
      expect(sendButton().disabled).toBe(true);
      return;
    }
    await send();
    expect(messageError()).toBe(error);
    expect(sends).toHaveLength(error === "" ? 1 : 0);
    if (error === "") expect((sends[0]!.composed_message as string).length).toBe(200_000);
  });

  it("keeps only the failed addresses after a partial send and mails them under a new key", async () => {
    const { onSent } = await openDialog();
    typeRecipient("anna@example.test, bob@example.test", "Enter");
    answer = () => ({ status: "partial", failed_recipients: ["bob@example.test"] });
    await send();
    expect(recipients()).toEqual(["bob@example.test"]);
    expect(messageError()).toBe("Не отправлено: bob@example.test. Остальным получателям письмо отправлено.");
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(onSent).not.toHaveBeenCalled();

    answer = () => ({ status: "partial", failed_recipients: [] });
    await send();
    expect(messageError()).toBe("Часть писем не отправлена, но сервер не указал адреса. Повторите отправку позже.");
    await send();
    expect(sends.map((body) => body.recipients)).toEqual([
      ["irina@example.test", "anna@example.test", "bob@example.test"],
      ["bob@example.test"],
      ["bob@example.test"],
    ]);
    expect(sends[1]!.idempotency_key).not.toBe(sends[0]!.idempotency_key);
    expect(sends[2]!.idempotency_key).toBe(sends[1]!.idempotency_key);
  });

  it.each([
    ["HTTP 502: bad gateway", true, "Письмо не отправлено. Попробуйте ещё раз."],
    ['HTTP 422: {"detail":{"code":"EMAIL_DELIVERY_FAILED"}}', true, "Письмо не отправлено. Попробуйте ещё раз."],
    ["operation timed out after 660 s", false, "Письмо не отправлено. Попробуйте ещё раз."],
    ["HTTP 500: internal", false, "Письмо не отправлено. Попробуйте ещё раз."],
    ['HTTP 409: {"code":"email_delivery_uncertain"}', false, "Не удалось подтвердить отправку. Повторная отправка приостановлена, чтобы не отправить письмо дважды"],
  ])("after the failure %s a retry takes a new key: %s", async (failure, newKey, shown) => {
    const { onSent } = await openDialog();
    answer = () => {
      throw failure;
    };
    await send();
    expect(messageError()).toBe(shown);
    answer = () => ({ status: "sent" });
    await send();
    expect(sends).toHaveLength(2);
    expect(sends[1]!.idempotency_key !== sends[0]!.idempotency_key).toBe(newKey);
    expect(onSent).toHaveBeenCalledTimes(1);
  });

  it("cannot be closed while sending", async () => {
    let release!: (value: unknown) => void;
    answer = () => new Promise((resolve) => (release = resolve));
    const { onClose, onSent } = await openDialog();
    fireEvent.click(sendButton());
    await waitFor(() => expect(sendButton().textContent).toBe("Отправляем…"));
    expect(sendButton().disabled).toBe(true);
    expect(q<HTMLButtonElement>("[data-email-cancel]")!.disabled).toBe(true);
    expect(editor().getAttribute("contenteditable")).toBe("false");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.click(sendButton());
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    await act(async () => release({ status: "sent" }));
    expect(onSent).toHaveBeenCalledTimes(1);
    expect(sends).toHaveLength(1);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
