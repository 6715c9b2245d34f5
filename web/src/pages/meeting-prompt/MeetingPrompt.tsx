// The meeting prompt: offers to start the assistant when another application has started a
// meeting. One row (icon, title and question, "Turn on", close) under a countdown bar that runs
// down in 15 s; the native side closes the window when its own 15 s are up.
import { useCallback, useEffect, useState } from "react";
import { LoaderCircle, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import iconLight from "./icon-light.png";
import iconDark from "./icon-dark.png";

export interface PromptOptions {
  /** Design review: nothing is ever sent. */
  review: boolean;
  /** The state the page starts in (review mode only). */
  initialState: "busy" | "error" | null;
  /** The countdown bar stands still at 64 %. */
  staticBar: boolean;
}

export function promptOptionsFromQuery(search: string): PromptOptions {
  const q = new URLSearchParams(search);
  const review = q.get("review") === "1";
  const state = q.get("state");
  return {
    review,
    initialState: review && (state === "busy" || state === "error") ? state : null,
    staticBar: q.get("static") === "1",
  };
}

export function MeetingPrompt({ options }: { options: PromptOptions }) {
  const { t } = useLocalization();
  const { review } = options;
  const [busy, setBusy] = useState(options.initialState === "busy");
  const [error, setError] = useState(options.initialState === "error");

  const accept = useCallback(() => {
    if (busy || review) return;
    setBusy(true);
    setError(false);
    invoke("accept_meeting_prompt").then(
      // Accepted: the native side closes the window; the page stays busy until then.
      () => undefined,
      (err) => {
        console.error("[meeting-prompt] accept failed:", err);
        setBusy(false);
        setError(true);
      },
    );
  }, [busy, review]);

  const dismiss = useCallback(() => {
    if (busy || review) return;
    invoke("dismiss_meeting_prompt").catch((err) => console.error("[meeting-prompt] dismiss failed:", err));
  }, [busy, review]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") dismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [dismiss]);

  return (
    <main
      data-page="meeting-prompt"
      data-state={busy ? "busy" : error ? "error" : "idle"}
      role="dialog"
      aria-labelledby="meeting-prompt-title"
      aria-describedby="meeting-prompt-description"
      className="meeting-prompt"
    >
      <div className="meeting-prompt-track" aria-hidden="true">
        <div
          className="meeting-prompt-bar"
          data-static={options.staticBar ? "1" : undefined}
          data-error={error ? "1" : undefined}
        />
      </div>
      <img className="meeting-prompt-icon meeting-prompt-icon-light" src={iconLight} alt="" aria-hidden="true" draggable={false} />
      <img className="meeting-prompt-icon meeting-prompt-icon-dark" src={iconDark} alt="" aria-hidden="true" draggable={false} />
      <div className="meeting-prompt-text" role={error ? "alert" : undefined}>
        <h1 id="meeting-prompt-title">{t(error ? "meeting_prompt.error_title" : "meeting_prompt.title")}</h1>
        <p id="meeting-prompt-description">
          {t(error ? "meeting_prompt.error_description" : "meeting_prompt.description")}
        </p>
      </div>
      <Button size="sm" className="meeting-prompt-action" data-action="accept" disabled={busy} aria-busy={busy || undefined} onClick={accept}>
        {busy ? <LoaderCircle className="animate-spin" aria-hidden="true" /> : null}
        {t(busy ? "meeting_prompt.enabling" : error ? "meeting_prompt.retry" : "meeting_prompt.enable")}
      </Button>
      <Button
        size="icon-sm"
        variant="ghost"
        data-action="dismiss"
        disabled={busy}
        aria-label={t("meeting_prompt.not_now")}
        onClick={dismiss}
      >
        <X aria-hidden="true" />
      </Button>
      <span className="sr-only">{t("meeting_prompt.timeout")}</span>
    </main>
  );
}
