// The overlay page's coach and live transcript: one client and one transcript model for the
// page's lifetime, fed by the transcript events, with the view's quick buttons, free question
// and cancel wired to them. The meeting controller starts and clears the transcript model
// (`transcript.start(meetingId)`, `transcript.clear()`) and aborts questions (`client.abort()`).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { answerViewOf, CoachClient, meetingsProfileSource, type CoachButton } from "@/lib/coach/client";
import { LiveTranscript } from "@/lib/coach/live-transcript";
import { useLocalization } from "@/lib/i18n/provider";
import { isInShell, isWindowsPlatform } from "@/lib/ipc";
import { onProfilesActiveChanged, onTranscriptDelta, onTranscriptRecoveryWarning } from "@/lib/native";
import { loadQuickSettings, onQuickSettingsChanged, type QuickSettings } from "@/lib/quick-settings";
import { overlaySettingsWriter } from "./settings-writer";
import type { TranscriptDelta } from "@/lib/coach/transcript";
import { requestOverlayHeight } from "./motion";

const ANSWER_HEIGHT = 640;

interface CoachSettings {
  smart: boolean;
  screenshots: boolean;
  sttLanguageHints: string[];
}

function storedFlag(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === "1";
  } catch {
    return false;
  }
}

function storeFlag(key: string, on: boolean) {
  try {
    window.localStorage.setItem(key, on ? "1" : "0");
  } catch {
    // Storage is a convenience only.
  }
}

/** Subscribes to a native event for the component's lifetime; a failed listen is logged. */
function useNativeListener<T>(subscribe: (handler: (payload: T) => void) => Promise<() => Promise<void>>, handler: (payload: T) => void, failure: string) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    if (!isInShell()) return;
    let active = true;
    let stop: (() => Promise<void>) | null = null;
    subscribe((payload) => ref.current(payload)).then(
      (fn) => {
        if (active) stop = fn;
        else void fn().catch(() => {});
      },
      (err) => console.warn(failure, err),
    );
    return () => {
      active = false;
      if (stop) void stop().catch(() => {});
    };
  }, [subscribe, failure]);
}

/** What the coach reads of the meeting: whether it is finishing or being cleared, and its clock. */
export interface CoachMeeting {
  finishingOrStopping(): boolean;
  clockSec(): number;
}

export function useOverlayCoach(onShowChat: () => void, meeting?: CoachMeeting) {
  const meetingRef = useRef(meeting);
  meetingRef.current = meeting;
  const { t } = useLocalization();
  const [settings, setSettings] = useState<CoachSettings>(() => ({
    smart: storedFlag("virel-assistant.quick.smart"),
    screenshots: storedFlag("virel-assistant.quick.screenshots"),
    sttLanguageHints: ["en"],
  }));
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const showChat = useRef(onShowChat);
  showChat.current = onShowChat;
  const translate = useRef(t);
  translate.current = t;

  const { client, transcript, profiles } = useMemo(() => {
    const transcript = new LiveTranscript();
    const profiles = meetingsProfileSource();
    const client = new CoachClient({
      transcript,
      profiles,
      finishingOrStopping: () => meetingRef.current?.finishingOrStopping() ?? false,
      settings: () => settingsRef.current,
      meetingClockSec: () =>
        meetingRef.current?.clockSec() ?? Math.max(0, Math.floor((Date.now() - transcript.state.callStartMs) / 1000)),
      translate: (key, params) => translate.current(key, params),
      onQuestionStarted: () => {
        showChat.current();
        if (isWindowsPlatform) requestOverlayHeight(ANSWER_HEIGHT, true).catch(() => {});
      },
    });
    transcript.onTurns = (turns, first) => client.prependTurns(turns, first);
    return { client, transcript, profiles };
  }, []);
  const settingsWriter = overlaySettingsWriter;
  useEffect(() => () => {
    client.abort();
    transcript.dispose();
    settingsWriter.flush();
  }, [client, transcript, settingsWriter]);

  useEffect(() => {
    if (!isInShell()) return;
    let active = true;
    let stop: (() => Promise<void>) | null = null;
    // The languages are always taken; the switches only when no save of this page is under way
    // (an event sent before that save still carries the value from before the flip).
    const apply = (qs: QuickSettings) => {
      const own = settingsWriter.adoptable(qs);
      const hints = [...qs.stt_language_hints];
      setSettings((s) => ({
        smart: own.smart ?? s.smart,
        screenshots: own.screenshots_master ?? s.screenshots,
        sttLanguageHints: hints,
      }));
    };
    loadQuickSettings().then((qs) => active && qs && apply(qs), () => {});
    onQuickSettingsChanged((qs) => active && apply(qs)).then(
      (fn) => (active ? (stop = fn) : void fn().catch(() => {})),
      () => {},
    );
    return () => {
      active = false;
      if (stop) void stop().catch(() => {});
    };
  }, [settingsWriter]);

  useNativeListener<TranscriptDelta>(onTranscriptDelta, (d) => transcript.applyDelta(d), "[overlay] transcript listen failed:");
  useNativeListener(onTranscriptRecoveryWarning, () => transcript.recoveryWarning(), "[overlay] recovery warning listen failed:");
  useNativeListener(
    onProfilesActiveChanged as (h: (p: unknown) => void) => Promise<() => Promise<void>>,
    () => {
      profiles.reload().catch((err) => console.warn("[profiles] reload failed:", err));
    },
    "[profiles] active-changed listen failed:",
  );

  const snapshot = useSyncExternalStore(client.subscribe, client.getSnapshot);
  // The lines themselves are read by the transcript pane, which subscribes on its own: a new
  // line then renders that pane alone. The page follows only the transcript's warning.
  const warning = useSyncExternalStore(
    (l) => transcript.subscribe(l),
    () => transcript.warning,
  );
  const fallbackClock = Math.max(0, Math.floor((Date.now() - transcript.state.callStartMs) / 1000));
  const suggestions = useMemo(
    () => snapshot.messages.map((m) => answerViewOf(m, fallbackClock)),
    // The fallback clock only matters for entries without a meeting time.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [snapshot.messages],
  );

  const setSmart = (on: boolean) => {
    setSettings((s) => ({ ...s, smart: on }));
    storeFlag("virel-assistant.quick.smart", on);
    if (isInShell()) settingsWriter.change({ smart: on });
  };
  const setScreenshots = (on: boolean) => {
    setSettings((s) => ({ ...s, screenshots: on }));
    storeFlag("virel-assistant.quick.screenshots", on);
    if (isInShell()) settingsWriter.change({ screenshots_master: on });
  };

  const hooks = useMemo(
    () => ({
      runCoach: (button: CoachButton, text?: string | null) => client.runCoach(button, text),
      cancelCoach: () => client.abort(),
      coachMessages: () => client.getSnapshot().messages.map((m) => ({ ...m })),
    }),
    [client],
  );

  return {
    client,
    transcript,
    hooks,
    settings,
    setSmart,
    setScreenshots,
    busy: snapshot.busy,
    activeAction: snapshot.activeAction,
    suggestions,
    warning,
    onAction: (kind: CoachButton, text?: string) => client.runCoach(kind, text),
    onAsk: (text: string) => client.runCoach("freeform", text),
    onCancel: () => client.abort(),
  };
}
