// Mounting of a page's application. The outermost component tells the native side that the page
// is ready once the first render has been committed: effects run children first, so every
// listener that the tree registers at mount has been requested before the ready signal.
import { useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { signalPageReady } from "@/lib/ipc";

function PageRoot({ children }: { children: ReactNode }) {
  useEffect(() => signalPageReady(), []);
  return <>{children}</>;
}

export function mountPage(tree: ReactNode): void {
  const element = document.getElementById("root");
  if (!element) throw new Error("page root element missing");
  createRoot(element).render(<PageRoot>{tree}</PageRoot>);
}
