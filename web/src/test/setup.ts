// Vitest set-up: jsdom lacks matchMedia; every test starts outside the shell with a clean page.
import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Module loading in tests is slower on a busy two-core machine; waits use deadlines, not sleeps.
configure({ asyncUtilTimeout: 5000 });

type Listener = (e: MediaQueryListEvent) => void;
const queries = new Map<string, { matches: boolean; listeners: Set<Listener> }>();

function entry(query: string) {
  let e = queries.get(query);
  if (!e) {
    e = { matches: false, listeners: new Set() };
    queries.set(query, e);
  }
  return e;
}

/** Test hook: sets what a media query answers and notifies its listeners. */
export function setMediaQuery(query: string, matches: boolean): void {
  const e = entry(query);
  e.matches = matches;
  for (const l of [...e.listeners]) l({ matches, media: query } as MediaQueryListEvent);
}

window.matchMedia = (query: string) => {
  const e = entry(query);
  return {
    get matches() {
      return e.matches;
    },
    media: query,
    onchange: null,
    addEventListener: (_: string, l: Listener) => e.listeners.add(l),
    removeEventListener: (_: string, l: Listener) => e.listeners.delete(l),
    addListener: (l: Listener) => e.listeners.add(l),
    removeListener: (l: Listener) => e.listeners.delete(l),
    dispatchEvent: () => true,
  } as unknown as MediaQueryList;
};

afterEach(() => {
  cleanup();
  delete window.__VIREL_IPC__;
  delete window.__VIREL_PLATFORM__;
  for (const e of queries.values()) {
    e.matches = false;
    e.listeners.clear();
  }
  window.localStorage.clear();
  document.documentElement.className = "";
});
