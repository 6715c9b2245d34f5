// The small confirmation shown over a page or another dialog before an action that cannot be
// taken back: a title, an explanation, "Отмена" and the action's own button. Escape cancels the
// confirmation alone: the dialog underneath sees the key as already handled.
import { useEffect, useRef, type ComponentProps, type ReactNode } from "react";
import { useLocalization } from "@/lib/i18n/provider";
import { mergeClassNames } from "@/lib/utils";

type Marks = { [mark: `data-${string}`]: boolean | string | undefined };

export function ConfirmDialog({
  title,
  children,
  confirmLabel,
  onCancel,
  onConfirm,
  className,
  cardClassName,
  confirmMarks,
  ...marks
}: {
  title: string;
  children: ReactNode;
  confirmLabel: string;
  onCancel: () => void;
  onConfirm: () => void;
  /** Classes of the backdrop, e.g. a higher layer when shown over another dialog. */
  className?: string;
  cardClassName?: string;
  confirmMarks?: Marks;
} & Marks &
  Pick<ComponentProps<"div">, "id">) {
  const { t } = useLocalization();
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      cancel.current();
    };
    // Capture phase: runs before the bubbling listeners of the dialogs that host this one.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <div
      role="alertdialog"
      aria-modal="true"
      aria-label={title}
      className={mergeClassNames("fixed inset-0 z-50 flex items-center justify-center bg-black/40", className)}
      {...marks}
    >
      <div className={mergeClassNames("w-80 rounded-lg border bg-background p-4 shadow-xl", cardClassName)}>
        <p className="font-semibold">{title}</p>
        <p className="mt-1 text-sm text-muted-foreground">{children}</p>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" onClick={onCancel} className="rounded border px-3 py-1 text-sm">
            {t("Отмена")}
          </button>
          <button type="button" onClick={onConfirm} className="rounded bg-destructive px-3 py-1 text-sm text-white" {...confirmMarks}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
