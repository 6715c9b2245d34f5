import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { defaultGlobalShortcuts } from "@/lib/shortcuts";
import { quickSettingsDefaults } from "@/lib/quick-settings";
import { deferred, flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { OverlayApp } from "./OverlayApp";

let bridge: FakeBridge;
let openSettingsEvents: unknown[];

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
  bridge.on("show_home_window", () => null);
  bridge.on("set_shortcut_context", () => null);
  bridge.on("get_global_shortcuts", () => ({
    settings: { ...defaultGlobalShortcuts, cancel_response: { accelerator: "Control+KeyQ" } },
    registrations: {},
    revision: 1,
    migration_warning: null,
  }));
  openSettingsEvents = [];
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

async function renderOverlay() {
  const view = render(
    <LocalizationProvider>
      <OverlayApp />
    </LocalizationProvider>,
  );
  await waitForCatalogue(view.container);
  await act(() => flush(20));
  // The home window's side of the event: what the overlay asked for.
  const origin = bridge.handlers.get("plugin:event|emit");
  bridge.on("plugin:event|emit", (args) => {
    if (args.event === "open-settings") openSettingsEvents.push(args.payload);
    return origin ? origin(args) : null;
  });
  return view;
}

describe("overlay settings", () => {
  it("opens the home window's settings from the quick settings and from the settings shortcut", async () => {
    await renderOverlay();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.click(screen.getByRole("button", { name: /All settings/ }));
    await waitFor(() => expect(openSettingsEvents).toEqual(["general"]));
    expect(screen.queryByRole("dialog", { name: "Quick settings" })).toBeNull();
    expect(bridge.callsOf("show_home_window")).toHaveLength(1);

    act(() => bridge.fire("shortcut-overlay-action", { action: "open-shortcuts", accelerated: false }));
    await waitFor(() => expect(openSettingsEvents).toEqual(["general", "shortcuts"]));
  });

  it("the question field follows the user's cancel binding, not a fixed key", async () => {
    await renderOverlay();
    await waitFor(() => expect(bridge.callsOf("get_global_shortcuts").length).toBeGreaterThan(0));
    await act(() => flush(10));
    const field = screen.getByRole("textbox");
    field.focus();
    fireEvent.keyDown(field, { key: "q", code: "KeyQ", ctrlKey: true });
    expect(document.activeElement).not.toBe(field);
  });

  it("leaves the always-on-top band while the home window's settings dialog is open", async () => {
    bridge.on("plugin:window|set_always_on_top", () => null);
    await renderOverlay();
    const layering = () => bridge.callsOf("plugin:window|set_always_on_top").map((a) => a.value);
    act(() => bridge.fire("settings-dialog-changed", true));
    await waitFor(() => expect(layering()).toEqual([false]));
    act(() => bridge.fire("settings-dialog-changed", false));
    await waitFor(() => expect(layering()).toEqual([false, true]));
  });
});

describe("overlay quick settings while its own save is under way", () => {
  it("a settings event does not flip a switch back until the switch's write has completed", async () => {
    const written = deferred<unknown>();
    const patches: unknown[] = [];
    bridge.on("patch_quick_settings", (args) => {
      patches.push(args.patch);
      return written.promise.then(() => ({ ...quickSettingsDefaults, smart: true }));
    });
    await renderOverlay();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const smart = () => screen.getByRole("switch", { name: "Smarter" });
    expect(smart().getAttribute("aria-checked")).toBe("false");
    fireEvent.click(smart());
    expect(smart().getAttribute("aria-checked")).toBe("true");

    // Another window's record from before the flip arrives before and while the write runs.
    const stale = { ...quickSettingsDefaults, smart: false, stt_language_hints: ["de", "en"] };
    act(() => bridge.fire("quick-settings-changed", stale));
    expect(smart().getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(patches).toEqual([{ smart: true }]));
    act(() => bridge.fire("quick-settings-changed", stale));
    expect(smart().getAttribute("aria-checked")).toBe("true");

    await act(async () => {
      written.resolve(null);
      await flush(5);
    });
    act(() => bridge.fire("quick-settings-changed", stale));
    await waitFor(() => expect(smart().getAttribute("aria-checked")).toBe("false"));
  });
});
