// The home screen (route "/" of a signed-in session): the start button with its start flow and
// the return to a running meeting, the stealth switch, and the meeting list grouped by day with
// deletes that can be undone for 6 s. The list itself lives in MeetingsList; the start in
// runStartFlow; this module wires both to the window.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type UIEvent } from "react";
import { toast } from "sonner";
import { EyeOff, LoaderCircle, MoreHorizontal } from "lucide-react";
import { formatUserError } from "@/lib/errors";
import { formatDuration } from "@/lib/format";
import { useLocalization } from "@/lib/i18n/provider";
import { invoke } from "@/lib/ipc";
import type { MeetingRow } from "@/lib/meetings";
import { defaultStealthMode, getStealthMode, onStealthChanged, setStealthMode, stealthTexts } from "@/lib/stealth";
import { reportPhase, timeZoneStore, useAuth } from "./auth";
import { MeetingsList, UNDO_MS } from "./meetings-list";
import { nativeStartDeps, runStartFlow, type StartDeps } from "./start-flow";
import { MeetingSearch } from "./meeting-search";
import { startWindowDrag } from "./window-chrome";
import { ProfileMenu } from "./settings";
import { ProfilePicker, pickerPlacement } from "./profile-picker";

export const HOME_EVENTS = {
  meetingsRefresh: "lumavexion:meetings-refresh",
  meetingFinishing: "lumavexion:meeting-finishing",
  meetingFinished: "lumavexion:meeting-finished",
  meetingFinishFailed: "lumavexion:meeting-finish-failed",
  meetingStartRequested: "lumavexion:meeting-start-requested",
} as const;

const SUMMARY_POLL_MS = 2000;
const OLDER_PAGE_MARGIN_PX = 240;

// The last known stealth value, so that the next mount starts from it.
let lastStealth = defaultStealthMode();

// ---- Grouping by day ----

function dayKey(date: Date, timeZone: string | undefined): string {
  try {
    return new Intl.DateTimeFormat("en-CA", { timeZone, year: "numeric", month: "2-digit", day: "2-digit" }).format(date);
  } catch {
    return new Intl.DateTimeFormat("en-CA", { year: "numeric", month: "2-digit", day: "2-digit" }).format(date);
  }
}

export interface DayGroup {
  key: string;
  label: string;
  rows: MeetingRow[];
}

function startedMs(row: MeetingRow): number {
  const ms = row.startedAt ? Date.parse(row.startedAt) : NaN;
  return Number.isFinite(ms) ? ms : 0;
}

/** Rows grouped by their start date in the account's time zone (else the local one), newest first. */
export function groupByDay(rows: MeetingRow[], options: { now: Date; locale: string; timeZone?: string | null; t: (s: string) => string }): DayGroup[] {
  const zone = options.timeZone ?? undefined;
  const today = dayKey(options.now, zone);
  const yesterday = dayKey(new Date(options.now.getTime() - 24 * 3600 * 1000), zone);
  const groups = new Map<string, MeetingRow[]>();
  for (const row of [...rows].sort((a, b) => startedMs(b) - startedMs(a))) {
    const key = dayKey(new Date(startedMs(row)), zone);
    const list = groups.get(key) ?? [];
    list.push(row);
    groups.set(key, list);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0))
    .map(([key, list]) => {
      let label: string;
      if (key === today) label = options.t("Сегодня");
      else if (key === yesterday) label = options.t("Вчера");
      else {
        const date = new Date(startedMs(list[0]!));
        try {
          label = new Intl.DateTimeFormat(options.locale, { day: "numeric", month: "long", timeZone: zone }).format(date);
        } catch {
          label = new Intl.DateTimeFormat(options.locale, { day: "numeric", month: "long" }).format(date);
        }
      }
      return { key, label, rows: list };
    });
}

function timeOfDay(row: MeetingRow, locale: string, timeZone: string | null): string {
  if (!row.startedAt) return "";
  const date = new Date(startedMs(row));
  try {
    return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23", timeZone: timeZone ?? undefined }).format(date);
  } catch {
    return new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(date);
  }
}

// ---- Dialog ----

/** A row's own menu. It swallows clicks and keys so that using it never opens the meeting. */
function RowMenu({ id, label, deleteLabel, onDelete }: { id: string; label: string; deleteLabel: string; onDelete: () => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const away = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    return () => document.removeEventListener("pointerdown", away);
  }, [open]);

  return (
    <div
      ref={box}
      className="relative"
      data-meeting-menu={id}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Escape") setOpen(false);
      }}
    >
      <button
        type="button"
        aria-label={label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        data-meeting-menu-button={id}
        className="rounded p-1 text-muted-foreground hover:bg-accent"
        onClick={() => setOpen((v) => !v)}
      >
        <MoreHorizontal className="size-4" aria-hidden="true" />
      </button>
      {open && (
        <div role="menu" aria-label={label} className="absolute right-0 z-40 mt-1 w-40 rounded-lg border bg-background p-2 shadow-lg">
          <button
            type="button"
            role="menuitem"
            data-delete-meeting={id}
            className="w-full rounded px-2 py-1.5 text-left text-sm text-destructive hover:bg-accent"
            onClick={() => {
              setOpen(false);
              onDelete();
            }}
          >
            {deleteLabel}
          </button>
        </div>
      )}
    </div>
  );
}

function ConfirmDialog(props: {
  title: string;
  lead: ReactNode;
  cancel: string;
  confirm: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <div role="dialog" aria-modal="true" aria-label={props.title} className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div className="max-w-md space-y-4 rounded-lg bg-background p-6 shadow-lg">
        <h2 className="text-lg font-semibold">{props.title}</h2>
        <p className="text-sm">{props.lead}</p>
        <div className="flex justify-end gap-2">
          <button type="button" onClick={props.onCancel}>
            {props.cancel}
          </button>
          <button type="button" data-confirm onClick={props.onConfirm}>
            {props.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- Stealth switch ----

function useHomeStealth(): [boolean, () => void] {
  const { t } = useLocalization();
  const [on, setOn] = useState(lastStealth);
  const busy = useRef(false);
  const show = useCallback((value: boolean) => {
    lastStealth = value;
    setOn(value);
  }, []);
  const read = useCallback(() => {
    getStealthMode().then(show, (err) => console.warn("[home] get_stealth_mode failed:", err));
  }, [show]);
  useEffect(() => {
    let alive = true;
    let unlisten: (() => Promise<void>) | null = null;
    read();
    onStealthChanged((value) => alive && show(value)).then(
      (fn) => {
        if (alive) unlisten = fn;
        else void fn().catch(() => {});
      },
      (err) => console.warn("[home] stealth listen failed:", err),
    );
    const again = () => read();
    window.addEventListener("focus", again);
    return () => {
      alive = false;
      window.removeEventListener("focus", again);
      void unlisten?.().catch(() => {});
    };
  }, [read, show]);
  const toggle = useCallback(() => {
    if (busy.current) return;
    busy.current = true;
    const before = lastStealth;
    show(!before);
    setStealthMode(!before)
      .catch(() => {
        show(before);
        toast.error(t("Не удалось переключить невидимку"));
      })
      .finally(() => {
        busy.current = false;
      });
  }, [show, t]);
  return [on, toggle];
}

// ---- The screen ----

export function HomeScreen({
  startDeps = nativeStartDeps,
  header,
  account,
}: {
  startDeps?: StartDeps;
  header?: ReactNode;
  account?: ReactNode;
}) {
  const { t, locale } = useLocalization();
  const { logout } = useAuth();
  const logoutRef = useRef(logout);
  logoutRef.current = logout;
  const tRef = useRef(t);
  tRef.current = t;

  const [, bump] = useState(0);
  const list = useMemo(
    () =>
      new MeetingsList(
        {
          signOut: () => void logoutRef.current(),
          deleteFailed: () => toast.error(tRef.current("Не удалось удалить встречу")),
        },
        () => bump((n) => n + 1),
      ),
    [],
  );
  const snap = list.snapshot();

  const [meetingActive, setMeetingActive] = useState(false);
  const [starting, setStarting] = useState(false);
  const [returning, setReturning] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [conflictId, setConflictId] = useState<string | null>(null);
  const [deleteRow, setDeleteRow] = useState<MeetingRow | null>(null);
  const [pickerAt] = useState(() => pickerPlacement(document.documentElement.dataset.reviewState));
  const [stealth, toggleStealth] = useHomeStealth();
  const stealthWords = stealthTexts();

  const flags = useRef({ active: false, starting: false, returning: false, finishing: false });
  flags.current.active = meetingActive;
  flags.current.finishing = finishing;

  const activeCheck = useRef(0);
  const checkActive = useCallback(() => {
    const n = ++activeCheck.current;
    invoke<boolean>("meeting_active").then(
      (active) => {
        if (n !== activeCheck.current) return;
        setMeetingActive(active === true);
        if (active !== true) setFinishing(false);
      },
      () => {},
    );
  }, []);

  const start = useCallback(
    async (replacing?: string) => {
      const f = flags.current;
      if (f.active || f.finishing || f.starting) return;
      f.starting = true;
      f.active = true;
      setStartError(null);
      setStarting(true);
      setMeetingActive(true);
      try {
        const outcome = await runStartFlow(startDeps, replacing);
        if (outcome.kind === "started") return;
        f.active = false;
        setMeetingActive(false);
        if (outcome.kind === "conflict") setConflictId(outcome.meetingId);
        else setStartError(formatUserError(outcome.error, tRef.current("Не удалось начать встречу"), tRef.current));
      } finally {
        f.starting = false;
        setStarting(false);
      }
    },
    [startDeps],
  );
  const startRef = useRef(start);
  startRef.current = start;

  const returnToMeeting = useCallback(async () => {
    const f = flags.current;
    if (!f.active || f.finishing || f.returning) return;
    f.returning = true;
    setReturning(true);
    try {
      await invoke("return_to_active_meeting");
    } catch (err) {
      toast.error(formatUserError(err, tRef.current("Не удалось вернуться во встречу"), tRef.current));
      checkActive();
    } finally {
      f.returning = false;
      setReturning(false);
    }
  }, [checkActive]);

  // Loads, checks and the window's events.
  useEffect(() => {
    void list.fullLoad();
    checkActive();
    const takeStartRequest = () => {
      invoke<boolean>("take_pending_meeting_start").then(
        (wanted) => {
          if (wanted === true) void startRef.current();
        },
        (err) => console.warn("[home] take pending meeting start failed:", err),
      );
    };
    takeStartRequest();
    const onFocus = () => {
      void list.quietRefresh();
      checkActive();
    };
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      void list.quietRefresh(true);
      checkActive();
    };
    const onRefresh = () => {
      void list.quietRefresh();
      checkActive();
    };
    const onFinishing = () => setFinishing(true);
    const onFinished = () => {
      setFinishing(false);
      setMeetingActive(false);
    };
    const onFinishFailed = () => {
      setFinishing(false);
      checkActive();
      toast.error(tRef.current("Не удалось завершить встречу. Можно вернуться и повторить."));
    };
    const handlers: [string, () => void][] = [
      [HOME_EVENTS.meetingsRefresh, onRefresh],
      [HOME_EVENTS.meetingFinishing, onFinishing],
      [HOME_EVENTS.meetingFinished, onFinished],
      [HOME_EVENTS.meetingFinishFailed, onFinishFailed],
      [HOME_EVENTS.meetingStartRequested, takeStartRequest],
      ["focus", onFocus],
    ];
    for (const [name, fn] of handlers) window.addEventListener(name, fn);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      for (const [name, fn] of handlers) window.removeEventListener(name, fn);
      document.removeEventListener("visibilitychange", onVisible);
      list.dispose();
    };
  }, [list, checkActive]);

  // Summaries being written: a quiet refresh every 2 s until none is.
  const generating = snap.rows.some((row) => row.summaryStatus === "generating");
  useEffect(() => {
    if (!generating) return;
    const timer = setInterval(() => void list.quietRefresh(), SUMMARY_POLL_MS);
    return () => clearInterval(timer);
  }, [generating, list]);

  const reportedReady = useRef(false);
  useEffect(() => {
    if (snap.status === "ready" && !reportedReady.current) {
      reportedReady.current = true;
      reportPhase("home_ready");
    }
  }, [snap.status]);

  const confirmDelete = (row: MeetingRow) => {
    setDeleteRow(null);
    list.remove(row.id);
    toast.success(t("Встреча удалена"), {
      id: `meeting-del-${row.id}`,
      duration: UNDO_MS,
      action: { label: t("Вернуть"), onClick: () => list.undoRemove(row.id) },
    });
  };

  const onScroll = (e: UIEvent<HTMLElement>) => {
    const el = e.currentTarget;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= OLDER_PAGE_MARGIN_PX) void list.loadOlder();
  };

  let button: { label: string; hint?: string; busy: boolean; action?: () => void };
  if (finishing) button = { label: "Завершаем…", hint: "Сохраняем встречу", busy: true };
  else if (starting) button = { label: "Начинаем…", busy: true };
  else if (returning) button = { label: "Возвращаемся…", busy: true };
  else if (meetingActive) button = { label: "Вернуться во встречу", hint: "Показать оверлей текущей встречи", busy: false, action: () => void returnToMeeting() };
  else button = { label: "Начать", busy: false, action: () => void start() };

  const groups = groupByDay(snap.rows, { now: new Date(), locale, timeZone: timeZoneStore.zone, t });
  const openMeeting = (id: string) => {
    window.location.hash = `#/meetings/${id}`;
  };

  return (
    <main data-page="home" data-signed-in data-home-screen className="flex h-screen flex-col bg-background">
      {header}
      <header className="flex items-center gap-3 border-b px-4 py-2" data-home-header>
        <div className="h-full flex-1 self-stretch" data-drag-region onMouseDown={startWindowDrag} />
        <MeetingSearch openMeeting={openMeeting} />
        <button
          type="button"
          role="switch"
          aria-checked={stealth}
          aria-label={t(stealthWords.switchLabel)}
          title={t(stealthWords.switchTitle)}
          data-stealth-switch
          onClick={toggleStealth}
          className="group inline-flex h-8 shrink-0 items-center gap-2 rounded-md border bg-background px-2.5 text-sm font-medium hover:bg-accent dark:border-input dark:bg-input/30"
        >
          <EyeOff className="size-4 text-muted-foreground group-aria-checked:text-primary" aria-hidden="true" />
          {t("Невидимка")}
          <span
            aria-hidden="true"
            className="relative h-4 w-7 rounded-full bg-muted-foreground/30 transition-colors group-aria-checked:bg-primary"
          >
            <span className="absolute top-0.5 left-0.5 size-3 rounded-full bg-background shadow-sm transition-all group-aria-checked:left-3.5" />
          </span>
        </button>
        <ProfileMenu />
      </header>
      {pickerAt === 5 && (
        <div data-profile-placement="bar" className="flex items-center gap-2 border-b px-4 py-1.5">
          <ProfilePicker />
        </div>
      )}
      {snap.refreshBar && <div role="progressbar" aria-busy="true" data-refresh-bar className="h-0.5 w-full animate-pulse bg-primary" />}
      <section className="flex flex-col items-start gap-1 px-6 py-4">
        {pickerAt === 1 && (
          <div data-profile-placement="start">
            <ProfilePicker />
          </div>
        )}
        <button
          type="button"
          data-start-meeting
          data-state={finishing ? "finishing" : starting ? "starting" : returning ? "returning" : meetingActive ? "active" : "idle"}
          disabled={button.busy}
          onClick={button.action}
          className="inline-flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-primary-foreground"
        >
          {button.busy && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
          {t(button.label)}
        </button>
        {button.hint && <span className="text-xs text-muted-foreground">{t(button.hint)}</span>}
        {startError && (
          <p role="alert" data-start-error className="text-sm text-destructive">
            {startError}
          </p>
        )}
      </section>
      <div className="flex min-h-0 flex-1">
        <section className="flex-1 overflow-y-auto px-6 pb-6" onScroll={onScroll} data-meetings-list>
          {pickerAt === 2 && (
            <div data-profile-placement="card" className="mb-3 rounded-lg border p-3">
              <p className="mb-2 text-sm text-muted-foreground">{t("Профиль встречи")}</p>
              <ProfilePicker />
            </div>
          )}
          <div className="mb-2 flex items-center gap-3">
            <h2 className="text-sm font-semibold">{t("История встреч")}</h2>
            {pickerAt === 3 && (
              <div data-profile-placement="heading">
                <ProfilePicker />
              </div>
            )}
          </div>
          {snap.status === "loading" && <div aria-label={t("Загрузка встреч")} data-list-loading className="h-24 animate-pulse rounded bg-muted" />}
          {snap.status === "error" && (
            <div data-list-error>
              <p>{t("Не удалось загрузить встречи")}</p>
              <p className="text-sm">{formatUserError(snap.error, t("Сервер недоступен"), t)}</p>
              <button type="button" onClick={() => void list.fullLoad()}>
                {t("Повторить")}
              </button>
            </div>
          )}
          {snap.status === "ready" && snap.rows.length === 0 && (
            <div data-list-empty>
              <p>{t("Пока нет встреч")}</p>
              <p className="text-sm">
                {t("После разговора встреча появится здесь с транскриптом и итогом. Нажмите «Начать» вверху, чтобы записать первую.")}
              </p>
            </div>
          )}
          {snap.status === "ready" &&
            groups.map((group) => (
              <div key={group.key} data-day-group={group.key}>
                <h3 className="mt-3 text-xs uppercase text-muted-foreground">{group.label}</h3>
                <ul>
                  {group.rows.map((row) => (
                    <li
                      key={row.id}
                      data-meeting-row={row.id}
                      role="link"
                      tabIndex={0}
                      className="flex cursor-pointer items-center gap-3 rounded px-2 py-2 hover:bg-muted"
                      onClick={() => openMeeting(row.id)}
                      onKeyDown={(e) => {
                        if (e.key === "Enter" || e.key === " ") {
                          e.preventDefault();
                          openMeeting(row.id);
                        }
                      }}
                    >
                      <span className="flex-1 truncate">{row.title || t("Без названия")}</span>
                      {row.summaryStatus === "generating" && (
                        <span className="inline-flex items-center gap-1 text-xs" data-summary-generating>
                          <LoaderCircle className="size-3 animate-spin" aria-hidden="true" />
                          {t("Формируем сводку")}
                        </span>
                      )}
                      <span className="text-xs tabular-nums">{timeOfDay(row, locale, timeZoneStore.zone)}</span>
                      <span className="text-xs tabular-nums">{formatDuration(row.durationSec)}</span>
                      <RowMenu
                        id={row.id}
                        label={t("Действия со встречей")}
                        deleteLabel={t("Удалить")}
                        onDelete={() => setDeleteRow(row)}
                      />
                    </li>
                  ))}
                </ul>
              </div>
            ))}
        </section>
        {pickerAt === 4 && (
          <aside data-profile-placement="side" className="w-64 shrink-0 border-l p-4">
            <p className="mb-2 text-sm text-muted-foreground">{t("Профиль встречи")}</p>
            <ProfilePicker />
          </aside>
        )}
      </div>
      {account && <aside className="px-6 pb-6">{account}</aside>}
      {deleteRow && (
        <ConfirmDialog
          title={t("Удалить встречу?")}
          lead={`«${deleteRow.title || t("Без названия")}» ${t("будет удалена вместе со всей историей без возможности восстановления.")}`}
          cancel={t("Отмена")}
          confirm={t("Удалить")}
          onCancel={() => setDeleteRow(null)}
          onConfirm={() => confirmDelete(deleteRow)}
        />
      )}
      {conflictId && (
        <ConfirmDialog
          title={t("Начать новую встречу?")}
          lead={t("Предыдущая встреча всё ещё активна. Мы завершим её и начнём новую.")}
          cancel={t("Отмена")}
          confirm={t("Завершить и начать")}
          onCancel={() => setConflictId(null)}
          onConfirm={() => {
            const id = conflictId;
            setConflictId(null);
            void start(id);
          }}
        />
      )}
    </main>
  );
}
