// The meeting page's chat tab: every coach answer of the meeting with its question, the files the
// question carried, the button that asked it, when it was asked, and the transcript excerpts the
// answer rests on. Answers are Markdown rendered by the shared component (never raw HTML).
import { useMemo } from "react";
import { useLocalization } from "@/lib/i18n/provider";
import { AnswerMarkdown } from "@/lib/coach/AnswerMarkdown";
import { normalizeAnswerMarkdown } from "@/lib/coach/normalize";
import { clockText, speakerLabel } from "@/lib/coach/transcript";
import { buttonName, chatBaseMs, chatOffsetMs, shownSources } from "@/lib/meeting-page/chat-text";
import type { ChatSource, ChatTurn } from "@/lib/meeting-page/chat-turns";
import { AttachmentChips, validAttachments } from "./attachments";

export type ChatLoad = "loading" | "ready" | "error";

/** An instant as the time since the base, or nothing when it is before it or over a day later. */
export function sinceBase(tsMs: unknown, baseMs: number): string | null {
  if (typeof tsMs !== "number" || !Number.isFinite(tsMs)) return null;
  const offset = chatOffsetMs(tsMs, baseMs);
  return offset === null ? null : clockText(offset);
}

/** Up to three distinct transcript excerpts under an answer, and how many more there are. */
export function SourceList({ sources, transcriptBaseMs }: { sources: readonly ChatSource[] | undefined; transcriptBaseMs: number }) {
  const { t } = useLocalization();
  const { shown, rest } = shownSources(Array.isArray(sources) ? sources.filter((s) => !!s && typeof s === "object") : []);
  if (shown.length === 0) return null;
  return (
    <ul className="flex flex-col gap-0.5 text-xs text-muted-foreground" data-sources>
      {shown.map((source, index) => {
        const time = sinceBase(source.ts_ms, transcriptBaseMs);
        return (
          <li key={index} data-source>
            {time !== null && (
              <>
                <span className="tabular-nums">{time}</span>
                {" · "}
              </>
            )}
            {speakerLabel(source, t)}: «{typeof source.text === "string" ? source.text : ""}»
          </li>
        );
      })}
      {rest > 0 && <li data-sources-rest>{t("Ещё: {count}", { count: rest })}</li>}
    </ul>
  );
}

/** The answer of a turn or a dialog message: normalised Markdown through the shared renderer. */
export function AnswerText({ text }: { text: string }) {
  const normalised = useMemo(() => normalizeAnswerMarkdown(text, false), [text]);
  return <AnswerMarkdown text={normalised} className="vir-md-static" />;
}

function TurnView({ turn, meetingId, chatBase, transcriptBaseMs }: { turn: ChatTurn; meetingId: string; chatBase: number; transcriptBaseMs: number }) {
  const { t } = useLocalization();
  const question = typeof turn.question === "string" && turn.question.trim() !== "" ? turn.question : null;
  const attachments = validAttachments(turn.attachments);
  const time = sinceBase(turn.ts_ms, chatBase);
  return (
    <li className="flex flex-col gap-2 rounded border p-3" data-turn-id={turn.id}>
      {(question !== null || attachments.length > 0) && (
        <div className="self-end rounded-lg bg-muted px-3 py-2" data-turn-question>
          {question !== null && <p className="whitespace-pre-wrap">{question}</p>}
          <AttachmentChips meetingId={meetingId} attachments={attachments} />
        </div>
      )}
      <div className="flex items-center gap-2 text-xs">
        <span className="rounded bg-secondary px-1.5 py-0.5 font-medium" data-turn-badge>
          {t(buttonName(turn.button))}
        </span>
        {time !== null && (
          <span className="tabular-nums text-muted-foreground" data-turn-time>
            {time}
          </span>
        )}
      </div>
      <div data-turn-answer>
        <AnswerText text={turn.response} />
      </div>
      <SourceList sources={turn.sources} transcriptBaseMs={transcriptBaseMs} />
    </li>
  );
}

export function ChatTab(props: {
  meetingId: string;
  turns: readonly ChatTurn[];
  state: ChatLoad;
  transcriptBaseMs: number;
  startedAt: string | null | undefined;
  onRetry: () => void;
}) {
  const { t } = useLocalization();
  if (props.state === "loading") {
    return (
      <div role="status" aria-label={t("Загрузка чата")} data-chat-loading className="flex flex-col gap-2">
        <div className="h-16 animate-pulse rounded bg-muted" />
        <div className="h-16 animate-pulse rounded bg-muted" />
      </div>
    );
  }
  if (props.state === "error") {
    return (
      <div data-chat-error>
        <p>{t("Не удалось загрузить подсказки.")}</p>
        <button type="button" onClick={props.onRetry}>
          {t("Попробовать снова")}
        </button>
      </div>
    );
  }
  if (props.turns.length === 0) return <p data-chat-empty>{t("В этой встрече чата не было.")}</p>;
  const chatBase = chatBaseMs(props.transcriptBaseMs, props.startedAt);
  return (
    <ol className="flex flex-col gap-3" data-chat-turns>
      {props.turns.map((turn) => (
        <TurnView key={turn.id} turn={turn} meetingId={props.meetingId} chatBase={chatBase} transcriptBaseMs={props.transcriptBaseMs} />
      ))}
    </ol>
  );
}
