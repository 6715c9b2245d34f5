// Pieces of the home window's own title bars. The window has no system frame, so these are the
// only way to move, maximise or close it: a press on a drag area (not on a control inside it)
// hands the move to the window manager. They translate with the page's catalogue even without a
// localisation provider, because the error screen shows the title bar after the provider is gone.
import type { MouseEvent, ReactNode } from "react";
import { Square, X } from "lucide-react";
import { invoke } from "@/lib/ipc";
import { usePageTranslate } from "@/lib/i18n/provider";
import { MinimizeButton } from "./minimize";

/** Moves the window while the primary button is held on the drag area itself. */
export function startWindowDrag(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  invoke("plugin:window|start_dragging").catch((error) => console.warn("[home] start dragging failed:", error));
}

// A title-bar button that sends one window command; a failure is only logged. The label comes
// translated, so every catalogue key stays a literal at its call.
function WindowCommandButton({ command, label, what, children, ...marks }: {
  command: string;
  label: string;
  what: string;
  children: ReactNode;
} & { [mark: `data-${string}`]: boolean }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={() => invoke(command).catch((error) => console.warn(`[home] ${what} failed:`, error))}
      {...marks}
    >
      {children}
    </button>
  );
}

export function MaximizeButton() {
  const t = usePageTranslate();
  return (
    <WindowCommandButton command="home_toggle_maximize" label={t("Развернуть или восстановить окно")} what="toggle maximize" data-home-maximize>
      <Square className="size-3.5" />
    </WindowCommandButton>
  );
}

export function CloseButton() {
  const t = usePageTranslate();
  return (
    <WindowCommandButton command="home_close" label={t("Закрыть окно")} what="close" data-home-close>
      <X className="size-4" />
    </WindowCommandButton>
  );
}

/** The window's own title bar: drag area, minimise, maximise and close. */
export function WindowHeader() {
  const t = usePageTranslate();
  return (
    <header aria-label={t("Строка заголовка")} data-drag-region onMouseDown={startWindowDrag} className="flex h-12 shrink-0 items-center justify-end gap-1 px-2">
      <MinimizeButton />
      <MaximizeButton />
      <CloseButton />
    </header>
  );
}
