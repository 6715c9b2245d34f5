// The summary tab's content. Sectioned summaries are shown as they are; a classic summary shows
// its overview, "Главное" as one paragraph, the item groups and the tasks, and every text of it
// can be edited in place while `onChange` is given (the page passes none while a summary is
// being written). Service text only ever renders through the Markdown component.
import { AnswerMarkdown } from "@/lib/coach/AnswerMarkdown";
import { useLocalization } from "@/lib/i18n/provider";
import { classicOf, isSectionedSummary, summaryHasContent, type ClassicSummary, type MeetingSummary } from "@/lib/meeting-page/summary";
import { withFieldText, withTaskDone, type ListGroup, type SummaryField } from "@/lib/meeting-page/summary-edit";
import { InlineEdit } from "./inline-edit";

const GROUPS: readonly [ListGroup, string][] = [
  ["discussed", "Обсудили"],
  ["decisions", "Решения"],
  ["open_questions", "Открытые вопросы"],
];

const nonBlank = (text: string) => text.trim() !== "";

export function SummaryView({ summary, onChange }: { summary: MeetingSummary; onChange?: (next: ClassicSummary) => void }) {
  const { t } = useLocalization();
  // A regeneration may answer with a summary that has nothing in it.
  if (!summaryHasContent(summary)) return <p data-summary-empty>{t("Не удалось подготовить сводку. Нажмите «Обновить», чтобы повторить.")}</p>;
  if (isSectionedSummary(summary)) {
    return (
      <div data-summary="sections" className="flex flex-col gap-5">
        {summary.sections
          .filter(
            (section) =>
              !!section &&
              typeof section.title === "string" &&
              Array.isArray(section.items) &&
              section.items.some((item) => typeof item === "string" && nonBlank(item)),
          )
          .map((section, index) => (
            <section key={index} className="flex flex-col gap-1.5">
              <h3 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">{section.title}</h3>
              <AnswerMarkdown text={section.items.filter((item) => typeof item === "string").map((item) => `- ${item}`).join("\n")} className="vir-md-static" />
            </section>
          ))}
      </div>
    );
  }
  // A summary straight from a regeneration was never checked field by field.
  const classic = classicOf(summary as unknown as Record<string, unknown>);
  const editable = onChange !== undefined;
  const edit = (field: SummaryField, value: string) => (
    <InlineEdit value={value} multiline disabled={!editable} onCommit={(text) => onChange?.(withFieldText(classic, field, text))}>
      <AnswerMarkdown text={value} className="vir-md-static" />
    </InlineEdit>
  );
  const highlights = classic.highlights.join(" ");
  return (
    <div data-summary="classic" data-editable-summary={editable ? "" : undefined} className="flex flex-col gap-5">
      {nonBlank(classic.overview) && <div data-summary-overview className="rounded-xl border bg-card p-4 text-[15px] leading-relaxed shadow-sm">{edit({ kind: "overview" }, classic.overview)}</div>}
      {nonBlank(highlights) && (
        <section data-summary-group="highlights" className="flex flex-col gap-1.5">
          <h3 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t("Главное")}</h3>
          {edit({ kind: "highlights" }, highlights)}
        </section>
      )}
      {GROUPS.filter(([group]) => classic[group].some(nonBlank)).map(([group, title]) => (
        <section key={group} data-summary-group={group} className="flex flex-col gap-1.5">
          <h3 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t(title)}</h3>
          {classic[group].map((item, index) => (nonBlank(item) ? <div key={index} className="relative pl-4 before:absolute before:top-[0.6em] before:left-1 before:size-1.5 before:rounded-full before:bg-primary/60">{edit({ kind: "item", group, index }, item)}</div> : null))}
        </section>
      ))}
      {classic.tasks.some((task) => nonBlank(task.text)) && (
        <section data-summary-group="tasks" className="flex flex-col gap-1.5">
          <h3 className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">{t("Задачи")}</h3>
          <ul className="flex flex-col gap-1">
            {classic.tasks.map((task, index) =>
              nonBlank(task.text) ? (
                <li key={index} data-task={index} className={`flex items-start gap-2 rounded-lg border bg-card px-3 py-2 ${task.done ? "text-muted-foreground line-through" : ""}`}>
                  <input
                    type="checkbox"
                    className="mt-1 size-4 shrink-0 rounded-full accent-primary"
                    aria-label={`${t("Задача")}: ${task.text}`}
                    checked={task.done}
                    disabled={!editable}
                    onChange={(event) => onChange?.(withTaskDone(classic, index, event.currentTarget.checked))}
                  />
                  <div className="min-w-0">{edit({ kind: "task", index }, task.text)}</div>
                  {task.assignee ? <span className="shrink-0 text-muted-foreground">: {task.assignee}</span> : null}
                </li>
              ) : null,
            )}
          </ul>
        </section>
      )}
    </div>
  );
}
