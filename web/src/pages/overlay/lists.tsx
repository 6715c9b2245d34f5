// The overlay's two scrolling lists: the live transcript (newest lines only, growing as the
// reader scrolls up) and the chat of answers (the newest answer pinned to the top of the pane,
// streamed answers revealed at a calm pace), with their copy buttons.
import {
  memo,
  useCallback,
  useEffect,
  useMemo,
  useLayoutEffect,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import { AnswerMarkdown } from "@/lib/coach/AnswerMarkdown";
import { normalizeAnswerMarkdown, stripContextTags } from "@/lib/coach/normalize";
import { speakerLabel } from "@/lib/coach/transcript";
import { useLocalization } from "@/lib/i18n/provider";
import { nextTranscriptWindow, TextPacer, TRANSCRIPT_WINDOW } from "./lists-logic";
import { Tip } from "./Tip";

export interface OverlayTranscriptLine {
  id: string;
  who: string;
  t: string;
  text: string;
  partial?: boolean;
  confirmedText?: string;
  draft?: boolean;
  speaker?: string | null;
  speaker_number?: number | null;
}

export interface OverlayAnswer {
  id: string;
  kind: string;
  smart?: boolean;
  when: string;
  screenshot?: string | null;
  body: string;
  query?: string | null;
  streaming?: boolean;
  /** Seconds from the question to the end of its answer, one decimal; absent while it streams. */
  elapsedSec?: number | null;
}

/** An answer's elapsed time in the interface language's short unit form ("1,9 с", "1.9 sec"). */
export function formatElapsedSeconds(seconds: number, locale: string): string {
  return new Intl.NumberFormat(locale, {
    style: "unit",
    unit: "second",
    unitDisplay: "short",
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  }).format(seconds);
}

export const KIND_LABELS: Record<string, { label: string; icon: string }> = {
  help: { label: "Помощь", icon: "lightbulb" },
  say: { label: "Что сказать?", icon: "chat_bubble" },
  ask: { label: "Вопросы", icon: "help" },
  recap: { label: "Сводка", icon: "summarize" },
  freeform: { label: "Запрос", icon: "edit" },
};

/** The text put on the clipboard for an answer: prompt tags and bold markers removed. */
export function cleanAnswerForCopy(text: string): string {
  return stripContextTags(text).replaceAll("**", "");
}

export function Icon({ name, filled }: { name: string; filled?: boolean }) {
  return (
    <span className="vir-icon" aria-hidden="true" data-filled={filled ? "" : undefined}>
      {name}
    </span>
  );
}

const BOTTOM_SLACK = 48;
const PIN_IGNORE_MS = 800;
const STICK_IGNORE_MS = 80;

function isAtBottom(el: HTMLElement): boolean {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK;
}

function smoothScroll(el: HTMLElement, top: number) {
  if (typeof el.scrollTo === "function") el.scrollTo({ top, behavior: "smooth" });
  else el.scrollTop = top;
}

/**
 * One tab's scroll pane. It stays stuck to the bottom until the reader scrolls up; with `pin`,
 * a new last answer (marked `data-pin-anchor`) is scrolled to the top of the pane instead.
 */
export function ScrollPane(props: {
  id: string;
  on: boolean;
  pin?: boolean;
  startStuck?: boolean;
  onAtBottomChange?: (atBottom: boolean) => void;
  children: (scrollRef: RefObject<HTMLDivElement | null>) => ReactNode;
}) {
  const { t } = useLocalization();
  const scrollRef = useRef<HTMLDivElement>(null);
  const stuck = useRef(props.startStuck ?? true);
  const pinKey = useRef<string | null>(null);
  const pinning = useRef(false);
  const ignoreUntil = useRef(0);
  const [atBottom, setAtBottom] = useState(true);
  const reported = useRef<boolean | null>(null);
  const onAtBottomChange = props.onAtBottomChange;

  const noteBottom = useCallback(() => {
    const el = scrollRef.current;
    if (!el) return;
    const bottom = isAtBottom(el);
    setAtBottom(bottom);
    if (reported.current !== bottom) {
      reported.current = bottom;
      onAtBottomChange?.(bottom);
    }
  }, [onAtBottomChange]);

  const spacerFor = (el: HTMLElement, anchor: HTMLElement) => {
    const spacer = el.querySelector<HTMLElement>("[data-pin-spacer]");
    if (spacer) spacer.style.minHeight = `${Math.max(0, el.clientHeight - anchor.offsetHeight)}px`;
  };

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const anchor = props.pin ? el.querySelector<HTMLElement>("[data-pin-anchor]") : null;
    const key = anchor?.getAttribute("data-pin-key") ?? null;
    if (anchor && key !== null && key !== pinKey.current) {
      pinKey.current = key;
      stuck.current = false;
      pinning.current = true;
      spacerFor(el, anchor);
      ignoreUntil.current = Date.now() + PIN_IGNORE_MS;
      smoothScroll(el, anchor.offsetTop);
    } else if (pinning.current && anchor) {
      spacerFor(el, anchor);
    } else if (stuck.current) {
      ignoreUntil.current = Date.now() + STICK_IGNORE_MS;
      el.scrollTop = el.scrollHeight;
    }
    noteBottom();
  });

  const onScroll = () => {
    const el = scrollRef.current;
    if (!el) return;
    if (Date.now() >= ignoreUntil.current) {
      pinning.current = false;
      stuck.current = isAtBottom(el);
    }
    noteBottom();
  };

  const toBottom = () => {
    const el = scrollRef.current;
    if (!el) return;
    pinning.current = false;
    stuck.current = true;
    const spacer = el.querySelector<HTMLElement>("[data-pin-spacer]");
    if (spacer) spacer.style.minHeight = "0px";
    ignoreUntil.current = Date.now() + PIN_IGNORE_MS;
    smoothScroll(el, el.scrollHeight);
  };

  return (
    <div id={props.id} role="tabpanel" className={`vir-view${props.on ? " is-on" : ""}`}>
      <div className="vir-scroll" ref={scrollRef} onScroll={onScroll}>
        {props.children(scrollRef)}
      </div>
      {props.on && !atBottom && (
        <button type="button" className="vir-tobottom" aria-label={t("Прокрутить вниз")} onClick={toBottom}>
          <Icon name="arrow_downward" />
        </button>
      )}
    </div>
  );
}

/** Copies a text; shows a check mark for 1.2 s after a success. */
export function CopyButton({ text }: { text: () => string }) {
  const { t } = useLocalization();
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => setDone(false), 1200);
    return () => clearTimeout(timer);
  }, [done]);
  const label = t(done ? "Скопировано" : "Скопировать");
  return (
    <Tip text={label} side="top">
      <button
        type="button"
        className="vir-copy"
        aria-label={label}
        onClick={() => {
          Promise.resolve()
            .then(() => navigator.clipboard.writeText(text()))
            .then(
              () => setDone(true),
              () => {},
            );
        }}
      >
        <Icon name={done ? "check" : "content_copy"} />
      </button>
    </Tip>
  );
}

const SENTINEL_MARGIN_PX = 600;

export function TranscriptList(props: {
  lines: readonly OverlayTranscriptLine[];
  atBottom: boolean;
  scrollRef: RefObject<HTMLDivElement | null>;
}) {
  const { t } = useLocalization();
  const length = props.lines.length;
  const [win, setWin] = useState({ size: TRANSCRIPT_WINDOW, length });
  const sentinel = useRef<HTMLDivElement>(null);
  const restore = useRef<{ height: number; top: number } | null>(null);

  // Adjusted during render (from the previous length kept in state), so new lines are painted
  // with the right window at once.
  let windowSize = win.size;
  if (win.length !== length) {
    windowSize = nextTranscriptWindow(win.size, win.length, length, props.atBottom);
    setWin({ size: windowSize, length });
  }
  const hasOlder = length > windowSize;
  const shown = hasOlder ? props.lines.slice(length - windowSize) : props.lines;

  useLayoutEffect(() => {
    const el = props.scrollRef.current;
    const saved = restore.current;
    if (!el || !saved) return;
    restore.current = null;
    el.scrollTop = saved.top + (el.scrollHeight - saved.height);
  });

  useEffect(() => {
    const target = sentinel.current;
    const root = props.scrollRef.current;
    if (!target || !root || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        restore.current = { height: root.scrollHeight, top: root.scrollTop };
        setWin((w) => ({ ...w, size: w.size + TRANSCRIPT_WINDOW }));
      },
      { root, rootMargin: `${SENTINEL_MARGIN_PX}px 0px 0px 0px` },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [hasOlder, props.scrollRef, windowSize]);

  if (length === 0) {
    return (
      <div className="vir-empty">
        <Icon name="graphic_eq" />
        <p>{t("Начните разговор, и здесь появится")}</p>
        <p>{t("живой транскрипт.")}</p>
      </div>
    );
  }
  return (
    <div className="vir-tlist">
      {hasOlder && <div className="vir-sentinel" ref={sentinel} style={{ height: 1 }} aria-hidden="true" />}
      {shown.map((line) => (
        <TranscriptRow key={line.id} line={line} />
      ))}
    </div>
  );
}

/** Whether two transcript lines show the same thing (a delta rebuilds every line object). */
function sameShownLine(a: OverlayTranscriptLine, b: OverlayTranscriptLine): boolean {
  return (
    a.id === b.id &&
    a.who === b.who &&
    a.t === b.t &&
    a.text === b.text &&
    (a.partial ?? false) === (b.partial ?? false) &&
    (a.confirmedText ?? "") === (b.confirmedText ?? "") &&
    (a.draft ?? false) === (b.draft ?? false) &&
    (a.speaker ?? null) === (b.speaker ?? null) &&
    (a.speaker_number ?? null) === (b.speaker_number ?? null)
  );
}

// Each transcript delta hands the list new line objects; only the rows whose text or labels
// changed render again, so a long meeting costs one row per delta instead of the whole list.
const TranscriptRow = memo(TranscriptRowView, (before, after) => sameShownLine(before.line, after.line));

function TranscriptRowView({ line }: { line: OverlayTranscriptLine }) {
  const { t } = useLocalization();
  const me = line.who === "M";
  const draftLabel = t("transcript.draft");
  const confirmed = line.confirmedText ?? "";
  const split = line.partial && confirmed !== "" && line.text.startsWith(confirmed);
  return (
    <div
      className={`vir-tline ${me ? "is-me" : "is-oth"}${line.partial ? " is-partial" : ""}`}
      data-transcript-id={line.id}
    >
      <div className="vir-thead">
        <span className="who">{speakerLabel({ channel: me ? "M" : "K", speaker: line.speaker, speaker_number: line.speaker_number }, t)}</span>
        <span className="dot">·</span>
        <span className="t">{line.t}</span>
        {line.draft && <span className="draft">{draftLabel}</span>}
        <CopyButton text={() => (line.partial || line.draft ? `${draftLabel}: ${line.text}` : line.text)} />
      </div>
      <div className="vir-bubble">
        {split ? (
          <>
            <span className="vir-conf">{confirmed}</span>
            <i className="vir-prov">{line.text.slice(confirmed.length)}</i>
          </>
        ) : (
          line.text
        )}
      </div>
    </div>
  );
}

/** The shown text of an answer, following a streamed body at a calm pace. */
export function usePacedText(body: string, streaming: boolean): string {
  const [shown, setShown] = useState(body);
  const pacer = useRef<TextPacer | null>(null);
  useEffect(() => {
    if (!streaming) return;
    const p = new TextPacer(setShown);
    pacer.current = p;
    return () => {
      p.dispose();
      pacer.current = null;
    };
  }, [streaming]);
  useEffect(() => {
    pacer.current?.push(body);
  }, [body, streaming]);
  return streaming ? shown : body;
}

/** Re-rendered only when its own answer changes, so a streamed chunk does not re-parse the others. */
const AnswerBody = memo(function AnswerBody({ body, streaming }: { body: string; streaming: boolean }) {
  const { t } = useLocalization();
  const shown = usePacedText(body, streaming);
  const text = useMemo(() => normalizeAnswerMarkdown(shown, streaming), [shown, streaming]);
  if (streaming && body.trim() === "") {
    return (
      <div className="body">
        <span className="vir-typing-dot" role="status" aria-label={t("Ждём ответ")} />
      </div>
    );
  }
  return (
    <div className="body">
      <AnswerMarkdown text={text} revealWords={streaming} className={streaming ? "vir-md-static vir-md-reveal" : "vir-md-static"} />
    </div>
  );
});

function ScreenshotPreview({ jpeg }: { jpeg: string }) {
  const { t } = useLocalization();
  const button = useRef<HTMLButtonElement>(null);
  const [box, setBox] = useState<{ top: number; space: number } | null>(null);
  const open = () => {
    const rect = button.current?.getBoundingClientRect();
    if (!rect) return;
    setBox({ top: rect.bottom + 6, space: window.innerHeight - rect.bottom - 6 });
  };
  const close = () => setBox(null);
  return (
    <>
      <button
        ref={button}
        type="button"
        className="vir-shot"
        aria-label={t("Превью скриншота")}
        onMouseEnter={open}
        onMouseLeave={close}
        onFocus={open}
        onBlur={close}
      >
        <Icon name="photo_camera" />
      </button>
      {box && (
        <div
          className="vir-shot-pop"
          style={{ top: box.top, left: 8, right: 8, maxHeight: Math.max(140, box.space - 16), pointerEvents: "none" }}
        >
          <img
            src={`data:image/jpeg;base64,${jpeg}`}
            alt={t("Скриншот")}
            style={{ maxHeight: Math.max(120, box.space - 24) }}
          />
        </div>
      )}
    </>
  );
}

export function ChatList({ items, pin }: { items: readonly OverlayAnswer[]; pin: boolean }) {
  const { t, locale } = useLocalization();
  if (items.length === 0) {
    return (
      <div className="vir-empty">
        <Icon name="auto_awesome" />
        <p>{t("Нажмите кнопку или задайте вопрос, и здесь появятся ответы.")}</p>
      </div>
    );
  }
  return (
    <div className="vir-slist">
      {items.map((item, index) => {
        const kind = KIND_LABELS[item.kind] ?? { label: item.kind, icon: "auto_awesome" };
        const last = pin && index === items.length - 1;
        return (
          <article
            key={item.id}
            className="vir-sitem"
            data-pin-anchor={last ? "" : undefined}
            data-pin-key={last ? item.id : undefined}
          >
            <div className="hd">
              <span className={`tag${item.smart ? " is-smart" : ""}`}>
                <Icon name={kind.icon} />
                {KIND_LABELS[item.kind] ? t(kind.label) : kind.label}
              </span>
              <span className="when">{item.when}</span>
              {typeof item.elapsedSec === "number" && Number.isFinite(item.elapsedSec) && !item.streaming && (
                <span className="when" data-answer-elapsed>
                  {formatElapsedSeconds(item.elapsedSec, locale)}
                </span>
              )}
              {item.screenshot && <ScreenshotPreview jpeg={item.screenshot} />}
              <CopyButton text={() => cleanAnswerForCopy(item.body)} />
            </div>
            {item.kind === "freeform" && item.query && item.query.trim() !== "" && <div className="vir-ask">{item.query}</div>}
            <AnswerBody body={item.body} streaming={item.streaming ?? false} />
          </article>
        );
      })}
      {pin && <div data-pin-spacer="" />}
    </div>
  );
}
