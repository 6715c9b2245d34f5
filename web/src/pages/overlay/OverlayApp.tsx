// The overlay application: until the meeting controller provides the meeting's properties, it
// mounts the view with the stealth switch and the window's motion handling (drag, double click
// to the top centre, resize handles).
import { useEffect, useState } from "react";
import { isWindowsPlatform } from "@/lib/ipc";
import { useShortcutContextSync } from "@/lib/shortcut-context";
import { useStealthSwitch } from "@/lib/stealth";
import { TestHooks } from "@/lib/test-hooks";
import { onDragMouseDown, positionTopCenter } from "./motion";
import { OverlayView, type OverlayTab } from "./OverlayView";
import { ResizeHandles } from "./ResizeHandles";

// Once per page load, even if the tree mounts again (a language reload).
let placedOnMount = false;

export function OverlayApp() {
  useShortcutContextSync();
  const [stealth, setStealth] = useStealthSwitch();
  const [view, setView] = useState<OverlayTab>("suggestions");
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
        smart={false}
        screenshots={false}
        stealth={stealth}
        onViewChange={setView}
        onStealthChange={setStealth}
        onDragMouseDown={(e) => onDragMouseDown(e.nativeEvent)}
      />
      {isWindowsPlatform && <ResizeHandles />}
      <TestHooks />
    </main>
  );
}
