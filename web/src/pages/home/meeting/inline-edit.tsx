// A text shown as rendered content that turns into plain editable text in place: a click (when
// no text is selected), Enter or F2 opens the editor; leaving it commits the trimmed text, an
// empty text restores the previous one and an unchanged text does nothing. Escape leaves without
// committing; leaving by keyboard puts the focus back on the text. The caller decides what a
// commit does.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { committedText } from "@/lib/meeting-page/summary-edit";

function textSelected(): boolean {
  const selection = window.getSelection?.();
  return !!selection && !selection.isCollapsed && selection.toString() !== "";
}

export function InlineEdit(props: {
  value: string;
  /** The accessible name of the text and its editor; the shown text names it when absent. */
  label?: string;
  disabled?: boolean;
  multiline?: boolean;
  placeholder?: string;
  className?: string;
  onCommit: (text: string) => void;
  children: ReactNode;
}) {
  const [editing, setEditing] = useState(false);
  const cancelled = useRef(false);
  const refocus = useRef(false);
  const view = useRef<HTMLElement | null>(null);

  useEffect(() => {
    if (editing || !refocus.current) return;
    refocus.current = false;
    view.current?.focus();
  }, [editing]);

  const open = () => {
    if (props.disabled) return;
    cancelled.current = false;
    setEditing(true);
  };

  if (editing && !props.disabled) {
    const finish = (draft: string) => {
      setEditing(false);
      if (cancelled.current) return;
      const text = committedText(props.value, draft);
      if (text !== null) props.onCommit(text);
    };
    const onKeyDown = (event: KeyboardEvent<HTMLInputElement | HTMLTextAreaElement>) => {
      if (event.key === "Escape") {
        event.preventDefault();
        cancelled.current = true;
        refocus.current = true;
        event.currentTarget.blur();
      } else if (event.key === "Enter" && !(props.multiline && event.shiftKey)) {
        event.preventDefault();
        refocus.current = true;
        event.currentTarget.blur();
      }
    };
    const common = {
      "aria-label": props.label,
      "data-inline-editor": true,
      defaultValue: props.value,
      placeholder: props.placeholder,
      autoFocus: true,
      className: `w-full rounded border bg-background px-1 ${props.className ?? ""}`,
      onKeyDown,
    };
    return props.multiline ? (
      <textarea {...common} rows={Math.min(8, Math.max(2, Math.ceil(props.value.length / 80)))} onBlur={(e) => finish(e.currentTarget.value)} />
    ) : (
      <input type="text" {...common} onBlur={(e) => finish(e.currentTarget.value)} />
    );
  }

  // A one-line text may sit inside a heading, so it stays an inline element.
  const Wrapper = props.multiline ? "div" : "span";
  if (props.disabled) return <Wrapper className={props.className}>{props.children}</Wrapper>;
  return (
    <Wrapper
      ref={(element: HTMLElement | null) => {
        view.current = element;
      }}
      role="button"
      tabIndex={0}
      aria-label={props.label}
      data-editable
      className={`cursor-text rounded hover:bg-muted/50 ${props.className ?? ""}`}
      onClick={() => {
        if (!textSelected()) open();
      }}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === "F2") {
          event.preventDefault();
          open();
        }
      }}
    >
      {props.children}
    </Wrapper>
  );
}
