// Hooks for the end-to-end tests, compiled in only when the front end is built with
// VITE_VIREL_TEST_HOOKS=1: `window.__VIREL_TEST_HOOKS__.crashRender()` makes the next render of
// the application throw, so a test can check that the error boundary's fallback appears;
// `patchQuickSettings(patch)` goes through the page's own quick-settings client; a page adds its
// own hooks through `extra` (the overlay: `runCoach`, `cancelCoach`, `coachMessages`).
import { useEffect, useState } from "react";

import { patchQuickSettings, type QuickSettingsPatch } from "./quick-settings";

declare global {
  interface Window {
    __VIREL_TEST_HOOKS__?: {
      crashRender(): void;
      patchQuickSettings(patch: QuickSettingsPatch): Promise<unknown>;
      [hook: string]: unknown;
    };
  }
}

const ENABLED = import.meta.env.VITE_VIREL_TEST_HOOKS === "1";

export function TestHooks({ extra }: { extra?: Record<string, unknown> } = {}) {
  const [crash, setCrash] = useState(false);
  useEffect(() => {
    if (!ENABLED) return;
    window.__VIREL_TEST_HOOKS__ = {
      crashRender: () => setCrash(true),
      patchQuickSettings: (patch) => patchQuickSettings(patch),
      ...extra,
    };
    return () => {
      delete window.__VIREL_TEST_HOOKS__;
    };
  }, [extra]);
  if (crash) throw new Error("render crash requested by a test hook");
  return null;
}
