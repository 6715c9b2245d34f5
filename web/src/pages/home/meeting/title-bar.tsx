// The home window's own title bar on the meeting page, made of the home screen's pieces: the way
// back home, a drag area that moves the window, the meeting search, the avatar menu, minimise,
// maximise/restore and close.
import type { MouseEvent } from "react";
import { Square, X } from "lucide-react";
import { useHashLocation } from "wouter/use-hash-location";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import { MeetingSearch } from "../meeting-search";
import { MinimizeButton } from "../minimize";
import { ProfileMenu } from "../settings";

/** Moves the window while the primary button is held on the drag area itself (not on a control in it). */
function startDrag(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  invoke("plugin:window|start_dragging").catch((error) => console.warn("[home] start dragging failed:", error));
}

export function MeetingTitleBar() {
  const { t } = useLocalization();
  const [, navigate] = useHashLocation();
  return (
    <header aria-label={t("Строка заголовка")} data-meeting-title-bar className="flex h-12 shrink-0 items-center gap-2 border-b px-2">
      <button type="button" data-home-button className="text-sm underline" onClick={() => navigate("/")}>
        {t("На главную")}
      </button>
      <div className="h-full flex-1" data-drag-region onMouseDown={startDrag} />
      <MeetingSearch openMeeting={(id) => navigate(`/meetings/${id}`)} />
      <ProfileMenu />
      <MinimizeButton />
      <button
        type="button"
        data-home-maximize
        aria-label={t("Развернуть или восстановить окно")}
        onClick={() => invoke("home_toggle_maximize").catch((error) => console.warn("[home] toggle maximize failed:", error))}
      >
        <Square className="size-3.5" />
      </button>
      <button
        type="button"
        data-home-close
        aria-label={t("Закрыть окно")}
        onClick={() => invoke("home_close").catch((error) => console.warn("[home] close failed:", error))}
      >
        <X className="size-4" />
      </button>
    </header>
  );
}
