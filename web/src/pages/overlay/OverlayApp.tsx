// The overlay application: the view with the meeting controller's properties, its banners and
// dialogs, the coach and the live transcript, the stealth switch and the window's motion handling
// (drag, double click to the top centre, resize handles).
import { useEffect, useState } from "react";
import { acceleratedDrawing, invoke, isWindowsPlatform } from "@/lib/ipc";
import { onCaptureStatus, onSettingsDialogChanged, onStartMeeting, onTrayExitRequested, openSettings, setOwnAlwaysOnTop } from "@/lib/native";
import { loadQuickSettings, onQuickSettingsChanged } from "@/lib/quick-settings";
import { useShortcutContextSync } from "@/lib/shortcut-context";
import { subscribeShortcutSnapshot, type GlobalShortcutSettings } from "@/lib/shortcuts";
import { useStealthSwitch } from "@/lib/stealth";
import { TestHooks } from "@/lib/test-hooks";
import { useOverlayCoach } from "./coach-host";
import { onDragMouseDown, positionTopCenter } from "./motion";
import { OverlayView, type OverlayTab } from "./OverlayView";
import { ResizeHandles } from "./ResizeHandles";
import type { CoachClient } from "@/lib/coach/client";
import type { LiveTranscript } from "@/lib/coach/live-transcript";
import { MeetingChrome, type MeetingDialog } from "./MeetingChrome";
import { MeetingController, noPageHooks, type ControllerSnapshot } from "./meeting-controller";
import { overlaySettingsWriter } from "./settings-writer";

// Once per page load, even if the tree mounts again (a language reload).
let placedOnMount = false;
// Fixed for the page's life, like the platform.
const drawnInSoftware = !acceleratedDrawing();

// The page's one meeting controller; it lives as long as the page, across remounts of the tree.
const listeners = new Set<() => void>();
// The coach client and transcript model of the mounted tree (the controller outlives remounts).
let coachParts: { client: CoachClient; transcript: LiveTranscript } | null = null;
export const meetingController = new MeetingController(
  {
    ...noPageHooks,
    abortCoach: () => coachParts?.client.abort(),
    clearChat: () => coachParts?.client.clear(),
    resetTranscript: () => coachParts?.transcript.clear(),
    newSessionIds: () => coachParts?.transcript.newMeeting(),
    // A restore that failed is reported, so the controller shows its banner with the retry; a
    // retry restores again without resetting the live transcript.
    restoreHistory: async (meetingId) => {
      const transcript = coachParts?.transcript;
      if (!transcript) return;
      await transcript.restore(meetingId);
      if (transcript.restoreFailed) throw new Error(transcript.warning ?? "history restore failed");
    },
    forgetHistory: () => coachParts?.transcript.clear(),
    callStartMs: () => coachParts?.transcript.state.callStartMs ?? null,
    setHeight: (px) => {
      invoke("set_overlay_height", { height: px, growOnly: false }).catch((err) =>
        console.warn("[overlay] set_overlay_height failed:", err),
      );
    },
  },
  () => listeners.forEach((fn) => fn()),
);
let controllerAttached = false;

function attachController(): void {
  if (controllerAttached) return;
  controllerAttached = true;
  const c = meetingController;
  const report = (name: string) => (err: unknown) => console.warn(`[overlay] ${name} listen failed:`, err);
  // Listeners first: a start announced between the two is taken by the read at attach.
  void onCaptureStatus((status) => c.onCaptureStatus(status)).catch(report("capture-status"));
  void onStartMeeting(() => c.startFromAutostart()).catch(report("start-meeting"));
  void onTrayExitRequested(() => c.finish(true)).catch(report("tray-exit-requested"));
  // While the page's own save is under way its device names are newer than any record read.
  loadQuickSettings().then(
    (settings) => c.adoptQuickSettings(settings, true, overlaySettingsWriter.saving()),
    (err) => console.warn("[overlay] quick settings read failed:", err),
  );
  void onQuickSettingsChanged((settings) => c.adoptQuickSettings(settings, false, overlaySettingsWriter.saving())).catch(
    report("quick-settings-changed"),
  );
  c.attach();
}

function useMeetingController(): ControllerSnapshot {
  const [snap, setSnap] = useState(() => meetingController.snapshot());
  useEffect(() => {
    const update = () => setSnap(meetingController.snapshot());
    listeners.add(update);
    attachController();
    update();
    return () => {
      listeners.delete(update);
    };
  }, []);
  return snap;
}

/** The user's shortcut bindings, followed across changes made in the settings; defaults until read. */
function useShortcutBindings(): GlobalShortcutSettings | undefined {
  const [bindings, setBindings] = useState<GlobalShortcutSettings | undefined>(undefined);
  useEffect(
    () =>
      subscribeShortcutSnapshot(
        (snapshot) => setBindings(snapshot.settings),
        (err) => console.warn("[overlay] shortcut settings read failed:", err),
      ),
    [],
  );
  return bindings;
}

/** The overlay has no settings of its own: the home window opens its dialog on the section. */
function openHomeSettings(section?: string): void {
  void openSettings(section === "shortcuts" || section === "billing" ? section : "general");
}

/**
 * The home window's settings dialog must not open underneath the overlay: while it is open the
 * overlay leaves the always-on-top band, and it returns there when the dialog closes (hiding or
 * closing the home window also puts it back natively).
 */
function useMakeRoomForSettings(): void {
  useEffect(() => {
    let active = true;
    let unlisten: (() => Promise<void>) | null = null;
    onSettingsDialogChanged((open) => {
      setOwnAlwaysOnTop(!open).catch((err) => console.warn("[overlay] always-on-top change failed:", err));
    }).then(
      (fn) => {
        if (active) unlisten = fn;
        else void fn().catch(() => {});
      },
      (err) => console.warn("[overlay] settings-dialog-changed listen failed:", err),
    );
    return () => {
      active = false;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, []);
}

export function OverlayApp() {
  useShortcutContextSync();
  const [stealth, setStealth] = useStealthSwitch();
  const [view, setView] = useState<OverlayTab>("suggestions");
  const coach = useOverlayCoach(() => setView("suggestions"), {
    finishingOrStopping: () => meetingController.snapshot().finishing || meetingController.snapshot().clearing,
    clockSec: () => meetingController.snapshot().elapsedSec,
  });
  const meeting = useMeetingController();
  const shortcutSettings = useShortcutBindings();
  useMakeRoomForSettings();
  const [dialog, setDialog] = useState<MeetingDialog>("none");
  const c = meetingController;
  const locked = meeting.finishing || meeting.clearing;
  useEffect(() => {
    coachParts = { client: coach.client, transcript: coach.transcript };
    return () => {
      coachParts = null;
    };
  }, [coach.client, coach.transcript]);
  useEffect(() => {
    if (!isWindowsPlatform || placedOnMount) return;
    placedOnMount = true;
    void positionTopCenter();
  }, []);
  return (
    <main
      data-page="overlay"
      className={`vir-root${isWindowsPlatform ? " vir-windows-overlay" : ""}${drawnInSoftware ? " vir-software-drawn" : ""}`}
    >
      <MeetingChrome controller={c} snap={meeting} dialog={dialog} setDialog={setDialog} />
      <OverlayView
        running={meeting.running}
        starting={meeting.starting}
        muted={meeting.micMuted}
        sysMuted={meeting.sysMuted}
        clock={c.clock}
        locked={locked}
        onRunToggle={() => c.toggleCapture()}
        onMuteToggle={() => void c.toggleMic()}
        onSysMuteToggle={() => void c.toggleSystemSound()}
        onEndMeeting={() => setDialog("finish")}
        onClearContext={() => setDialog("clear")}
        view={view}
        smart={coach.settings.smart}
        screenshots={coach.settings.screenshots}
        stealth={stealth}
        busy={coach.busy}
        activeAction={coach.activeAction === "freeform" ? null : coach.activeAction}
        transcript={coach.transcript}
        suggestions={coach.suggestions}
        notice={meeting.historyWarning ? null : coach.warning}
        onAction={coach.onAction}
        onAsk={coach.onAsk}
        onCancel={coach.onCancel}
        onSmartChange={coach.setSmart}
        onScreenshotsChange={coach.setScreenshots}
        onViewChange={setView}
        onStealthChange={setStealth}
        onSettings={openHomeSettings}
        shortcutSettings={shortcutSettings}
        onDragMouseDown={(e) => onDragMouseDown(e.nativeEvent)}
      />
      {isWindowsPlatform && <ResizeHandles />}
      <TestHooks extra={coach.hooks} />
    </main>
  );
}
