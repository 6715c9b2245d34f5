// The meeting prompt: offers to start the assistant when another application has started a
// meeting. The full prompt (countdown, progress, error state) arrives with the meeting detector.
import { Button } from "@/components/ui/button";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";

export function MeetingPrompt() {
  const { t } = useLocalization();
  const run = (command: string) => () => {
    invoke(command).catch((err) => console.warn(`[meeting-prompt] ${command}:`, err));
  };
  return (
    <main data-page="meeting-prompt" className="flex h-full flex-col justify-center gap-3 bg-background p-4 text-foreground">
      <div>
        <h1 className="text-sm font-semibold">{t("meeting_prompt.title")}</h1>
        <p className="text-xs text-muted-foreground">{t("meeting_prompt.description")}</p>
      </div>
      <div className="flex gap-2">
        <Button size="sm" onClick={run("accept_meeting_prompt")}>
          {t("meeting_prompt.enable")}
        </Button>
        <Button size="sm" variant="ghost" onClick={run("dismiss_meeting_prompt")}>
          {t("meeting_prompt.not_now")}
        </Button>
      </div>
    </main>
  );
}
