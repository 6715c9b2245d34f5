// The transcript tab of the meeting page: the stored lines oldest first, older ones loaded while the
// user scrolls up (the line at the top of the view stays where it was), a search over the whole
// transcript with its matches marked, and a copy button per line. Service text is only ever put
// into text nodes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { toast } from "sonner";
import { Copy } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";
import { speakerLabel } from "@/lib/coach/transcript";
import { lineTime, searchTranscript, type StoredTranscriptLine } from "@/lib/meeting-page/transcript";
import type { TranscriptState, TranscriptStore } from "./transcript-store";

/** Older lines are read when the top of the list comes this close to the view. */
export const OLDER_TRIGGER_PX = 600;
/** While searching, this many more matches are shown when the end comes within `MORE_MATCHES_PX`. */
export const MATCHES_STEP = 60;
export const MORE_MATCHES_PX = 800;
export const COPIED_MS = 1_200;

/**
 * Where `needle` (already lower-cased) occurs in `text`, ignoring case, as [start, end) ranges of
 * `text`. Lower-casing may change a character's length, so positions are mapped back per character.
 */
export function matchRanges(text: string, needle: string): [number, number][] {
  if (needle === "") return [];
  let lower = "";
  const origin: number[] = [];
  for (let i = 0; i < text.length; ) {
    const char = String.fromCodePoint(text.codePointAt(i)!);
    const folded = char.toLowerCase();
    for (let k = 0; k < folded.length; k++) origin.push(i);
    lower += folded;
    i += char.length;
  }
  const ranges: [number, number][] = [];
  for (let from = 0; ; ) {
    const at = lower.indexOf(needle, from);
    if (at < 0) break;
    const end = at + needle.length;
    let next = end;
    while (next < lower.length && origin[next] === origin[end - 1]) next++;
    ranges.push([origin[at]!, next < lower.length ? origin[next]! : text.length]);
    from = end;
  }
  return ranges;
}

function marked(text: string, needle: string): ReactNode {
  const ranges = matchRanges(text, needle);
  if (ranges.length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  ranges.forEach(([start, end], index) => {
    if (start > at) parts.push(text.slice(at, start));
    parts.push(<mark key={index}>{text.slice(start, end)}</mark>);
    at = end;
  });
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

function TranscriptLineView({ line, baseMs, needle }: { line: StoredTranscriptLine; baseMs: number; needle: string }) {
  const { t } = useLocalization();
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
  }, []);
  const draft = line.is_final === false;
  const draftLabel = t("transcript.draft");

  const copy = () => {
    const text = draft ? `${draftLabel}: ${line.text}` : line.text;
    navigator.clipboard.writeText(text).then(
      () => {
        toast.success(t("Строка скопирована"), { id: "transcript-line-copied" });
        setCopied(true);
        if (timer.current !== null) window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => {
          timer.current = null;
          setCopied(false);
        }, COPIED_MS);
      },
      (error) => {
        console.warn("[meeting] line copy failed:", error);
        toast.error(t("Не удалось скопировать"), { id: "clipboard-error" });
      },
    );
  };

  return (
    <li data-line-id={line.id} data-draft={draft ? "" : undefined} className="group py-1">
      <div className="flex items-center gap-1 text-xs text-muted-foreground">
        {draft && <span data-draft-label>{draftLabel}</span>}
        <span data-speaker className={line.channel === "M" ? "font-semibold text-primary" : "font-semibold"}>
          {speakerLabel(line, t)}
        </span>
        <span aria-hidden="true">·</span>
        <span data-line-time className="tabular-nums">
          {lineTime(line, baseMs)}
        </span>
        <button
          type="button"
          data-copy-line
          aria-label={t("Скопировать строку")}
          title={t("Скопировать строку")}
          className="ml-1 opacity-60 hover:opacity-100"
          onClick={copy}
        >
          {copied ? t("Скопировано") : <Copy className="size-3" aria-hidden="true" />}
        </button>
      </div>
      <p data-line-text className={draft ? "italic" : undefined}>
        {marked(line.text, needle)}
      </p>
    </li>
  );
}

/** The first line whose bottom is below the top of `box`, found by halving (lines are in order). */
function firstVisible(box: HTMLElement): { id: number; offset: number } | null {
  const items = box.querySelectorAll<HTMLElement>("[data-line-id]");
  const top = box.getBoundingClientRect().top;
  let low = 0;
  let high = items.length - 1;
  let found = -1;
  while (low <= high) {
    const mid = (low + high) >> 1;
    if (items[mid]!.getBoundingClientRect().bottom > top) {
      found = mid;
      high = mid - 1;
    } else low = mid + 1;
  }
  if (found < 0) return null;
  const el = items[found]!;
  return { id: Number(el.dataset.lineId), offset: el.getBoundingClientRect().top - top };
}

function atEnd(box: HTMLElement, within: number): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= within;
}

export function TranscriptTab({
  store,
  detailsLoad,
  onRetry,
}: {
  store: TranscriptStore;
  detailsLoad: "loading" | "ready" | "error";
  onRetry: () => void;
}) {
  const { t } = useLocalization();
  const state: TranscriptState = useSyncExternalStore(store.subscribe, store.getState);
  const needle = state.search.trim().toLowerCase();
  const searching = needle !== "";
  const [shownMatches, setShownMatches] = useState(MATCHES_STEP);

  const box = useRef<HTMLDivElement | null>(null);
  const anchor = useRef<{ id: number; offset: number } | null>(null);
  const stuckToEnd = useRef(true);
  const shownOnce = useRef(false);
  const edges = useRef<{ first?: number; last?: number }>({});

  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    anchor.current = firstVisible(el);
    stuckToEnd.current = atEnd(el, 4);
  }, []);

  const checkOlder = useCallback(() => {
    const el = box.current;
    const s = store.getState();
    if (!el || s.search.trim() !== "" || s.olderFailed || s.olderLoading || !s.olderCursor) return;
    if (el.scrollTop <= OLDER_TRIGGER_PX) {
      measure();
      void store.loadOlder();
    }
  }, [store, measure]);

  const matches = searching ? searchTranscript(state.snapshot ?? state.lines, state.search) : [];
  const checkMoreMatches = useCallback(
    (available: number) => {
      const el = box.current;
      if (el && atEnd(el, MORE_MATCHES_PX)) setShownMatches((shown) => (shown < available ? shown + MATCHES_STEP : shown));
    },
    [],
  );

  // A new search shows its first matches from the top; clearing it goes back to the newest lines.
  useLayoutEffect(() => {
    setShownMatches(MATCHES_STEP);
    if (box.current) box.current.scrollTop = 0;
    if (!searching) shownOnce.current = false;
  }, [needle, searching]);

  // Keeps the view steady while lines change: older lines above keep the first visible line in
  // place, new lines below follow when the view was at the newest line.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) shownOnce.current = false;
    if (!el || searching) return;
    const first = state.lines[0]?.id;
    const last = state.lines[state.lines.length - 1]?.id;
    const before = edges.current;
    edges.current = { first, last };
    if (!shownOnce.current) {
      if (state.lines.length > 0) {
        el.scrollTop = el.scrollHeight;
        shownOnce.current = true;
      }
    } else if (first !== before.first && anchor.current) {
      restore(el, anchor.current);
    } else if (stuckToEnd.current) {
      el.scrollTop = el.scrollHeight;
    } else if (anchor.current) {
      restore(el, anchor.current);
    }
    measure();
    checkOlder();
    // The list's box appears only once the details are in: the first show waits for it.
  }, [state.lines, searching, detailsLoad, measure, checkOlder]);

  useEffect(() => {
    if (!searching) checkOlder();
  }, [state.olderCursor, state.olderLoading, state.olderFailed, searching, checkOlder]);

  useLayoutEffect(() => {
    if (searching) checkMoreMatches(matches.length);
  }, [searching, shownMatches, matches.length, checkMoreMatches]);

  if (detailsLoad === "loading") {
    return (
      <div role="status" aria-busy="true" data-transcript-skeleton className="flex flex-col gap-2">
        <span className="text-sm text-muted-foreground">{t("Загрузка транскрипта")}</span>
        {[0, 1, 2].map((row) => (
          <span key={row} aria-hidden="true" className="h-4 w-full animate-pulse rounded bg-muted" />
        ))}
      </div>
    );
  }
  if (detailsLoad === "error") {
    return (
      <div data-transcript-error>
        <p>{t("Не удалось загрузить транскрипт.")}</p>
        <button type="button" onClick={onRetry}>
          {t("Попробовать снова")}
        </button>
      </div>
    );
  }

  let counter = "";
  if (searching) {
    if (state.snapshotLoading) counter = t("Ищем...");
    else if (state.snapshotFailed && !state.snapshot) counter = t("Поиск временно недоступен");
    else counter = matches.length > 0 ? t("найдено: {count}", { count: matches.length }) : t("не найдено");
  }
  const hasLines = state.lines.length > 0;
  const shown = searching ? matches.slice(0, shownMatches) : state.lines;

  return (
    <div data-transcript-view className="flex flex-col gap-2">
      {(hasLines || state.recovering) && (
        <div className="flex items-center gap-2">
          {hasLines && (
            <input
              type="search"
              data-transcript-search
              aria-label={t("Поиск по транскрипту…")}
              placeholder={t("Поиск по транскрипту…")}
              value={state.search}
              onChange={(event) => store.setSearch(event.target.value)}
              className="flex-1 rounded border px-2 py-1"
            />
          )}
          {searching && (
            <span data-search-counter role="status" className="text-sm text-muted-foreground">
              {counter}
            </span>
          )}
          {state.recovering && (
            <span data-live-recovering role="status" className="text-sm text-muted-foreground">
              {t("Восстанавливаем обновление")}
            </span>
          )}
        </div>
      )}
      {!hasLines && state.total === 0 ? (
        <p data-transcript-empty>{t("В этой встрече ничего не записано.")}</p>
      ) : (
        <div
          ref={box}
          data-transcript-scroll
          className="max-h-[60vh] overflow-y-auto"
          onScroll={() => {
            if (searching) {
              checkMoreMatches(matches.length);
              return;
            }
            measure();
            checkOlder();
          }}
        >
          {!searching && state.olderFailed && state.olderCursor && (
            <button
              type="button"
              data-load-older
              onClick={() => {
                measure();
                void store.loadOlder();
              }}
            >
              {t("Загрузить ранние реплики")}
            </button>
          )}
          <ol data-transcript-lines>
            {shown.map((line) => (
              <TranscriptLineView key={line.id} line={line} baseMs={state.baseMs} needle={needle} />
            ))}
          </ol>
        </div>
      )}
    </div>
  );
}

function restore(el: HTMLElement, was: { id: number; offset: number }): void {
  const line = el.querySelector<HTMLElement>(`[data-line-id="${was.id}"]`);
  if (!line) return;
  const offset = line.getBoundingClientRect().top - el.getBoundingClientRect().top;
  el.scrollTop += offset - was.offset;
}
