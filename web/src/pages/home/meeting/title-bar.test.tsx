import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { MeetingTitleBar } from "./title-bar";

// The avatar menu and the search have their own tests; here they only need to be in the bar.
vi.mock("../settings", () => ({ ProfileMenu: () => <div data-profile-menu /> }));
vi.mock("../meeting-search", () => ({ MeetingSearch: () => <div data-meeting-search /> }));

let bridge: FakeBridge;

beforeEach(() => {
  window.location.hash = "#/meetings/123e4567-e89b-42d3-a456-426614174000";
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  for (const cmd of ["home_toggle_maximize", "home_close", "plugin:window|start_dragging"]) bridge.on(cmd, () => null);
});
afterEach(() => bridge.uninstall());

async function renderBar() {
  const { container } = render(
    <LocalizationProvider>
      <MeetingTitleBar />
    </LocalizationProvider>,
  );
  await waitForCatalogue(container);
  return container;
}

describe("meeting page title bar", () => {
  it("holds the search and the avatar menu", async () => {
    const bar = await renderBar();
    expect(bar.querySelector("[data-meeting-search]")).not.toBeNull();
    expect(bar.querySelector("[data-profile-menu]")).not.toBeNull();
  });

  it.each([
    ["Развернуть или восстановить окно", "home_toggle_maximize"],
    ["Закрыть окно", "home_close"],
  ])("%s calls %s", async (label, command) => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: label }));
    await flush(5);
    expect(bridge.callsOf(command)).toHaveLength(1);
  });

  it("goes home", async () => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "На главную" }));
    expect(window.location.hash).toBe("#/");
  });

  it("drags the window from the empty area only, with the primary button", async () => {
    const bar = await renderBar();
    const area = bar.querySelector<HTMLElement>("[data-drag-region]")!;
    fireEvent.mouseDown(area, { button: 2 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Закрыть окно" }), { button: 0 });
    await flush(5);
    expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(0);
    fireEvent.mouseDown(area, { button: 0 });
    await flush(5);
    expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });
});
