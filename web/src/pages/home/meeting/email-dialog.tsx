// Sending a meeting's materials by e-mail: the button in the meeting page's tab bar, which loads the
// whole transcript first, and the dialog with the recipients, the chosen materials, the subject and
// a rich-text message. The editor only ever receives HTML built by our escaping converter (or its
// own markup read back from it); pasted text is inserted as plain text and drops are refused.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { toast } from "sonner";
import { Bold, Italic, List, ListOrdered, Mail, Redo2, RemoveFormatting, Underline, Undo2, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useLocalization } from "@/lib/i18n/provider";
import { formatUserError } from "@/lib/errors";
import { sendMeetingEmail } from "@/lib/meeting-page/client";
import {
  commitRecipients,
  DEFAULT_GREETING,
  failureNeedsNewKey,
  MAX_RECIPIENTS,
  MAX_SUBJECT,
  messageHtml,
  messageProblem,
  messageText,
  newIdempotencyKey,
  rewriteSections,
  SECTION_LABELS,
  SECTION_ORDER,
  sendOutcome,
  type SectionId,
  type SectionTexts,
} from "@/lib/meeting-page/email";
import { failureText } from "@/lib/meeting-page/regenerate";
import { SUPERSEDED } from "./transcript-store";

/** The address the service sends meeting reports from; shown read-only as the sender. */
export const REPORT_SENDER = "reports@lumavexion.example";

export const SEND_FAILED = "Письмо не отправлено. Попробуйте ещё раз.";
export const NO_RECIPIENT = "Добавьте хотя бы один email";
export const SNAPSHOT_FAILED = "Не удалось загрузить весь транскрипт";
export const EMAIL_SENT = "Письмо отправлено";

type FormatState = Record<"bold" | "italic" | "underline" | "insertUnorderedList" | "insertOrderedList", boolean>;
const NO_FORMATS: FormatState = { bold: false, italic: false, underline: false, insertUnorderedList: false, insertOrderedList: false };

interface ToolCommand {
  command: string;
  label: string;
  keys?: string;
  pressed?: keyof FormatState;
}

// The toolbar shows each command as its usual glyph; the label stays its accessible name and tooltip.
const TOOL_ICONS: Record<string, ReactNode> = {
  undo: <Undo2 aria-hidden="true" />,
  redo: <Redo2 aria-hidden="true" />,
  bold: <Bold aria-hidden="true" />,
  italic: <Italic aria-hidden="true" />,
  underline: <Underline aria-hidden="true" />,
  insertUnorderedList: <List aria-hidden="true" />,
  insertOrderedList: <ListOrdered aria-hidden="true" />,
  removeFormat: <RemoveFormatting aria-hidden="true" />,
};

export const TOOL_COMMANDS: readonly ToolCommand[] = [
  { command: "undo", label: "Отменить изменение", keys: "Ctrl+Z" },
  { command: "redo", label: "Повторить изменение", keys: "Ctrl+Shift+Z" },
  { command: "bold", label: "Жирный", keys: "Ctrl+B", pressed: "bold" },
  { command: "italic", label: "Курсив", keys: "Ctrl+I", pressed: "italic" },
  { command: "underline", label: "Подчёркивание", keys: "Ctrl+U", pressed: "underline" },
  { command: "insertUnorderedList", label: "Маркированный список", pressed: "insertUnorderedList" },
  { command: "insertOrderedList", label: "Нумерованный список", pressed: "insertOrderedList" },
  { command: "removeFormat", label: "Очистить форматирование" },
];

/** The editor's command for a key combination, or null. */
export function shortcutCommand(event: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }): string | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === "z") return event.shiftKey ? "redo" : "undo";
  if (event.shiftKey) return null;
  if (key === "b") return "bold";
  if (key === "i") return "italic";
  if (key === "u") return "underline";
  return null;
}

// Line breaks a block asks for around itself when the editor's markup is read as text: paragraphs
// and material blocks stand apart by an empty line, the editor's own line divisions by one break.
const BLOCK_BREAKS: Record<string, number> = {
  P: 2, SECTION: 2, UL: 2, OL: 2, H1: 2, H2: 2, H3: 2, H4: 2, H5: 2, H6: 2, BLOCKQUOTE: 2, PRE: 2, DIV: 1, LI: 1,
};

const isBlank = (node: Node) => node.nodeType === Node.TEXT_NODE && /^[ \t\r\n]*$/.test(node.nodeValue ?? "");

function listMarker(item: Element): string {
  const list = item.parentElement;
  if (list?.tagName !== "OL") return "- ";
  const items = [...list.children].filter((child) => child.tagName === "LI");
  return `${items.indexOf(item) + 1}. `;
}

/**
 * The editor's message as plain text: paragraphs and material blocks apart by an empty line, list
 * items as "- " or numbered lines, line breaks kept, white space collapsed as it is shown,
 * non-breaking spaces as spaces, trimmed. The same in every engine (and in tests, where no layout
 * exists), unlike the engine's own reading of rendered text.
 */
export function editorText(editor: HTMLElement): string {
  const items: (string | number)[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const text = (node.nodeValue ?? "").replace(/[ \t\r\n]+/g, " ");
      if (text !== "") items.push(text);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const element = node as Element;
    if (element.tagName === "BR") {
      const parent = element.parentElement;
      let next = element.nextSibling;
      while (next && isBlank(next)) next = next.nextSibling;
      const closesBlock = next === null && parent !== null && (parent === editor || parent.tagName in BLOCK_BREAKS);
      // A break that ends a block draws nothing, except as the only content of an empty line.
      if (!closesBlock) items.push("\n");
      else if ((parent!.textContent ?? "").trim() === "") items.push("");
      return;
    }
    const breaks = BLOCK_BREAKS[element.tagName] ?? 0;
    if (breaks > 0) items.push(breaks);
    if (element.tagName === "LI") items.push(listMarker(element));
    element.childNodes.forEach(walk);
    if (breaks > 0) items.push(breaks);
  };
  editor.childNodes.forEach(walk);

  let out = "";
  let pending = 0;
  for (const item of items) {
    if (typeof item === "number") {
      pending = Math.max(pending, item);
      continue;
    }
    if (/^ +$/.test(item) && (pending > 0 || out === "" || out.endsWith("\n"))) continue;
    if (pending > 0 && out !== "") out += "\n".repeat(pending);
    pending = 0;
    out += item;
  }
  return out
    .split("\n")
    .map((line) => line.replace(/^ +| +$/g, ""))
    .join("\n")
    .replace(/\u00a0/g, " ")
    .trim();
}

/** At most `limit` characters, never cutting a character in two. */
function clip(text: string, limit: number): string {
  return Array.from(text).slice(0, limit).join("");
}

function execute(command: string, value?: string): boolean {
  try {
    return typeof document.execCommand === "function" && document.execCommand(command, false, value);
  } catch {
    return false;
  }
}

function queryState(command: string): boolean {
  try {
    return typeof document.queryCommandState === "function" && document.queryCommandState(command);
  } catch {
    return false;
  }
}

/** Inserts text at the selection inside the editor, for engines without the insertText command. */
function insertPlainText(editor: HTMLElement, text: string): void {
  const selection = window.getSelection();
  const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
  const node = document.createTextNode(text);
  if (range && editor.contains(range.commonAncestorContainer)) {
    range.deleteContents();
    range.insertNode(node);
    range.setStartAfter(node);
    range.collapse(true);
    selection!.removeAllRanges();
    selection!.addRange(range);
  } else {
    editor.appendChild(node);
  }
}

export interface EmailDialogProps {
  meetingId: string;
  /** The meeting title as the page shows it; blank means untitled. */
  title: string;
  accountEmail: string | null;
  texts: SectionTexts;
  onSent: () => void;
  onClose: () => void;
}

interface Opening {
  recipients: string[];
  selected: SectionId[];
  subject: string;
  html: string;
  text: string;
  key: string;
}

export function EmailDialog({ meetingId, title, accountEmail, texts, onSent, onClose }: EmailDialogProps) {
  const { t } = useLocalization();
  const labels: Record<SectionId, string> = {
    summary: t(SECTION_LABELS.summary),
    transcript: t(SECTION_LABELS.transcript),
    chat: t(SECTION_LABELS.chat),
  };
  const labelsRef = useRef(labels);
  labelsRef.current = labels;

  // The dialog is mounted when it opens, so these are the opening defaults.
  const [opening] = useState<Opening>(() => {
    const own = (accountEmail ?? "").trim().toLowerCase();
    const selected: SectionId[] = texts.summary.trim() !== "" ? ["summary"] : [];
    const greeting = t(DEFAULT_GREETING).trim();
    const shownTitle = title.trim() !== "" ? title.trim() : t("Без названия");
    return {
      recipients: own !== "" ? [own] : [],
      selected,
      subject: clip(`${t("Итоги встречи")}: ${shownTitle}`, MAX_SUBJECT),
      html: messageHtml(greeting, new Set(selected), texts, labels),
      text: messageText(greeting, new Set(selected), texts, labels),
      key: newIdempotencyKey(),
    };
  });

  const [recipients, setRecipientsState] = useState(opening.recipients);
  const [typed, setTypedState] = useState("");
  const [recipientError, setRecipientError] = useState("");
  const [selected, setSelected] = useState(opening.selected);
  const [subject, setSubject] = useState(opening.subject);
  const [text, setText] = useState(opening.text);
  const [formats, setFormats] = useState<FormatState>(NO_FORMATS);
  const [sending, setSending] = useState(false);
  const [messageError, setMessageError] = useState("");

  // What the event handlers read: the latest values, whatever render they were made in.
  const recipientsRef = useRef(opening.recipients);
  const typedRef = useRef("");
  const htmlRef = useRef(opening.html);
  const textRef = useRef(opening.text);
  const keyRef = useRef(opening.key);
  const sendingRef = useRef(false);
  const selectedRef = useRef(opening.selected);
  const savedRange = useRef<Range | null>(null);
  const editorRef = useRef<HTMLDivElement | null>(null);
  const dialogRef = useRef<HTMLDivElement | null>(null);
  const mounted = useRef(true);

  const setRecipients = (list: string[]) => {
    recipientsRef.current = list;
    setRecipientsState(list);
  };
  const setTyped = (value: string) => {
    typedRef.current = value;
    setTypedState(value);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useLayoutEffect(() => {
    if (editorRef.current) editorRef.current.innerHTML = opening.html;
    // The focus moves into the dialog, so that Escape and Tab work in it at once.
    dialogRef.current?.focus();
  }, [opening]);

  const readFormats = useCallback(() => {
    setFormats({
      bold: queryState("bold"),
      italic: queryState("italic"),
      underline: queryState("underline"),
      insertUnorderedList: queryState("insertUnorderedList"),
      insertOrderedList: queryState("insertOrderedList"),
    });
  }, []);

  /** Takes the editor's current markup and text as the message. */
  const readBack = useCallback(() => {
    const editor = editorRef.current;
    if (!editor) return;
    htmlRef.current = editor.innerHTML;
    textRef.current = editorText(editor);
    setText(textRef.current);
  }, []);

  // The toolbar works on the last selection made inside the editor.
  useEffect(() => {
    const onSelection = () => {
      const editor = editorRef.current;
      const selection = window.getSelection();
      if (!editor || !selection || selection.rangeCount === 0) return;
      const range = selection.getRangeAt(0);
      if (!editor.contains(range.commonAncestorContainer)) return;
      savedRange.current = range.cloneRange();
      readFormats();
    };
    document.addEventListener("selectionchange", onSelection);
    return () => document.removeEventListener("selectionchange", onSelection);
  }, [readFormats]);

  const runCommand = (command: string) => {
    const editor = editorRef.current;
    if (!editor || sendingRef.current) return;
    editor.focus();
    const selection = window.getSelection();
    if (savedRange.current && selection && editor.contains(savedRange.current.commonAncestorContainer)) {
      selection.removeAllRanges();
      selection.addRange(savedRange.current);
    }
    execute(command);
    readFormats();
    readBack();
  };

  /** Adds the typed addresses; the list to send to, or null when they could not be added. */
  const commitTyped = (): string[] | null => {
    if (typedRef.current.trim() === "") return recipientsRef.current;
    const result = commitRecipients(recipientsRef.current, typedRef.current);
    if (!result.ok) {
      setRecipientError(result.error);
      return null;
    }
    setRecipients(result.recipients);
    setTyped("");
    setRecipientError("");
    return result.recipients;
  };

  const toggleSection = (id: SectionId) => {
    if (sendingRef.current || texts[id].trim() === "") return;
    const before = selectedRef.current;
    const after = SECTION_ORDER.filter((section) => (section === id ? !before.includes(section) : before.includes(section)));
    const editor = editorRef.current;
    const current = editor ? editor.innerHTML : htmlRef.current;
    const next = rewriteSections(current, new Set(before), new Set(after), texts, labelsRef.current);
    if (editor && next !== current) editor.innerHTML = next;
    else if (!editor) htmlRef.current = next;
    selectedRef.current = after;
    setSelected(after);
    readBack();
  };

  const close = () => {
    if (!sendingRef.current) onClose();
  };

  const send = async () => {
    if (sendingRef.current || selectedRef.current.length === 0) return;
    const list = commitTyped();
    // A typed address that could not be added stops the send: mailing only the others would
    // quietly leave out someone the user meant to include.
    if (list === null) return;
    if (list.length === 0) {
      setRecipientError(NO_RECIPIENT);
      return;
    }
    const editor = editorRef.current;
    const html = (editor ? editor.innerHTML.trim() : "") || htmlRef.current;
    const body = (editor ? editorText(editor) : "") || textRef.current;
    const problem = messageProblem(body, html);
    if (problem !== null) {
      setMessageError(t(problem));
      return;
    }
    sendingRef.current = true;
    setSending(true);
    setMessageError("");
    try {
      const answer = await sendMeetingEmail(meetingId, {
        recipients: list,
        sections: selectedRef.current,
        subject,
        text: body,
        html,
        idempotencyKey: keyRef.current,
      });
      if (!mounted.current) return;
      const outcome = sendOutcome(answer);
      if (outcome.kind === "sent") {
        sendingRef.current = false;
        onSent();
        return;
      }
      if (outcome.kind === "partial-unknown") {
        setMessageError(t(outcome.error));
      } else {
        setRecipients(outcome.recipients);
        keyRef.current = newIdempotencyKey();
        setMessageError(`${t("Не отправлено")}: ${outcome.recipients.join(", ")}. ${t("Остальным получателям письмо отправлено.")}`);
      }
    } catch (error) {
      if (!mounted.current) return;
      console.warn("[meeting] email:", error);
      setMessageError(formatUserError(error, t(SEND_FAILED), t));
      // Only a send that surely reached nobody may go again as a new e-mail; an uncertain one
      // keeps its key so that the service recognises the retry.
      if (failureNeedsNewKey(failureText(error))) keyRef.current = newIdempotencyKey();
    } finally {
      sendingRef.current = false;
      if (mounted.current) setSending(false);
    }
  };

  const onRecipientKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" || event.key === "," || event.key === ";") {
      event.preventDefault();
      commitTyped();
    }
  };

  const onEditorKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const command = shortcutCommand(event);
    if (command === null) return;
    event.preventDefault();
    runCommand(command);
  };

  const full = recipients.length >= MAX_RECIPIENTS;
  const canSend =
    !sending && subject.trim() !== "" && text.trim() !== "" && selected.length > 0 && (recipients.length > 0 || typed.trim() !== "");

  return (
    <div
      ref={dialogRef}
      tabIndex={-1}
      role="dialog"
      aria-modal="true"
      aria-label={t("Отправить материалы встречи")}
      data-email-dialog
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          close();
        }
      }}
    >
      <div className="flex max-h-full w-full max-w-2xl flex-col gap-4 overflow-auto rounded-xl border bg-popover p-5 text-popover-foreground shadow-xl">
        <h2 className="text-lg font-semibold">{t("Отправить материалы встречи")}</h2>

        <fieldset data-email-sections>
          <legend>{t("Что отправить")}</legend>
          {SECTION_ORDER.map((id) => {
            const empty = texts[id].trim() === "";
            return (
              <label key={id} className="mr-4 inline-flex items-center gap-2 text-sm">
                <input
                  type="checkbox"
                  data-email-section={id}
                  checked={selected.includes(id)}
                  disabled={empty || sending}
                  onChange={() => toggleSection(id)}
                />{" "}
                {labels[id]}
                {empty ? ` ${t("(пусто)")}` : ""}
              </label>
            );
          })}
        </fieldset>

        <div>
          <p id="email-recipients-label">{t("Получатели")}</p>
          <ul aria-labelledby="email-recipients-label" data-email-recipients className="flex flex-wrap gap-1">
            {recipients.map((address) => (
              <li key={address} data-email-recipient={address} className="inline-flex items-center gap-1 rounded-full border bg-muted py-0.5 pr-1 pl-3 text-sm">
                {address}{" "}
                <button
                  type="button"
                  aria-label={`${t("Удалить")} ${address}`}
                  disabled={sending}
                  onClick={() => setRecipients(recipientsRef.current.filter((item) => item !== address))}
                  className="inline-flex size-5 items-center justify-center rounded-full text-muted-foreground hover:bg-accent hover:text-foreground"
                >
                  <X className="size-3.5" aria-hidden="true" />
                </button>
              </li>
            ))}
          </ul>
          {!full && (
            <div className="flex gap-2">
              <input
                type="text"
                inputMode="email"
                data-email-recipient-input
                aria-label={t("Добавить email")}
                placeholder={t("Добавить email")}
                value={typed}
                disabled={sending}
                onChange={(event) => {
                  setTyped(event.target.value);
                  setRecipientError("");
                }}
                onKeyDown={onRecipientKey}
                onBlur={() => {
                  if (typedRef.current.trim() !== "") commitTyped();
                }}
              />
              <button type="button" data-email-recipient-add disabled={sending} onClick={() => commitTyped()}>
                {t("Добавить")}
              </button>
            </div>
          )}
          {recipientError !== "" && (
            <p role="alert" data-email-recipient-error>
              {t(recipientError)}
            </p>
          )}
        </div>

        <label className="flex flex-col gap-1.5 text-sm font-medium">
          {t("Отправитель")}
          <input type="text" readOnly value={REPORT_SENDER} data-email-sender />
        </label>

        <label className="flex flex-col gap-1.5 text-sm font-medium">
          {t("Тема письма")}
          <input
            type="text"
            data-email-subject
            maxLength={MAX_SUBJECT}
            value={subject}
            disabled={sending}
            onChange={(event) => setSubject(clip(event.target.value, MAX_SUBJECT))}
          />
        </label>

        <div>
          <div role="toolbar" aria-label={t("Форматирование текста")} data-email-toolbar className="flex flex-wrap gap-0.5 rounded-t-md border border-b-0 bg-muted/50 p-1">
            {TOOL_COMMANDS.map((tool) => (
              <button
                key={tool.command}
                type="button"
                tabIndex={-1}
                data-command={tool.command}
                aria-label={t(tool.label)}
                title={tool.keys ? `${t(tool.label)} (${tool.keys})` : t(tool.label)}
                aria-pressed={tool.pressed ? formats[tool.pressed] : undefined}
                disabled={sending}
                // The editor keeps the focus and its selection.
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => runCommand(tool.command)}
                className="inline-flex size-8 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground disabled:opacity-50 aria-pressed:bg-brand-soft aria-pressed:text-primary [&_svg]:size-4"
              >
                {TOOL_ICONS[tool.command]}
              </button>
            ))}
          </div>
          <div
            ref={editorRef}
            role="textbox"
            aria-multiline="true"
            aria-label={t("Текст письма")}
            data-email-editor
            contentEditable={!sending}
            suppressContentEditableWarning
            spellCheck
            className="min-h-40 rounded-b-md border bg-background p-3 text-sm focus-visible:outline-none [&_ol]:list-decimal [&_ol]:pl-5 [&_ul]:list-disc [&_ul]:pl-5"
            onInput={() => {
              readBack();
              readFormats();
            }}
            onKeyDown={onEditorKey}
            onKeyUp={readFormats}
            onMouseUp={readFormats}
            onPaste={(event) => {
              event.preventDefault();
              const editor = editorRef.current;
              if (!editor || sendingRef.current) return;
              const plain = event.clipboardData.getData("text/plain");
              if (plain === "") return;
              if (!execute("insertText", plain)) insertPlainText(editor, plain);
              readBack();
            }}
            onDragOver={(event) => {
              event.preventDefault();
              event.dataTransfer.dropEffect = "none";
            }}
            onDrop={(event) => event.preventDefault()}
          />
          {messageError !== "" && (
            <p role="alert" data-email-message-error>
              {messageError}
            </p>
          )}
        </div>

        <div className="flex justify-end gap-2">
          <button type="button" data-email-cancel disabled={sending} onClick={close}>
            {t("Отмена")}
          </button>
          <button type="button" data-email-send disabled={!canSend} onClick={() => void send()}>
            {sending ? t("Отправляем…") : t("Отправить")}
          </button>
        </div>
      </div>
    </div>
  );
}

export interface EmailButtonProps {
  meetingId: string;
  title: string;
  accountEmail: string | null;
  /** The summary and the chat in their copy forms (empty when there is none), read at the click. */
  materials: () => { summary: string; chat: string };
  /** The whole transcript in its copy form. */
  loadTranscriptText: () => Promise<string>;
  disabled: boolean;
}

/** "Отправить на email": loads the whole transcript, then opens the dialog. */
export function EmailButton({ meetingId, title, accountEmail, materials, loadTranscriptText, disabled }: EmailButtonProps) {
  const { t } = useLocalization();
  const [texts, setTexts] = useState<SectionTexts | null>(null);
  const [loading, setLoading] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const open = async () => {
    if (loading) return;
    setLoading(true);
    try {
      const transcript = await loadTranscriptText();
      if (!mounted.current) return;
      setTexts({ ...materials(), transcript });
    } catch (error) {
      // A read for a load that was replaced meanwhile is no failure of this one.
      if (!mounted.current || (error instanceof Error && error.message === SUPERSEDED)) return;
      console.warn("[meeting] full transcript for e-mail:", error);
      toast.error(t(SNAPSHOT_FAILED));
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  return (
    <>
      <Button type="button" variant="outline" size="sm" data-email-open disabled={disabled || loading} onClick={() => void open()}>
        <Mail aria-hidden="true" />
        {t("Отправить на email")}
      </Button>
      {texts && (
        <EmailDialog
          meetingId={meetingId}
          title={title}
          accountEmail={accountEmail}
          texts={texts}
          onSent={() => {
            toast.success(t(EMAIL_SENT));
            setTexts(null);
          }}
          onClose={() => setTexts(null)}
        />
      )}
    </>
  );
}
