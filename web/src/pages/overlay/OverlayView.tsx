// The overlay's presentational view: toolbar (timer, audio switches, quick settings, finish),
// the chat and transcript tabs, the quick buttons with the free-question field, and the
// quick-settings popover. Everything it shows arrives as properties (the clock and the live
// transcript as sources their own parts follow); every action leaves through a callback.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { useLocalization } from "@/lib/i18n/provider";
import { isInShell } from "@/lib/ipc";
import { stealthTexts } from "@/lib/stealth";
import { detectShortcutContext, isModalOpen } from "@/lib/shortcut-context";
import {
  defaultGlobalShortcuts,
  isMacPlatform,
  matchesShortcut,
  onShortcutOverlayAction,
  setOverlayShortcutCancelEnabled,
  withDefaultShortcuts,
  type GlobalShortcutSettings,
} from "@/lib/shortcuts";
import { formatElapsed } from "./format";
import { localKeyCommand, overlayActionCommand, type KeyCommand, type WindowShortcut } from "./keys";
import { useSurfaceRefreshOnChange, useSurfaceRefreshOnClose } from "./surface-refresh";
import { Tip } from "./Tip";
import { ChatList, Icon, ScrollPane, TranscriptList, type OverlayAnswer, type OverlayTranscriptLine } from "./lists";

export type OverlayTab = "suggestions" | "transcript";
export type ActionKind = "help" | "say" | "ask" | "recap";

export const ACTIONS: { kind: ActionKind; label: string; icon: string }[] = [
  { kind: "help", label: "Помощь", icon: "lightbulb" },
  { kind: "say", label: "Что сказать?", icon: "chat_bubble" },
  { kind: "ask", label: "Вопросы", icon: "help" },
  { kind: "recap", label: "Сводка", icon: "summarize" },
];

export interface OverlayViewProps {
  running: boolean;
  starting?: boolean;
  muted: boolean;
  sysMuted: boolean;
  /** The meeting clock, or `clock` for a timer that changes alone on each tick. */
  elapsedSec?: number;
  clock?: ElapsedClock;
  view: OverlayTab;
  smart: boolean;
  screenshots: boolean;
  stealth?: boolean;
  busy?: boolean;
  coachDisabled?: boolean;
  locked?: boolean;
  activeAction?: ActionKind | null;
  disableSuggestionsPin?: boolean;
  /** Fixed transcript lines, or `transcript` for lines that change by themselves. */
  lines?: readonly OverlayTranscriptLine[];
  transcript?: TranscriptSource;
  suggestions?: readonly OverlayAnswer[];
  shortcutSettings?: GlobalShortcutSettings;
  notice?: string | null;
  noticeTone?: "warning" | "success" | "info";
  noticeActionLabel?: string;
  error?: string | null;
  errorActionLabel?: string;
  onNoticeAction?: () => void;
  onErrorAction?: () => void;
  onErrorDismiss?: () => void;
  onWindowShortcut?: (action: WindowShortcut, accelerated: boolean) => void;
  onCancel?: () => void;
  onOpenApp?: () => void;
  onMuteToggle?: () => void;
  onSysMuteToggle?: () => void;
  onRunToggle?: () => void;
  onViewChange?: (view: OverlayTab) => void;
  onSmartChange?: (on: boolean) => void;
  onScreenshotsChange?: (on: boolean) => void;
  onStealthChange?: (on: boolean) => void;
  onAction?: (kind: ActionKind, text?: string) => Promise<void> | void;
  onAsk?: (text: string) => Promise<void> | void;
  onSettings?: (section?: string) => void;
  onClearContext?: () => void;
  onEndMeeting?: () => void;
  onDragMouseDown?: (event: ReactMouseEvent) => void;
  /** Shown as a demonstration on another page: no native shortcuts and no window keys. */
  demo?: boolean;
}

// The stealth row's words depend on the desktop: see stealthTexts.
const HELP_TEXTS = {
  smart:
    "Включает более вдумчивую модель. Ответы точнее и продуманнее, но пауза перед началом ответа дольше на несколько секунд.",
  screenshots:
    "Прикладывает снимок экрана к каждому запросу. Ассистент видит то же, что и вы, и может опираться на это в ответе. Ответ приходит чуть дольше: на захват и передачу картинки нужно время.",
} as const;

const HELP_WIDTH = 320;
const HELP_MARGIN = 8;

/** A help mark with its explanation box: shown on hover or focus, hidden 120 ms after leaving. */
function HelpMark({ text }: { text: string }) {
  const { t } = useLocalization();
  const mark = useRef<HTMLSpanElement>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  useSurfaceRefreshOnClose(at !== null);
  const translated = t(text);
  const show = () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = null;
    const rect = mark.current?.getBoundingClientRect();
    if (!rect) return;
    const centred = rect.left + rect.width / 2 - HELP_WIDTH / 2;
    const left = Math.max(HELP_MARGIN, Math.min(centred, window.innerWidth - HELP_WIDTH - HELP_MARGIN));
    setAt({ left, top: rect.bottom + 6 });
  };
  const hide = () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => setAt(null), 120);
  };
  useEffect(() => () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
  }, []);
  return (
    <>
      <span
        ref={mark}
        className="vir-qs-help"
        role="img"
        tabIndex={0}
        aria-label={`${t("Подсказка")}: ${translated}`}
        onMouseEnter={show}
        onMouseLeave={hide}
        onFocus={show}
        onBlur={hide}
        onClick={(e) => e.stopPropagation()}
      >
        <Icon name="help" />
      </span>
      {at && (
        <span className="vir-qs-help-pop" role="tooltip" style={{ position: "fixed", left: at.left, top: at.top, width: HELP_WIDTH }}>
          {translated}
        </span>
      )}
    </>
  );
}

function QsRow(props: {
  icon: string;
  filled?: boolean;
  help?: string;
  title: string;
  desc: string;
  danger?: boolean;
  on?: boolean;
  disabled?: boolean;
  onToggle?: () => void;
  onPress?: () => void;
  children?: ReactNode;
}) {
  const { t } = useLocalization();
  const isSwitch = props.on !== undefined;
  const activate = () => (isSwitch ? !props.disabled && props.onToggle?.() : props.onPress?.());
  return (
    <div
      className={`vir-qs-row${props.danger ? " is-danger" : ""}`}
      role={isSwitch ? undefined : "button"}
      tabIndex={isSwitch ? undefined : 0}
      onClick={activate}
      onKeyDown={(e) => {
        if (!isSwitch && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          activate();
        }
      }}
    >
      <span className="vir-qs-icon">
        <Icon name={props.icon} filled={props.filled} />
      </span>
      <span className="vir-qs-text">
        <span className="vir-qs-title">
          {t(props.title)}
          {props.help && <HelpMark text={props.help} />}
        </span>
        <span className="vir-qs-desc">{t(props.desc)}</span>
      </span>
      {isSwitch && (
        <button
          type="button"
          role="switch"
          aria-checked={props.on}
          aria-label={t(props.title)}
          disabled={props.disabled}
          className={`vir-qs-switch${props.on ? " on" : ""}`}
          onClick={(e) => {
            e.stopPropagation();
            activate();
          }}
        >
          <span className="vir-qs-knob" />
        </button>
      )}
    </div>
  );
}

/** A clock that the timer reads by itself: its ticks change the timer's text and nothing else
 * of the overlay (each full render costs the page a style pass and a repaint). */
export type ElapsedClock = { subscribe: (onTick: () => void) => () => void; seconds: () => number };

/** Whether the recording dot is dimmed at this second: it blinks with the clock's beat, so a
 * recording overlay repaints once a second for both (a dot with its own period would add repaints
 * between the ticks). */
export function recDotDimmed(seconds: number): boolean {
  return Math.floor(seconds) % 2 === 1;
}

/** The recording pill's dot and timer; the dot blinks on the shown second while `blinking`. */
function RecFace({ seconds, blinking, text }: { seconds: number; blinking: boolean; text?: string }) {
  return (
    <>
      <span className="vir-rec-dot" data-dim={blinking && recDotDimmed(seconds) ? "" : undefined} />
      <span className="vir-timer">{text ?? formatElapsed(seconds)}</span>
    </>
  );
}

/** The face of a running clock: one subscription, so a tick renders the dot and the timer in one
 * pass and the page repaints once. */
function ClockFace({ clock, running }: { clock: ElapsedClock; running: boolean }) {
  return <RecFace seconds={useSyncExternalStore(clock.subscribe, clock.seconds)} blinking={running} />;
}

/** Transcript lines that change by themselves (the live meeting's). */
export interface TranscriptSource {
  subscribe(onChange: () => void): () => void;
  getVersion(): number;
  lines(): readonly OverlayTranscriptLine[];
}

type TranscriptPaneProps = {
  on: boolean;
  startStuck: boolean;
  atBottom: boolean;
  onAtBottomChange: (atBottom: boolean) => void;
};

function TranscriptPane({ lines, ...pane }: TranscriptPaneProps & { lines: readonly OverlayTranscriptLine[] }) {
  return (
    <ScrollPane id="vir-panel-transcript" on={pane.on} startStuck={pane.startStuck} onAtBottomChange={pane.onAtBottomChange}>
      {(scrollRef) => <TranscriptList lines={lines} atBottom={pane.atBottom} scrollRef={scrollRef} />}
    </ScrollPane>
  );
}

/** The live transcript's pane follows its source by itself: a new or changed line renders this
 * pane (and settles its scrolling) without rendering the rest of the overlay, and the overlay's
 * own renders leave the pane alone. */
const LiveTranscriptPane = memo(function LiveTranscriptPane({ source, ...pane }: TranscriptPaneProps & { source: TranscriptSource }) {
  const subscribe = useCallback((onChange: () => void) => source.subscribe(onChange), [source]);
  const version = useSyncExternalStore(subscribe, () => source.getVersion());
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const lines = useMemo(() => source.lines(), [source, version]);
  return <TranscriptPane {...pane} lines={lines} />;
});

export function OverlayView(props: OverlayViewProps) {
  const { t } = useLocalization();
  const [popover, setPopover] = useState(false);
  useSurfaceRefreshOnClose(popover);
  useSurfaceRefreshOnClose(!!props.notice);
  useSurfaceRefreshOnClose(!!props.error);
  useSurfaceRefreshOnChange(props.view);
  const [text, setText] = useState("");
  const popRef = useRef<HTMLDivElement>(null);
  const locked = props.locked ?? false;
  const refused = locked || (props.coachDisabled ?? false);
  const stealth = props.stealth ?? true;
  // Where the desktop cannot keep windows out of capture, the switch says what it really does.
  const stealthWords = stealthTexts();

  useEffect(() => {
    if (!popover) return;
    popRef.current?.focus();
    const onDown = (e: MouseEvent) => {
      const target = e.target instanceof Element ? e.target : null;
      if (target && (target.closest(".vir-qs-pop") || target.closest("[data-qs-trigger]"))) return;
      setPopover(false);
    };
    window.addEventListener("mousedown", onDown);
    return () => window.removeEventListener("mousedown", onDown);
  }, [popover]);

  const quick = (kind: ActionKind) => {
    if (refused) return;
    cancelLatch.current = false;
    const trimmed = text.trim();
    if (trimmed) setText("");
    Promise.resolve(props.onAction?.(kind, trimmed || undefined)).catch((err) => console.warn("quick action failed:", err));
  };
  const ask = () => {
    const trimmed = text.trim();
    if (refused || !trimmed) return;
    cancelLatch.current = false;
    setText("");
    Promise.resolve(props.onAsk?.(trimmed)).catch((err) => console.warn("ask failed:", err));
  };
  const drag = (e: ReactMouseEvent) => props.onDragMouseDown?.(e);
  const keep = (e: ReactMouseEvent) => e.stopPropagation();

  // Cancel fires once per answer: the latch opens again when busy ends or a new question starts.
  const busy = props.busy ?? false;
  const cancelLatch = useRef(false);
  useEffect(() => {
    if (!busy) cancelLatch.current = false;
  }, [busy]);
  const cancel = () => {
    if (!busy || !props.onCancel || cancelLatch.current) return;
    cancelLatch.current = true;
    props.onCancel();
  };
  const quickAction = (kind: ActionKind) => {
    if (refused) return;
    cancelLatch.current = false;
    quick(kind);
  };

  const stackRef = useRef<HTMLDivElement>(null);
  const fieldRef = useRef<HTMLTextAreaElement>(null);
  const leaveField = () => {
    const active = document.activeElement;
    if (active instanceof HTMLElement) active.blur();
    stackRef.current?.focus();
  };
  const run = (command: KeyCommand) => {
    switch (command.type) {
      case "quick":
        quickAction(command.kind);
        break;
      case "cancel":
        cancel();
        break;
      case "settings":
        props.onSettings?.(command.section);
        break;
      case "leave-field":
        leaveField();
        break;
      case "window":
        props.onWindowShortcut?.(command.action, command.accelerated);
        break;
    }
  };
  const runRef = useRef(run);
  runRef.current = run;
  const bindings = withDefaultShortcuts(props.shortcutSettings ?? defaultGlobalShortcuts);
  const bindingsRef = useRef(bindings);
  bindingsRef.current = bindings;
  const cancellable = busy && props.onCancel !== undefined;
  const cancellableRef = useRef(cancellable);
  cancellableRef.current = cancellable;

  // The native shortcut worker handles the cancel binding only while there is something to cancel.
  const demo = props.demo ?? false;
  useEffect(() => {
    if (!isInShell() || demo) return;
    setOverlayShortcutCancelEnabled(cancellable).catch((err) => console.warn("overlay shortcut context failed:", err));
  }, [cancellable, demo]);

  useEffect(() => {
    if (!isInShell() || demo) return;
    let active = true;
    let unlisten: (() => Promise<void>) | null = null;
    onShortcutOverlayAction((payload) => {
      const command = overlayActionCommand(String(payload?.action ?? ""), detectShortcutContext());
      if (command) runRef.current(command);
    }).then(
      (fn) => {
        if (active) unlisten = fn;
        else void fn().catch(() => {});
      },
      (err) => console.warn("overlay shortcut listen failed:", err),
    );
    return () => {
      active = false;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, [demo]);

  const onWindowKey = useCallback((e: globalThis.KeyboardEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    const command = localKeyCommand(e, {
      mode: detectShortcutContext(),
      modalOpen: isModalOpen(),
      inShell: isInShell(),
      inTextField: !!target?.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])'),
      cancellable: cancellableRef.current,
      bindings: bindingsRef.current,
      isMac: isMacPlatform(),
    });
    if (!command) return;
    e.preventDefault();
    runRef.current(command);
  }, []);
  useEffect(() => {
    if (demo) return;
    window.addEventListener("keydown", onWindowKey);
    return () => window.removeEventListener("keydown", onWindowKey);
  }, [onWindowKey, demo]);

  const [transcriptAtBottom, setTranscriptAtBottom] = useState(true);
  const pin = !(props.disableSuggestionsPin ?? false);
  const transcriptPane: TranscriptPaneProps = {
    on: props.view === "transcript",
    startStuck: pin,
    atBottom: transcriptAtBottom,
    onAtBottomChange: setTranscriptAtBottom,
  };
  const runLabel = props.starting ? "Запускаем запись" : props.running ? "Поставить захват на паузу" : "Возобновить захват";

  const tabs: { view: OverlayTab; icon: string; label: string }[] = [
    { view: "suggestions", icon: "auto_awesome", label: "Чат" },
    { view: "transcript", icon: "graphic_eq", label: "Транскрипт" },
  ];
  const onTabKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const i = tabs.findIndex((tab) => tab.view === props.view);
    let next = -1;
    if (e.key === "ArrowRight") next = (i + 1) % tabs.length;
    else if (e.key === "ArrowLeft") next = (i + tabs.length - 1) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    props.onViewChange?.(tabs[next].view);
    document.getElementById(`vir-tab-${tabs[next].view}`)?.focus();
  };

  return (
    <div className="vir-stack" tabIndex={-1} ref={stackRef}>
      <header className="vir-surface vir-topbar" onMouseDown={drag}>
        <span className="vir-brand">
          <span className="vir-brand-mark">{t("Вирел Ассистент")}</span>
        </span>
        <span className="vir-divider" />
        <Tip text={t(runLabel)}>
          <button
            type="button"
            className={`vir-rec-pill${props.running ? "" : " is-paused"}`}
            aria-label={t(runLabel)}
            disabled={locked || props.starting}
            onClick={props.onRunToggle}
          >
            {props.starting ? (
              <RecFace seconds={0} blinking={false} text={t("Запускаем")} />
            ) : props.clock ? (
              <ClockFace clock={props.clock} running={props.running} />
            ) : (
              <RecFace seconds={props.elapsedSec ?? 0} blinking={props.running} />
            )}
          </button>
        </Tip>
        <Tip text={t(props.muted ? "Включить микрофон" : "Выключить микрофон")}>
          <button
            type="button"
            className={`vir-tb-btn${props.muted ? " is-muted" : ""}`}
            aria-label={t(props.muted ? "Включить микрофон" : "Выключить микрофон")}
            disabled={locked}
            onClick={props.onMuteToggle}
          >
            <Icon name={props.muted ? "mic_off" : "mic"} filled={props.muted} />
          </button>
        </Tip>
        <Tip text={t(props.sysMuted ? "Включить системный звук" : "Выключить системный звук")}>
          <button
            type="button"
            className={`vir-tb-btn${props.sysMuted ? " is-muted" : ""}`}
            aria-label={t(props.sysMuted ? "Включить системный звук" : "Выключить системный звук")}
            disabled={locked}
            onClick={props.onSysMuteToggle}
          >
            <Icon name={props.sysMuted ? "volume_off" : "volume_up"} filled={props.sysMuted} />
          </button>
        </Tip>
        {props.onOpenApp && (
          <Tip text={t("Открыть приложение")}>
            <button type="button" className="vir-tb-btn" aria-label={t("Открыть приложение")} onClick={props.onOpenApp}>
              <Icon name="open_in_new" />
            </button>
          </Tip>
        )}
        <Tip text={t("Настройки")}>
          <button
            type="button"
            className={`vir-tb-btn${popover ? " is-open" : ""}`}
            aria-label={t("Настройки")}
            data-qs-trigger=""
            onClick={() => setPopover((open) => !open)}
          >
            <Icon name="tune" />
          </button>
        </Tip>
        <span className="vir-divider" />
        <Tip text={t("Завершить встречу. Транскрипт и сводка сохранятся")} align="end">
          <button
            type="button"
            className="vir-end-btn"
            aria-label={t("Завершить встречу")}
            disabled={locked}
            onClick={props.onEndMeeting}
          >
            <Icon name="stop_circle" />
            <span className="vir-end-label">{t("Завершить")}</span>
          </button>
        </Tip>
      </header>

      {props.notice && (
        <div className="vir-notice-banner" data-tone={props.noticeTone ?? "warning"} role="status" onMouseDown={keep}>
          <span className="vir-banner-text">{props.notice}</span>
          {props.onNoticeAction && (
            <button type="button" className="vir-banner-btn" onClick={props.onNoticeAction}>
              {props.noticeActionLabel ?? t("Я здесь")}
            </button>
          )}
        </div>
      )}
      {props.error && (
        <div className="vir-error-banner" role="alert" onMouseDown={keep}>
          <span className="vir-banner-text" style={{ whiteSpace: "pre-wrap" }}>
            {props.error}
          </span>
          {props.errorActionLabel && props.onErrorAction && (
            <button type="button" className="vir-banner-btn" onClick={props.onErrorAction}>
              {props.errorActionLabel}
            </button>
          )}
          {props.onErrorDismiss && (
            <button type="button" className="vir-banner-close" aria-label={t("Закрыть сообщение об ошибке")} onClick={props.onErrorDismiss}>
              ×
            </button>
          )}
        </div>
      )}

      <section className="vir-surface vir-win" onMouseDown={drag}>
        <div className="vir-tabs" role="tablist" aria-label={t("Разделы оверлея")} onKeyDown={onTabKey}>
          {tabs.map((tab) => (
            <button
              key={tab.view}
              id={`vir-tab-${tab.view}`}
              type="button"
              role="tab"
              aria-selected={props.view === tab.view}
              aria-controls={`vir-panel-${tab.view}`}
              tabIndex={props.view === tab.view ? 0 : -1}
              onClick={() => props.onViewChange?.(tab.view)}
            >
              <Icon name={tab.icon} filled={props.view === tab.view} />
              {t(tab.label)}
            </button>
          ))}
        </div>
        <div className="vir-pane">
          {props.transcript ? (
            <LiveTranscriptPane source={props.transcript} {...transcriptPane} />
          ) : (
            <TranscriptPane lines={props.lines ?? []} {...transcriptPane} />
          )}
          <ScrollPane id="vir-panel-suggestions" on={props.view === "suggestions"} pin={pin} startStuck={pin}>
            {() => <ChatList items={props.suggestions ?? []} pin={pin} />}
          </ScrollPane>
        </div>
      </section>

      <footer className="vir-surface vir-actbar" onMouseDown={drag}>
        <div className="vir-actions">
          {ACTIONS.map((a) => (
            <button
              key={a.kind}
              type="button"
              className={`vir-btn${props.activeAction === a.kind ? " is-active" : ""}${refused ? " is-busy" : ""}`}
              disabled={refused}
              onClick={() => quickAction(a.kind)}
            >
              <Icon name={a.icon} />
              {t(a.label)}
            </button>
          ))}
        </div>
        <div className="vir-input-row">
          <div className="vir-input-wrap">
            <Icon name="edit" />
            <textarea
              ref={fieldRef}
              rows={1}
              value={text}
              disabled={refused}
              placeholder={t("Спросите что угодно…")}
              aria-label={t("Спросите что угодно…")}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.nativeEvent.isComposing || e.keyCode === 229) return;
                if (matchesShortcut(e, bindings.cancel_response, isMacPlatform())) {
                  if (isModalOpen()) return;
                  e.preventDefault();
                  e.currentTarget.blur();
                  if (busy) cancel();
                  else stackRef.current?.focus();
                  return;
                }
                if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
                  e.preventDefault();
                  ask();
                }
              }}
            />
            <button
              type="button"
              className={`vir-send${text.trim() && !refused ? " armed" : ""}`}
              aria-label={t("Отправить")}
              disabled={!text.trim() || refused}
              onClick={ask}
            >
              <Icon name="send" />
            </button>
          </div>
        </div>
      </footer>

      {popover && (
        <div className="vir-qs">
          <div
            ref={popRef}
            className="vir-qs-pop"
            role="dialog"
            aria-label={t("Быстрые настройки")}
            data-shortcut-modal=""
            tabIndex={-1}
            onMouseDown={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key === "Escape" && !e.nativeEvent.isComposing && !e.defaultPrevented) {
                e.preventDefault();
                setPopover(false);
              }
            }}
          >
            <div className="vir-qs-head">{t("Быстрые настройки")}</div>
            <QsRow icon="visibility_off" filled={stealth} title="Невидимка" desc={stealthWords.quickDescription} help={stealthWords.help}
              on={stealth} disabled={props.busy} onToggle={() => props.onStealthChange?.(!stealth)} />
            <QsRow icon="auto_awesome" title="Умнее" desc="Точнее, но дольше пауза" help={HELP_TEXTS.smart} on={props.smart}
              disabled={props.busy} onToggle={() => props.onSmartChange?.(!props.smart)} />
            <QsRow icon="screenshot_monitor" title="Использовать скриншоты" desc="Снимки экрана как контекст" help={HELP_TEXTS.screenshots}
              on={props.screenshots} disabled={props.busy} onToggle={() => props.onScreenshotsChange?.(!props.screenshots)} />
            <QsRow icon="tune" title="Все настройки" desc="Полная панель параметров"
              onPress={() => { setPopover(false); props.onSettings?.(); }} />
            <QsRow icon="delete_sweep" title="Очистить встречу" desc="Стереть чат и транскрипт" danger
              onPress={() => { setPopover(false); props.onClearContext?.(); }} />
          </div>
        </div>
      )}
    </div>
  );
}
