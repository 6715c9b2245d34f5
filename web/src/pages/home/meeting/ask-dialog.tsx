// The dialog for questions about a finished meeting: the earlier questions of the meeting's chat,
// the questions of this session with their answers, optional attached files, cancelling, and
// copying the conversation. One question at a time; every answer is checked against the question
// it belongs to (a cancelled question's late answer only reaches the page's chat tab).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { FileText, Paperclip } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";
import { formatUserError } from "@/lib/errors";
import {
  ACCEPTED_EXTENSIONS,
  chooseAttachments,
  MAX_FILES,
  rejectedAttachment,
  type AskResult,
} from "@/lib/meeting-page/asks";
import type { ChatAttachment, ChatSource, ChatTurn } from "@/lib/meeting-page/chat-turns";
import { askAboutMeeting, askAboutMeetingWithFiles } from "@/lib/meeting-page/client";
import { AttachmentChips, useSizeText, validAttachments } from "./attachments";
import { AnswerText, SourceList } from "./chat-tab";

export const PICKER_ACCEPT = ACCEPTED_EXTENSIONS.map((extension) => `.${extension}`).join(",");
export const COPIED_LABEL_MS = 1_500;

export interface AskMessage {
  /** Negative for messages made from a chat turn (−2 × id, −2 × id − 1), positive for the session's own. */
  id: number;
  role: "user" | "assistant";
  text: string;
  attachments: ChatAttachment[];
  /** Files still being sent with the question. */
  queued: number;
  time: string;
  sources: ChatSource[];
  loading: boolean;
}

interface Chosen {
  id: string;
  file: File;
  preview: string | null;
  error: boolean;
}

interface InFlight {
  generation: number;
  questionId: number;
  answerId: number;
  question: string;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Hours and minutes of an instant in local time, two digits each. */
export function clockOf(ms: number): string {
  const date = new Date(Number.isFinite(ms) ? ms : Date.now());
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** The question and answer messages of one chat turn. */
export function turnMessages(turn: ChatTurn): AskMessage[] {
  const time = clockOf(turn.ts_ms);
  return [
    {
      id: -2 * turn.id,
      role: "user",
      text: turn.question ?? "",
      attachments: validAttachments(turn.attachments),
      queued: 0,
      time,
      sources: [],
      loading: false,
    },
    {
      id: -2 * turn.id - 1,
      role: "assistant",
      text: turn.response,
      attachments: [],
      queued: 0,
      time,
      sources: Array.isArray(turn.sources) ? turn.sources : [],
      loading: false,
    },
  ];
}

/** The earlier free questions of the meeting, as messages. */
export function historyMessages(turns: readonly ChatTurn[]): AskMessage[] {
  return turns
    .filter((turn) => turn.button === "freeform" && typeof turn.question === "string" && turn.question.trim() !== "")
    .flatMap(turnMessages);
}

/** The turn an answer makes, as the page's chat tab keeps it. */
export function answerTurn(meetingId: string, question: string, result: AskResult, now: number = Date.now()): ChatTurn {
  const asked = typeof result.asked_at === "string" ? Date.parse(result.asked_at) : Number.NaN;
  return {
    id: result.id,
    meeting_id: meetingId,
    ts_ms: Number.isFinite(asked) ? asked : now,
    button: "freeform",
    question,
    response: typeof result.answer === "string" ? result.answer : "",
    sources: Array.isArray(result.sources) ? (result.sources as ChatSource[]) : [],
    attachments: validAttachments(result.attachments),
  };
}

/** A refusal of the attachment choice in the interface language (the file name stays as it is). */
function noticeText(notice: string, t: (text: string) => string): string {
  for (const suffix of ["неподдерживаемый формат", "файл больше 20 МБ"]) {
    if (notice.endsWith(`: ${suffix}`)) return `${notice.slice(0, -suffix.length - 2)}: ${t(suffix)}`;
  }
  return t(notice);
}

function releasePreviews(files: readonly Chosen[]): void {
  for (const file of files) if (file.preview) URL.revokeObjectURL(file.preview);
}

export interface AskDialogProps {
  meetingId: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Sent as soon as the dialog is open, then reported as consumed. */
  initialQuestion: string | null;
  onInitialConsumed: () => void;
  turns: readonly ChatTurn[];
  transcriptBaseMs: number;
  onTurn: (turn: ChatTurn) => void;
  onHasMessages: (has: boolean) => void;
  /** Text typed elsewhere that continues in the question field (not sent), then reported as consumed. */
  draft?: string | null;
  onDraftConsumed?: () => void;
}

export function AskDialog(props: AskDialogProps) {
  const { t } = useLocalization();
  const sizeText = useSizeText();
  const { meetingId, open, onOpenChange, initialQuestion, onInitialConsumed, turns, transcriptBaseMs, onTurn, onHasMessages, draft, onDraftConsumed } = props;

  const [session, setSession] = useState<AskMessage[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [files, setFiles] = useState<Chosen[]>([]);
  const [copied, setCopied] = useState(false);

  const nextId = useRef(1);
  const generation = useRef(0);
  const inFlight = useRef<InFlight | null>(null);
  const busyRef = useRef(false);
  const inputRef = useRef(input);
  inputRef.current = input;
  const filesRef = useRef(files);
  filesRef.current = files;
  const meetingRef = useRef(meetingId);
  const mounted = useRef(true);
  // Leaving the page stops the status reads of a question still on its way.
  const leaving = useRef<AbortController | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLOListElement>(null);
  const copiedTimer = useRef<number | undefined>(undefined);
  const onTurnRef = useRef(onTurn);
  onTurnRef.current = onTurn;

  const history = useMemo(() => historyMessages(turns), [turns]);
  const messages = useMemo(() => {
    // An answered question of this session also arrives in the history once the page has it.
    const known = new Set(history.map((message) => message.id));
    return [...history, ...session.filter((message) => !known.has(message.id))];
  }, [history, session]);

  useEffect(() => {
    mounted.current = true;
    const controller = new AbortController();
    leaving.current = controller;
    return () => {
      mounted.current = false;
      controller.abort();
      window.clearTimeout(copiedTimer.current);
      releasePreviews(filesRef.current);
    };
  }, []);

  useEffect(() => {
    onHasMessages(messages.length > 0);
  }, [messages.length, onHasMessages]);

  useLayoutEffect(() => {
    const element = list.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [messages, open]);

  const setBusyState = (value: boolean) => {
    busyRef.current = value;
    setBusy(value);
  };

  const cancel = useCallback(() => {
    const flight = inFlight.current;
    generation.current += 1;
    inFlight.current = null;
    busyRef.current = false;
    setBusy(false);
    if (flight) {
      setInput((current) => (current === "" ? flight.question : current));
      setSession((current) => current.filter((m) => m.id !== flight.questionId && m.id !== flight.answerId));
    } else {
      setSession((current) => current.filter((m) => !m.loading));
    }
  }, []);

  // Another meeting: nothing of the previous one stays.
  useEffect(() => {
    if (meetingRef.current === meetingId) return;
    meetingRef.current = meetingId;
    cancel();
    setSession([]);
    releasePreviews(filesRef.current);
    setFiles([]);
    setInput("");
    setError("");
  }, [meetingId, cancel]);

  const ask = useCallback(
    async (raw: string) => {
      const question = raw.trim();
      if (question === "" || busyRef.current) return;
      const asking = meetingId;
      const chosen = filesRef.current;
      const generationOf = ++generation.current;
      setBusyState(true);
      setError("");
      setFiles((current) => current.map((file) => (file.error ? { ...file, error: false } : file)));
      if (inputRef.current === raw) setInput("");
      const questionId = nextId.current++;
      const answerId = nextId.current++;
      const time = clockOf(Date.now());
      inFlight.current = { generation: generationOf, questionId, answerId, question };
      setSession((current) => [
        ...current,
        { id: questionId, role: "user", text: question, attachments: [], queued: chosen.length, time, sources: [], loading: false },
        { id: answerId, role: "assistant", text: "", attachments: [], queued: 0, time, sources: [], loading: true },
      ]);
      const ours = () => inFlight.current?.generation === generationOf;
      try {
        const result =
          chosen.length > 0
            ? await askAboutMeetingWithFiles(asking, question, chosen.map((file) => file.file), "", undefined, leaving.current?.signal)
            : await askAboutMeeting(asking, question, undefined, leaving.current?.signal);
        if (!mounted.current || meetingRef.current !== asking) return;
        const turn = answerTurn(asking, question, result);
        const usable = Number.isSafeInteger(turn.id) && turn.id > 0;
        if (!ours()) {
          if (usable) onTurnRef.current(turn);
          return;
        }
        const shown = usable
          ? turnMessages(turn)
          : turnMessages({ ...turn, id: 0 }).map((message, index) => ({ ...message, id: index === 0 ? questionId : answerId }));
        setSession((current) => current.flatMap((m) => (m.id === questionId ? shown : m.id === answerId ? [] : [m])));
        releasePreviews(chosen);
        const sent = new Set(chosen.map((file) => file.id));
        setFiles((current) => current.filter((file) => !sent.has(file.id)));
        if (usable) onTurnRef.current(turn);
      } catch (failure) {
        if (!mounted.current || meetingRef.current !== asking || !ours()) return;
        console.warn("[ask] question failed:", failure);
        setSession((current) => current.filter((m) => m.id !== questionId && m.id !== answerId));
        setInput((current) => (current === "" ? question : current));
        setError(formatUserError(failure, t("Не удалось получить ответ"), t));
        const rejected = rejectedAttachment(failure);
        if (rejected !== null) {
          setFiles((current) => current.map((file) => (file.file.name === rejected ? { ...file, error: true } : file)));
        }
      } finally {
        if (mounted.current && ours()) {
          inFlight.current = null;
          setBusyState(false);
        }
      }
    },
    [meetingId, t],
  );

  useEffect(() => {
    if (!open || initialQuestion === null) return;
    onInitialConsumed();
    if (busyRef.current) setInput((current) => (current === "" ? initialQuestion : current));
    else void ask(initialQuestion);
  }, [open, initialQuestion, onInitialConsumed, ask]);

  // A draft joins the field before the next key event can arrive (layout effects run in the same
  // commit as the opening), and the caret goes after it so that further typing continues it.
  const field = useRef<HTMLTextAreaElement>(null);
  const caretToEnd = useRef(false);
  useLayoutEffect(() => {
    if (!open || draft === null || draft === undefined || draft === "") return;
    onDraftConsumed?.();
    caretToEnd.current = true;
    setInput((current) => (current === "" || /\s$/.test(current) ? current + draft : `${current} ${draft}`));
  }, [open, draft, onDraftConsumed]);
  useLayoutEffect(() => {
    const element = field.current;
    if (!caretToEnd.current || !element) return;
    caretToEnd.current = false;
    element.focus();
    element.setSelectionRange(element.value.length, element.value.length);
  }, [input]);

  const close = () => {
    cancel();
    onOpenChange(false);
  };

  const choose = (offered: File[]) => {
    const { added, notices } = chooseAttachments(
      filesRef.current.map((file) => file.file),
      offered,
    );
    for (const notice of notices) toast.error(noticeText(notice, t));
    if (added.length > 0) {
      setFiles((current) => [
        ...current,
        ...added.map((file) => ({
          id: crypto.randomUUID(),
          file,
          preview: file.type.startsWith("image/") ? URL.createObjectURL(file) : null,
          error: false,
        })),
      ]);
    }
    setError("");
    if (picker.current) picker.current.value = "";
  };

  const remove = (id: string) => {
    setFiles((current) => {
      releasePreviews(current.filter((file) => file.id === id));
      return current.filter((file) => file.id !== id);
    });
  };

  const copyConversation = () => {
    const text = messages
      .filter((message) => !message.loading)
      .map((message) => `${message.role === "user" ? t("Вопрос") : t("Ответ")}: ${message.text}`)
      .join("\n\n");
    navigator.clipboard.writeText(text).then(
      () => {
        toast.success(t("Переписка скопирована"), { id: "ask-copied" });
        setCopied(true);
        window.clearTimeout(copiedTimer.current);
        copiedTimer.current = window.setTimeout(() => {
          if (mounted.current) setCopied(false);
        }, COPIED_LABEL_MS);
      },
      (failure) => {
        console.warn("[ask] clipboard write failed:", failure);
        toast.error(t("Не удалось скопировать"), { id: "clipboard-error" });
      },
    );
  };

  if (!open) return null;
  const canCopy = messages.some((message) => !message.loading);

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={t("Спросить о встрече")}
      data-ask-dialog
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
      onKeyDown={(event) => {
        if (event.key === "Escape" && !event.defaultPrevented && !document.querySelector("[data-attachment-viewer]")) close();
      }}
    >
      <div className="flex h-[min(640px,90vh)] w-[min(760px,95vw)] flex-col gap-3 rounded-lg border bg-background p-4 shadow-xl">
        <div className="flex items-center justify-between gap-2">
          <h2 className="font-semibold">{t("Спросить о встрече")}</h2>
          <div className="flex gap-2">
            {canCopy && (
              <button type="button" data-ask-copy onClick={copyConversation}>
                {copied ? t("Скопировано") : t("Копировать")}
              </button>
            )}
            <button type="button" data-ask-close onClick={close}>
              {t("Закрыть")}
            </button>
          </div>
        </div>
        <ol ref={list} className="flex flex-1 flex-col gap-3 overflow-y-auto" data-ask-messages>
          {messages.map((message) => (
            <li key={message.id} data-message-id={message.id} data-role={message.role} className={message.role === "user" ? "self-end" : ""}>
              {message.role === "user" ? (
                <div className="rounded-lg bg-muted px-3 py-2" data-question-bubble>
                  <p className="whitespace-pre-wrap">{message.text}</p>
                  {message.queued > 0 ? (
                    <p className="text-xs text-muted-foreground" data-processing>
                      {message.queued === 1 ? t("Обрабатываем вложение…") : t("Обрабатываем вложения…")}
                    </p>
                  ) : (
                    <AttachmentChips meetingId={meetingId} attachments={message.attachments} />
                  )}
                </div>
              ) : message.loading ? (
                <p role="status" data-answer-placeholder className="text-muted-foreground">
                  {t("Ждём ответ")}
                </p>
              ) : (
                <div data-answer>
                  <span className="text-xs tabular-nums text-muted-foreground">{message.time}</span>
                  <AnswerText text={message.text} />
                  <SourceList sources={message.sources} transcriptBaseMs={transcriptBaseMs} />
                </div>
              )}
            </li>
          ))}
        </ol>
        {files.length > 0 && (
          <ul className="flex flex-wrap gap-2" data-chosen-files>
            {files.map((file) => (
              <li key={file.id} data-chosen-file={file.file.name} className="flex items-center gap-1 rounded border px-2 py-1 text-xs">
                {file.preview ? <img src={file.preview} alt="" className="h-6 w-6 rounded object-cover" /> : <FileText size={14} aria-hidden />}
                <span className="max-w-[10rem] truncate">{file.file.name}</span>
                {file.error ? (
                  <span className="text-red-600" data-file-error>
                    {t("Нужно исправить файл")}
                  </span>
                ) : (
                  <span className="text-muted-foreground">{sizeText(file.file.size)}</span>
                )}
                <button type="button" aria-label={`${t("Убрать")} ${file.file.name}`} onClick={() => remove(file.id)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="flex items-end gap-2">
          <button
            type="button"
            aria-label={t("Прикрепить файл")}
            title={t("Прикрепить файл")}
            data-ask-attach
            disabled={busy || files.length >= MAX_FILES}
            onClick={() => picker.current?.click()}
          >
            <Paperclip size={16} aria-hidden />
          </button>
          <input
            ref={picker}
            type="file"
            multiple
            accept={PICKER_ACCEPT}
            hidden
            data-ask-picker
            onChange={(event) => choose(Array.from(event.currentTarget.files ?? []))}
          />
          <textarea
            ref={field}
            className="min-h-[2.5rem] flex-1 rounded border px-2 py-1"
            aria-label={t("Спросить о встрече…")}
            placeholder={t("Спросить о встрече…")}
            value={input}
            autoFocus
            data-ask-input
            onChange={(event) => setInput(event.target.value)}
            onKeyDown={(event) => {
              if (event.key !== "Enter" || event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
              if (event.nativeEvent.isComposing || event.keyCode === 229) return;
              event.preventDefault();
              void ask(input);
            }}
          />
          {busy ? (
            <button type="button" data-ask-cancel onClick={cancel}>
              {t("Отменить вопрос")}
            </button>
          ) : (
            <button type="button" data-ask-send disabled={input.trim() === ""} onClick={() => void ask(input)}>
              {t("Отправить вопрос")}
            </button>
          )}
        </div>
        {error !== "" && (
          <p role="alert" className="text-sm text-red-600" data-ask-error>
            {error}
          </p>
        )}
      </div>
    </div>
  );
}
