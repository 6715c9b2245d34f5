// The overlay application: until the meeting controller provides the meeting's properties, it
// mounts the view with the stealth switch, the window's motion handling (drag, double click to
// the top centre, resize handles), the coach and the live transcript.
import { useEffect, useState } from "react";
import { isWindowsPlatform } from "@/lib/ipc";
import { useShortcutContextSync } from "@/lib/shortcut-context";
import { useStealthSwitch } from "@/lib/stealth";
import { TestHooks } from "@/lib/test-hooks";
import { useOverlayCoach } from "./coach-host";
import { onDragMouseDown, positionTopCenter } from "./motion";
import { OverlayView, type OverlayTab } from "./OverlayView";
import { ResizeHandles } from "./ResizeHandles";

// Once per page load, even if the tree mounts again (a language reload).
let placedOnMount = false;

export function OverlayApp() {
  useShortcutContextSync();
  const [stealth, setStealth] = useStealthSwitch();
  const [view, setView] = useState<OverlayTab>("suggestions");
  const coach = useOverlayCoach(() => setView("suggestions"));
  useEffect(() => {
    if (!isWindowsPlatform || placedOnMount) return;
    placedOnMount = true;
    void positionTopCenter();
  }, []);
  return (
    <main data-page="overlay" className={`vir-root${isWindowsPlatform ? " vir-windows-overlay" : ""}`}>
      <OverlayView
        running={false}
        muted={false}
        sysMuted={false}
        elapsedSec={0}
        view={view}
        smart={coach.settings.smart}
        screenshots={coach.settings.screenshots}
        stealth={stealth}
        busy={coach.busy}
        activeAction={coach.activeAction === "freeform" ? null : coach.activeAction}
        lines={coach.lines}
        suggestions={coach.suggestions}
        notice={coach.warning}
        onAction={coach.onAction}
        onAsk={coach.onAsk}
        onCancel={coach.onCancel}
        onSmartChange={coach.setSmart}
        onScreenshotsChange={coach.setScreenshots}
        onViewChange={setView}
        onStealthChange={setStealth}
        onDragMouseDown={(e) => onDragMouseDown(e.nativeEvent)}
      />
      {isWindowsPlatform && <ResizeHandles />}
      <TestHooks extra={coach.hooks} />
    </main>
  );
}
