// The meeting page of the home window: one meeting's title and start, its summary (with
// regeneration inside the service's daily limit) and its transcript, and the button that continues
// the meeting in the overlay. Every asynchronous answer is checked against the load it belongs to
// (mounted, same meeting, same generation) and dropped otherwise.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Copy, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/button";
import { useRouteLocation, useRouteSearch } from "./hash-route";
import { formatUserError } from "@/lib/errors";
import { detectWindowsPlatform, invoke } from "@/lib/ipc";
import { returnToActiveMeeting } from "@/lib/native";
import { useLocalization } from "@/lib/i18n/provider";
import { finishMeeting, getMeeting, patchMeeting, resumeMeeting, type MeetingRecord } from "@/lib/meetings";
import { readChatTurns, regenerateSummary, readTranscriptPage } from "@/lib/meeting-page/client";
import {
  buildInstruction,
  detailLevel,
  httpStatusOf,
  regenerateErrorText,
  regenerationProfileId,
  toggleChoice,
  type RegenerateChoices,
} from "@/lib/meeting-page/regenerate";
import { resumePlan, resumeFailureText } from "@/lib/meeting-page/resume";
import { normalizeRegeneratedSummary, parseMeetingSummary, summaryHasContent, summaryTextLabels, summaryToText, type ClassicSummary, type MeetingSummary } from "@/lib/meeting-page/summary";
import { SaveChain } from "@/lib/meeting-page/save-chain";
import { countConfirmedWords, FIRST_PAGE_LINES, MIN_SUMMARY_WORDS } from "@/lib/meeting-page/transcript";
import { chatToText, durationMinutes } from "@/lib/meeting-page/chat-text";
import type { ChatTurn } from "@/lib/meeting-page/chat-turns";
import { ChatTab } from "./meeting/chat-tab";
import { AskDialog } from "./meeting/ask-dialog";
import { QuestionComposer } from "./meeting/question-composer";
import { listProfiles } from "./profiles/client";
import { reportPhase, timeZoneStore, useAccountEmail } from "./auth";
import { InlineEdit } from "./meeting/inline-edit";
import { SummaryView } from "./meeting/summary-view";
import { EmailButton } from "./meeting/email-dialog";
import { TranscriptTab } from "./meeting/transcript-tab";
import { copyFullTranscript, useMeetingTranscript } from "./meeting/transcript-store";

export const SUMMARY_POLL_MS = 2_000;
export const TITLE_POLL_MS = 2_500;
export const TITLE_POLL_ATTEMPTS = 8;
export const SAVED_NOTICE_ID = "meeting-saved";
export const SAVED_NOTICE_MS = 1_500;

type Tab = "summary" | "transcript" | "chat";
const TABS: readonly Tab[] = ["summary", "transcript", "chat"];

/** The tab a key moves to: Left and Right cycle, Home and End jump to the ends. */
export function tabAfterKey(current: Tab, key: string): Tab | null {
  const index = TABS.indexOf(current);
  if (key === "ArrowRight") return TABS[(index + 1) % TABS.length]!;
  if (key === "ArrowLeft") return TABS[(index + TABS.length - 1) % TABS.length]!;
  if (key === "Home") return TABS[0]!;
  if (key === "End") return TABS[TABS.length - 1]!;
  return null;
}
type LoadState = "loading" | "ready" | "error";

const NO_CHOICES: RegenerateChoices = { volume: null, order: null, freeText: "" };


function startText(startedAt: unknown, locale: string): string {
  if (typeof startedAt !== "string") return "";
  const date = new Date(startedAt);
  if (Number.isNaN(date.getTime())) return "";
  const options: Intl.DateTimeFormatOptions = {
    day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
  };
  try {
    return new Intl.DateTimeFormat(locale, { ...options, timeZone: timeZoneStore.zone ?? undefined }).format(date);
  } catch {
    return new Intl.DateTimeFormat(locale, options).format(date);
  }
}

function hasSummaryStatus(meeting: MeetingRecord): boolean {
  return meeting.summary_status !== undefined && meeting.summary_status !== null;
}

function RegenerateDialog(props: {
  busy: boolean;
  error: string;
  choices: RegenerateChoices;
  onChoices: (choices: RegenerateChoices) => void;
  onSubmit: () => void;
  onClose: () => void;
}) {
  const { t } = useLocalization();
  const { choices, onChoices } = props;
  const option = (label: string, active: boolean, pick: () => void) => (
    <button type="button" aria-pressed={active} disabled={props.busy} onClick={pick}>
      {label}
    </button>
  );
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4">
    <div
      role="dialog"
      aria-modal="true"
      aria-label={t("Обновить сводку")}
      data-regenerate-dialog
      className="flex w-full max-w-md flex-col gap-4 rounded-xl border bg-popover p-5 text-popover-foreground shadow-xl"
    >
      <div className="space-y-1">
        <h2 className="text-lg font-semibold">{t("Обновить сводку")}</h2>
        <p className="text-sm text-muted-foreground">{t("Отметьте, что поменять, или напишите своими словами. Соберём сводку заново.")}</p>
      </div>
      <fieldset>
        <legend>{t("Объём")}</legend>
        {option(t("Короче"), choices.volume === "shorter", () => onChoices({ ...choices, volume: toggleChoice(choices.volume, "shorter") }))}
        {option(t("Подробнее"), choices.volume === "longer", () => onChoices({ ...choices, volume: toggleChoice(choices.volume, "longer") }))}
      </fieldset>
      <fieldset>
        <legend>{t("Порядок")}</legend>
        {option(t("По темам"), choices.order === "topics", () => onChoices({ ...choices, order: toggleChoice(choices.order, "topics") }))}
        {option(t("По ходу разговора"), choices.order === "chronological", () =>
          onChoices({ ...choices, order: toggleChoice(choices.order, "chronological") }),
        )}
      </fieldset>
      <label className="flex flex-col gap-1.5 text-sm font-medium">
        {t("Своими словами")}
        <textarea
          value={choices.freeText}
          placeholder={t("Например: одним абзацем, без задач…")}
          disabled={props.busy}
          onChange={(event) => onChoices({ ...choices, freeText: event.target.value })}
        />
      </label>
      {props.busy && <p role="status" className="text-sm text-muted-foreground">{t("Готовим новую сводку")}</p>}
      {props.error !== "" && <p role="alert" className="text-sm text-destructive">{t(props.error)}</p>}
      <div className="flex justify-end gap-2">
        <button type="button" onClick={props.onClose}>
          {t("Отмена")}
        </button>
        <button type="button" data-regenerate-submit disabled={props.busy} onClick={props.onSubmit}>
          {t("Обновить")}
        </button>
      </div>
    </div>
    </div>
  );
}

export function MeetingPage({ id, header }: { id: string; header?: ReactNode }) {
  const { t, locale } = useLocalization();
  const [, navigate] = useRouteLocation();
  const finishing = new URLSearchParams(useRouteSearch()).get("finishing") === "1";

  const [meeting, setMeeting] = useState<MeetingRecord | null>(null);
  const [summary, setSummary] = useState<MeetingSummary | null>(null);
  const summaryRef = useRef<MeetingSummary | null>(null);
  summaryRef.current = summary;
  const [load, setLoad] = useState<LoadState>("loading");
  const [loadError, setLoadError] = useState("");
  const [detailsLoad, setDetailsLoad] = useState<LoadState>("loading");
  const transcript = useMeetingTranscript(id, meeting?.status, detailsLoad);
  const lines = transcript.state.lines;
  const baseMs = transcript.state.baseMs;
  // The whole transcript as text, loaded once per load and shared by copy and e-mail.
  const fullTranscriptText = transcript.fullTranscriptText;
  const [tab, setTab] = useState<Tab>("summary");
  const [summaryBusy, setSummaryBusy] = useState(false);
  const [summaryError, setSummaryError] = useState(false);
  const [remaining, setRemaining] = useState<number | null>(null);
  const [regenerateOpen, setRegenerateOpen] = useState(false);
  const [choices, setChoices] = useState<RegenerateChoices>(NO_CHOICES);
  const [regenerateError, setRegenerateError] = useState("");
  const [running, setRunning] = useState(false);
  const [resuming, setResuming] = useState(false);
  const [titlePoll, setTitlePoll] = useState(false);
  const accountEmail = useAccountEmail();
  const [turns, setTurns] = useState<ChatTurn[]>([]);
  const [askOpen, setAskOpen] = useState(false);
  const [askQuestion, setAskQuestion] = useState<string | null>(null);
  const [askDraft, setAskDraft] = useState<string | null>(null);
  const [askHasMessages, setAskHasMessages] = useState(false);

  const generation = useRef(0);
  const mounted = useRef(true);
  const autoRequested = useRef(false);
  const profileId = useRef<string | null>(null);
  const runningQuery = useRef(0);
  const titleSaves = useRef(new SaveChain());
  const summarySaves = useRef(new SaveChain());

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const current = useCallback((gen: number) => mounted.current && generation.current === gen, []);

  const refreshRunning = useCallback(() => {
    const query = ++runningQuery.current;
    invoke<boolean>("meeting_active").then(
      (value) => {
        if (mounted.current && query === runningQuery.current) setRunning(value === true);
      },
      (error) => console.warn("[meeting] meeting_active failed:", error),
    );
  }, []);

  // Showing the running meeting's overlay is a Windows-shell feature; the shell says whether it is one.
  const [windowsCompatible] = useState(detectWindowsPlatform);

  const returnToMeeting = useCallback(async () => {
    try {
      await returnToActiveMeeting();
    } catch (error) {
      toast.error(formatUserError(error, t("Не удалось вернуться во встречу"), t));
    }
    refreshRunning();
  }, [refreshRunning, t]);

  useEffect(() => {
    refreshRunning();
    const onVisible = () => {
      if (document.visibilityState === "visible") refreshRunning();
    };
    window.addEventListener("focus", refreshRunning);
    window.addEventListener("lumavexion:meetings-refresh", refreshRunning);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", refreshRunning);
      window.removeEventListener("lumavexion:meetings-refresh", refreshRunning);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [refreshRunning]);

  useEffect(() => {
    listProfiles().then(
      (profiles) => {
        profileId.current = regenerationProfileId(profiles);
      },
      (error) => console.warn("[meeting] profiles failed:", error),
    );
  }, []);

  const applyMeeting = useCallback((record: MeetingRecord) => {
    setMeeting(record);
    setSummaryBusy(record.summary_status === "generating");
    // While a summary edit is still on its way, a record read or saved meanwhile carries the
    // summary without it: keep the shown one, or the next edit would be made on (and save) the
    // old text. The summary save's own answer applies the service's summary.
    if (!summarySaves.current.pending()) {
      const parsed = parseMeetingSummary(record.summary ?? null);
      setSummary(parsed);
      setSummaryError(record.summary_status === "failed" && parsed === null);
    }
    if (typeof record.summary_remaining_today === "number") setRemaining(record.summary_remaining_today);
    setLoad("ready");
  }, []);

  const requestSummary = useCallback(
    async (initial: boolean, request: RegenerateChoices, gen: number): Promise<boolean> => {
      setSummaryBusy(true);
      setSummaryError(false);
      try {
        // A summary written now must start from the saved edits, so it waits for them; their
        // answers may have cleared the busy flag meanwhile.
        await summarySaves.current.idle();
        if (!current(gen)) return false;
        setSummaryBusy(true);
        const answer = await regenerateSummary(id, {
          initial,
          instruction: buildInstruction(request),
          profileId: profileId.current,
          detailLevel: detailLevel(request),
        });
        if (!current(gen)) return false;
        const fresh = normalizeRegeneratedSummary(answer?.summary);
        setSummary(fresh);
        setSummaryBusy(false);
        setSummaryError(fresh === null);
        if (typeof answer?.remaining_today === "number") setRemaining(answer.remaining_today);
        return true;
      } catch (error) {
        if (!current(gen)) return false;
        setSummaryBusy(false);
        setSummaryError(summaryRef.current === null);
        if (initial) console.warn("[meeting] auto-summary failed:", error);
        else setRegenerateError(regenerateErrorText(error));
        return false;
      }
    },
    [id, current],
  );

  const loadDetails = useCallback(
    async (gen: number, record: MeetingRecord | null, parsed: MeetingSummary | null) => {
      setDetailsLoad("loading");
      try {
        const [page, chat] = await Promise.all([
          readTranscriptPage(id, { limit: FIRST_PAGE_LINES, minConfirmedWords: MIN_SUMMARY_WORDS }),
          readChatTurns(id),
        ]);
        if (!current(gen)) return;
        transcript.store.loaded(page);
        setTurns(chat);
        setDetailsLoad("ready");
        const enough = countConfirmedWords(page.lines) >= MIN_SUMMARY_WORDS;
        if (!enough) setTitlePoll(false);
        if (record && parsed === null && enough && !hasSummaryStatus(record) && !autoRequested.current) {
          autoRequested.current = true;
          void requestSummary(true, NO_CHOICES, gen);
        }
      } catch (error) {
        if (!current(gen)) return;
        console.warn("[meeting] transcript/turns load failed:", error);
        setDetailsLoad("error");
      }
    },
    [id, current, requestSummary, transcript.store],
  );

  useEffect(() => {
    const gen = ++generation.current;
    autoRequested.current = false;
    // Saves of the previous load still go out, but their answers belong to that load.
    titleSaves.current = new SaveChain();
    summarySaves.current = new SaveChain();
    setMeeting(null);
    setSummary(null);
    setLoad("loading");
    setLoadError("");
    setDetailsLoad("loading");
    transcript.store.reset(id);
    setTurns([]);
    setTab("summary");
    setAskOpen(false);
    setAskQuestion(null);
    setAskDraft(null);
    setSummaryBusy(false);
    setSummaryError(false);
    setRegenerateOpen(false);
    setRemaining(null);
    setTitlePoll(false);
    if (finishing) return;
    refreshRunning();
    if (!id) {
      setLoadError(t("Встреча не указана"));
      setLoad("error");
      return;
    }
    // A malformed id is refused before any request, by a throw: it becomes a load failure too.
    Promise.resolve()
      .then(() => getMeeting(id))
      .then(
        (record) => {
          if (!current(gen)) return;
          applyMeeting(record);
          const blank = typeof record.title !== "string" || record.title.trim() === "";
          setTitlePoll(blank && record.summary_status !== "failed");
          void loadDetails(gen, record, parseMeetingSummary(record.summary ?? null, () => {}));
        },
        (error) => {
          if (!current(gen)) return;
          if (httpStatusOf(error) === 404) {
            navigate("/", { replace: true });
            return;
          }
          console.warn("[meeting] load failed:", error);
          setLoadError(formatUserError(error, t("Не удалось загрузить встречу"), t));
          setLoad("error");
        },
      );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, finishing]);

  useEffect(() => {
    if (load === "ready") reportPhase("meeting_ready");
  }, [load]);

  const generating = meeting?.summary_status === "generating";
  useEffect(() => {
    if (!generating) return;
    const gen = generation.current;
    const timer = window.setInterval(() => {
      getMeeting(id).then(
        (record) => {
          if (current(gen)) applyMeeting(record);
        },
        (error) => console.warn("[meeting] summary poll failed:", error),
      );
    }, SUMMARY_POLL_MS);
    return () => window.clearInterval(timer);
  }, [generating, id, current, applyMeeting]);

  useEffect(() => {
    if (!titlePoll) return;
    const gen = generation.current;
    let attempts = 0;
    const timer = window.setInterval(() => {
      attempts += 1;
      const attempt = attempts;
      if (attempt >= TITLE_POLL_ATTEMPTS) window.clearInterval(timer);
      getMeeting(id).then(
        (record) => {
          if (!current(gen) || typeof record.title !== "string" || record.title.trim() === "") return;
          applyMeeting(record);
          setTitlePoll(false);
        },
        (error) => console.warn(`[meeting] title poll attempt ${attempt} failed:`, error),
      );
    }, TITLE_POLL_MS);
    return () => window.clearInterval(timer);
  }, [titlePoll, id, current, applyMeeting]);

  // After a failed save the service's state is read back, which undoes the local change.
  const readBack = (gen: number) => {
    getMeeting(id).then(
      (record) => {
        if (current(gen)) applyMeeting(record);
      },
      (error) => console.warn("[meeting] read after failed save:", error),
    );
  };

  const saved = (record: MeetingRecord | null | undefined) => {
    if (record && typeof record === "object") applyMeeting(record);
    toast.success(t("Сохранено"), { id: SAVED_NOTICE_ID, duration: SAVED_NOTICE_MS });
  };

  const saveTitle = (text: string) => {
    const gen = generation.current;
    setMeeting((shown) => (shown ? { ...shown, title: text } : shown));
    setTitlePoll(false);
    void titleSaves.current.enqueue(
      () => patchMeeting<MeetingRecord>(id, { title: text }),
      (outcome) => {
        if (!current(gen)) return;
        if (outcome.ok) return saved(outcome.value);
        console.warn("[meeting] patch title:", outcome.error);
        readBack(gen);
        toast.error(t("Не удалось сохранить название"));
      },
    );
  };

  const saveSummary = (next: ClassicSummary) => {
    const gen = generation.current;
    setSummary(next);
    void summarySaves.current.enqueue(
      () => patchMeeting<MeetingRecord>(id, { summary: next }),
      (outcome) => {
        if (!current(gen)) return;
        if (outcome.ok) return saved(outcome.value);
        console.warn("[meeting] patch summary:", outcome.error);
        readBack(gen);
        toast.error(t("Не удалось сохранить сводку"));
      },
    );
  };

  const copySummary = () => {
    if (!summary) return;
    navigator.clipboard.writeText(summaryToText(summary, summaryTextLabels(t))).then(
      () => toast.success(t("Сводка скопирована")),
      (error) => {
        console.warn("[meeting] copy failed:", error);
        toast.error(t("Не удалось скопировать"));
      },
    );
  };

  const copyChat = () => {
    if (turns.length === 0) return;
    navigator.clipboard.writeText(chatToText(turns, t)).then(
      () => toast.success(t("Чат скопирован")),
      (error) => {
        console.warn("[meeting] copy failed:", error);
        toast.error(t("Не удалось скопировать"));
      },
    );
  };

  // A new answer joins the chat tab only when it belongs to the meeting shown and is not there yet.
  const appendTurn = useCallback(
    (turn: ChatTurn) => {
      if (turn.meeting_id !== id) return;
      setTurns((existing) => (existing.some((known) => known.id === turn.id) ? existing : [...existing, turn]));
    },
    [id],
  );
  const consumeAskQuestion = useCallback(() => setAskQuestion(null), []);
  const consumeAskDraft = useCallback(() => setAskDraft(null), []);

  const openRegenerate = () => {
    setChoices(NO_CHOICES);
    setRegenerateError("");
    setRegenerateOpen(true);
  };

  const submitRegenerate = async () => {
    (document.activeElement as HTMLElement | null)?.blur?.();
    setRegenerateError("");
    const done = await requestSummary(false, choices, generation.current);
    if (done && mounted.current) {
      toast.success(t("Сводка обновлена"));
      setRegenerateOpen(false);
    }
  };

  const resume = async () => {
    const plan = resumePlan(meeting?.duration_sec);
    if (!plan || resuming) return;
    const gen = generation.current;
    setResuming(true);
    let transitioned = false;
    try {
      const answer = await resumeMeeting<{ transitioned?: boolean; meeting?: MeetingRecord }>(id);
      transitioned = answer?.transitioned === true;
      if (current(gen) && answer?.meeting) setMeeting(answer.meeting);
      await invoke("open_overlay", { meetingId: id, resume: { elapsedSec: plan.elapsedSec, capSeconds: plan.capSeconds, meetingId: id } });
    } catch (error) {
      console.warn("[meeting] resume:", error);
      if (transitioned) {
        try {
          const record = await finishMeeting<MeetingRecord>(id, plan.elapsedSec);
          if (current(gen) && record) setMeeting(record);
        } catch (rollback) {
          console.warn("[meeting] resume rollback:", rollback);
        }
      }
      toast.error(t(resumeFailureText(error, formatUserError(error, "", t))));
    } finally {
      if (mounted.current) setResuming(false);
      refreshRunning();
    }
  };

  if (finishing) {
    return (
      <main data-page="meeting" data-signed-in className="flex min-h-screen flex-col">
        {header}
        <p role="status" className="p-6">
          {t("Формируем сводку встречи")}
        </p>
      </main>
    );
  }

  const title = typeof meeting?.title === "string" && meeting.title.trim() !== "" ? meeting.title.trim() : t("Без названия");
  const minutes = durationMinutes(meeting?.duration_sec);
  const start = startText(meeting?.started_at, locale);
  const words = countConfirmedWords(lines);
  const fewWords = summary === null && detailsLoad === "ready" && lines.length > 0 && words < MIN_SUMMARY_WORDS;
  const plan = resumePlan(meeting?.duration_sec);
  const limitReached = remaining === 0;

  let summaryBody: ReactNode;
  if (summary === null && (summaryBusy || detailsLoad === "loading")) summaryBody = <p role="status">{t("Сводка формируется")}</p>;
  else if (summary !== null) summaryBody = <SummaryView summary={summary} onChange={summaryBusy ? undefined : saveSummary} />;
  else if (fewWords) {
    summaryBody = (
      <div data-few-words>
        <p>{t("Сводки нет.")}</p>
        <p>{t("В записи меньше {count} слов. Этого мало для содержательной сводки. Транскрипт сохранён.", { count: MIN_SUMMARY_WORDS })}</p>
      </div>
    );
  } else {
    summaryBody = (
      <div>
        <p>{t("Не удалось подготовить сводку. Нажмите «Обновить», чтобы повторить.")}</p>
        {summaryError && (
          <button type="button" onClick={() => void requestSummary(true, NO_CHOICES, generation.current)}>
            {t("Попробовать снова")}
          </button>
        )}
      </div>
    );
  }

  let resumeButton: ReactNode;
  if (running && windowsCompatible) {
    resumeButton = (
      <button type="button" data-resume title={t("Показать оверлей текущей встречи")} onClick={() => void returnToMeeting()}>
        {t("Вернуться во встречу")}
      </button>
    );
  } else if (running) {
    resumeButton = (
      <button type="button" data-resume disabled>
        {t("Идёт встреча")}
      </button>
    );
  } else if (!plan) {
    resumeButton = (
      <button type="button" data-resume disabled title={t("180 минут, это максимум для одной встречи, лимит исчерпан")}>
        {t("Продолжить")}
      </button>
    );
  } else {
    resumeButton = (
      <button type="button" data-resume disabled={resuming} title={t("Запись продолжится с того же места")} onClick={() => void resume()}>
        {resuming ? t("Открываем...") : t("Продолжить")}
      </button>
    );
  }

  return (
    <main data-page="meeting" data-signed-in className="flex min-h-screen flex-col bg-background">
      {header}
      <div className="flex flex-1 flex-col gap-4 p-6">
        {load === "loading" && <p role="status">{t("Загрузка встречи")}</p>}
        {load === "error" && (
          <div role="alert">
            <p className="font-semibold">{t("Не удалось открыть встречу")}</p>
            <p>{loadError}</p>
          </div>
        )}
        {load === "ready" && meeting && (
          <>
            <header className="space-y-1">
              <p className="text-sm text-muted-foreground" data-meeting-start>
                {start}
                {minutes !== null && meeting.duration_sec !== null && (meeting.duration_sec ?? 0) > 0
                  ? ` · ${t("{count} мин", { count: minutes })}`
                  : ""}
              </p>
              <h1 className="text-2xl font-semibold">
                <InlineEdit
                  value={typeof meeting.title === "string" ? meeting.title.trim() : ""}
                  label={t("Название встречи")}
                  placeholder={t("Без названия")}
                  onCommit={saveTitle}
                >
                  {title}
                </InlineEdit>
              </h1>
            </header>
            <div className="flex flex-wrap items-center gap-2">
              <div
                role="tablist"
                aria-label={t("Разделы встречи")}
                className="mr-auto"
                onKeyDown={(event) => {
                  const next = tabAfterKey(tab, event.key);
                  if (!next) return;
                  event.preventDefault();
                  setTab(next);
                  event.currentTarget.querySelector<HTMLElement>(`[data-tab="${next}"]`)?.focus();
                }}
              >
                {TABS.map((key) => (
                  <button
                    key={key}
                    type="button"
                    role="tab"
                    data-tab={key}
                    aria-selected={tab === key}
                    tabIndex={tab === key ? 0 : -1}
                    onClick={() => setTab(key)}
                  >
                    {key === "summary" ? t("Сводка") : key === "transcript" ? t("Транскрипт") : t("Чат")}
                  </button>
                ))}
              </div>
              {tab === "summary" && !fewWords && (
                <Button
                  type="button"
                  variant="outline"
                  size="sm"
                  data-regenerate
                  disabled={summaryBusy || limitReached}
                  title={limitReached ? t("Лимит обновлений сводки исчерпан: 3 в день.") : t("Перегенерировать сводку")}
                  onClick={openRegenerate}
                >
                  <RefreshCw className={summaryBusy ? "animate-spin" : undefined} aria-hidden="true" />
                  {summaryBusy ? t("Готовим...") : t("Обновить")}
                </Button>
              )}
              <EmailButton
                key={id}
                meetingId={id}
                title={typeof meeting.title === "string" ? meeting.title : ""}
                accountEmail={accountEmail}
                materials={() => ({ summary: summary && summaryHasContent(summary) ? summaryToText(summary, summaryTextLabels(t)) : "", chat: turns.length > 0 ? chatToText(turns, t) : "" })}
                loadTranscriptText={fullTranscriptText}
                disabled={summaryBusy}
              />
              {tab !== "chat" && (
                <Button
                  type="button"
                  variant="outline"
                  size="sm"
                  data-copy
                  disabled={tab === "summary" ? summary === null || !summaryHasContent(summary) : lines.length === 0}
                  onClick={tab === "summary" ? copySummary : () => void copyFullTranscript(fullTranscriptText, t)}
                >
                  <Copy aria-hidden="true" />
                  {t("Копировать")}
                </Button>
              )}
              {tab === "chat" && (
                <Button type="button" variant="outline" size="sm" data-copy disabled={turns.length === 0 || detailsLoad !== "ready"} onClick={copyChat}>
                  <Copy aria-hidden="true" />
                  {t("Копировать")}
                </Button>
              )}
            </div>
            <div role="tabpanel" className="min-h-0 flex-1">
              {tab === "summary" ? (
                summaryBody
              ) : tab === "transcript" ? (
                <TranscriptTab store={transcript.store} detailsLoad={detailsLoad} onRetry={() => void loadDetails(generation.current, meeting, summary)} />
              ) : (
                <ChatTab
                  meetingId={id}
                  turns={turns}
                  state={detailsLoad}
                  transcriptBaseMs={baseMs}
                  startedAt={meeting.started_at}
                  onRetry={() => void loadDetails(generation.current, meeting, summary)}
                />
              )}
            </div>
            {regenerateOpen && (
              <RegenerateDialog
                busy={summaryBusy}
                error={regenerateError}
                choices={choices}
                onChoices={setChoices}
                onSubmit={() => void submitRegenerate()}
                onClose={() => setRegenerateOpen(false)}
              />
            )}
            <footer className="sticky bottom-0 -mx-6 -mb-6 mt-auto flex items-center gap-2 border-t bg-background/95 px-6 py-3 backdrop-blur">
              <QuestionComposer
                hasMessages={askHasMessages}
                onAsk={(question) => {
                  setAskQuestion(question);
                  setAskOpen(true);
                }}
                onOpen={(draft) => {
                  if (draft !== "") setAskDraft((pending) => (pending ?? "") + draft);
                  setAskOpen(true);
                }}
              />
              {resumeButton}
            </footer>
            <AskDialog
              meetingId={id}
              open={askOpen}
              onOpenChange={setAskOpen}
              initialQuestion={askQuestion}
              onInitialConsumed={consumeAskQuestion}
              draft={askDraft}
              onDraftConsumed={consumeAskDraft}
              turns={turns}
              transcriptBaseMs={baseMs}
              onTurn={appendTurn}
              onHasMessages={setAskHasMessages}
            />
          </>
        )}
      </div>
    </main>
  );
}
