// Pieces of the home window's own title bars. The window has no system frame, so these are the
// only way to move, maximise or close it: a press on a drag area (not on a control inside it)
// hands the move to the window manager.
import type { MouseEvent } from "react";
import { Square, X } from "lucide-react";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";

/** Moves the window while the primary button is held on the drag area itself. */
export function startWindowDrag(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  invoke("plugin:window|start_dragging").catch((error) => console.warn("[home] start dragging failed:", error));
}

export function MaximizeButton() {
  const { t } = useLocalization();
  return (
    <button
      type="button"
      data-home-maximize
      aria-label={t("Развернуть или восстановить окно")}
      onClick={() => invoke("home_toggle_maximize").catch((error) => console.warn("[home] toggle maximize failed:", error))}
    >
      <Square className="size-3.5" />
    </button>
  );
}

export function CloseButton() {
  const { t } = useLocalization();
  return (
    <button
      type="button"
      data-home-close
      aria-label={t("Закрыть окно")}
      onClick={() => invoke("home_close").catch((error) => console.warn("[home] close failed:", error))}
    >
      <X className="size-4" />
    </button>
  );
}
