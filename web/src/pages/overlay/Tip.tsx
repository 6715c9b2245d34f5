// Tooltips of the overlay: shown 450 ms after the pointer or the focus arrives, below the element
// (above it where asked), 6 px away and kept 8 px inside the window, drawn inside the page's
// `vir-root` element so they take its styles.
import { cloneElement, useEffect, useRef, useState, type FocusEvent, type MouseEvent, type ReactElement } from "react";
import { createPortal } from "react-dom";
import { useSurfaceRefreshOnClose } from "./surface-refresh";

const DELAY_MS = 450;
const GAP_PX = 6;
const MARGIN_PX = 8;

let warned = false;
function tipRoot(): Element {
  const root = document.querySelector(".vir-root");
  if (root) return root;
  if (!warned) {
    warned = true;
    console.warn("[overlay] tooltip root .vir-root missing; using the document body");
  }
  return document.body;
}

type Trigger = ReactElement<{
  onMouseEnter?: (e: MouseEvent) => void;
  onMouseLeave?: (e: MouseEvent) => void;
  onFocus?: (e: FocusEvent) => void;
  onBlur?: (e: FocusEvent) => void;
  ref?: unknown;
}>;

export function Tip({ text, side = "bottom", align = "center", children }: {
  text: string;
  side?: "top" | "bottom";
  align?: "center" | "end";
  children: Trigger;
}) {
  const anchor = useRef<HTMLElement | null>(null);
  const box = useRef<HTMLSpanElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useSurfaceRefreshOnClose(open);

  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const show = () => {
    clear();
    timer.current = setTimeout(() => setOpen(true), DELAY_MS);
  };
  const hide = () => {
    clear();
    setOpen(false);
    setPos(null);
  };
  useEffect(() => clear, []);

  useEffect(() => {
    if (!open) return;
    const a = anchor.current?.getBoundingClientRect();
    const b = box.current?.getBoundingClientRect();
    if (!a || !b) return;
    const wanted = align === "end" ? a.right - b.width : a.left + a.width / 2 - b.width / 2;
    const left = Math.max(MARGIN_PX, Math.min(wanted, window.innerWidth - b.width - MARGIN_PX));
    const below = a.bottom + GAP_PX;
    const above = a.top - GAP_PX - b.height;
    const top = side === "top" ? above : below;
    setPos({ left, top: Math.max(MARGIN_PX, Math.min(top, window.innerHeight - b.height - MARGIN_PX)) });
  }, [open, side, align, text]);

  const p = children.props;
  const trigger = cloneElement(children, {
    ref: (el: HTMLElement | null) => {
      anchor.current = el;
    },
    onMouseEnter: (e: MouseEvent) => {
      p.onMouseEnter?.(e);
      show();
    },
    onMouseLeave: (e: MouseEvent) => {
      p.onMouseLeave?.(e);
      hide();
    },
    onFocus: (e: FocusEvent) => {
      p.onFocus?.(e);
      show();
    },
    onBlur: (e: FocusEvent) => {
      p.onBlur?.(e);
      hide();
    },
  });
  return (
    <>
      {trigger}
      {open &&
        createPortal(
          <span
            ref={box}
            role="tooltip"
            className="vir-tip-content"
            style={{ position: "fixed", left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? "visible" : "hidden" }}
          >
            {text}
          </span>,
          tipRoot(),
        )}
    </>
  );
}
