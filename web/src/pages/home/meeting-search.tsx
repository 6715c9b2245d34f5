// Meeting search in the home window's header: the user types part of a meeting's title or content
// and picks a meeting from the service's matches. Typing is debounced; an answer that arrives after
// the text has changed again is dropped, so the list always belongs to the text in the field.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Search } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";
import { searchMeetings, toMeetingRow, isMeetingId, type MeetingRow } from "@/lib/meetings";

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_MAX_CHARS = 200;
export const SEARCH_MAX_RESULTS = 20;

type SearchState =
  | { kind: "idle" }
  | { kind: "searching" }
  | { kind: "results"; rows: MeetingRow[] }
  | { kind: "failed" };

/** The rows a search answer shows: valid ids only, first occurrence of an id, at most the cap. */
export function searchRows(items: Parameters<typeof toMeetingRow>[0][]): MeetingRow[] {
  const seen = new Set<string>();
  const rows: MeetingRow[] = [];
  for (const item of items) {
    if (!item || !isMeetingId(item.id) || seen.has(item.id)) continue;
    seen.add(item.id);
    rows.push(toMeetingRow(item));
    if (rows.length === SEARCH_MAX_RESULTS) break;
  }
  return rows;
}

export function MeetingSearch({
  search = searchMeetings,
  openMeeting,
}: {
  search?: typeof searchMeetings;
  openMeeting: (id: string) => void;
}) {
  const { t } = useLocalization();
  const [text, setText] = useState("");
  const [state, setState] = useState<SearchState>({ kind: "idle" });
  const [active, setActive] = useState(0);
  const generation = useRef(0);

  useEffect(() => {
    const g = ++generation.current;
    const query = text.trim();
    if (query === "") {
      setState({ kind: "idle" });
      return;
    }
    setState({ kind: "searching" });
    const timer = window.setTimeout(() => {
      search(query).then(
        (items) => {
          if (generation.current !== g) return;
          setActive(0);
          setState({ kind: "results", rows: searchRows(Array.isArray(items) ? items : []) });
        },
        (err) => {
          if (generation.current !== g) return;
          console.warn("[home] meeting search failed:", err);
          setState({ kind: "failed" });
        },
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [text, search]);

  const choose = (id: string) => {
    setText("");
    openMeeting(id);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      setText("");
      return;
    }
    if (state.kind !== "results" || state.rows.length === 0) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, state.rows.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const row = state.rows[Math.min(active, state.rows.length - 1)];
      if (row) choose(row.id);
    }
  };

  return (
    <div className="relative w-64" data-meeting-search>
      <Search className="pointer-events-none absolute left-2 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden="true" />
      <input
        type="search"
        value={text}
        maxLength={SEARCH_MAX_CHARS}
        placeholder={t("Поиск встреч")}
        aria-label={t("Поиск встреч")}
        className="w-full rounded-md border bg-background py-1 pl-8 pr-2 text-sm"
        onChange={(e) => setText(e.target.value.slice(0, SEARCH_MAX_CHARS))}
        onKeyDown={onKeyDown}
      />
      {state.kind !== "idle" && (
        <div role="listbox" className="absolute left-0 right-0 top-full z-20 mt-1 max-h-80 overflow-auto rounded-md border bg-popover p-1 text-sm shadow" data-search-results={state.kind}>
          {state.kind === "searching" && <p className="px-2 py-1 text-muted-foreground">{t("Ищем…")}</p>}
          {state.kind === "failed" && <p role="alert" className="px-2 py-1 text-destructive">{t("Поиск недоступен")}</p>}
          {state.kind === "results" && state.rows.length === 0 && <p className="px-2 py-1 text-muted-foreground">{t("Ничего не найдено")}</p>}
          {state.kind === "results" &&
            state.rows.map((row, i) => (
              <button
                key={row.id}
                type="button"
                role="option"
                aria-selected={i === active}
                data-search-result={row.id}
                className={`block w-full truncate rounded px-2 py-1 text-left ${i === active ? "bg-accent" : ""}`}
                onMouseEnter={() => setActive(i)}
                onClick={() => choose(row.id)}
              >
                {row.title || t("Без названия")}
              </button>
            ))}
        </div>
      )}
    </div>
  );
}
