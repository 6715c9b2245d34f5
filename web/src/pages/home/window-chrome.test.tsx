import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import { screen, waitFor } from "@testing-library/react";
import { ErrorBoundary } from "@/components/ErrorBoundary";
import { forgetPageCatalogue, LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { CloseButton, MaximizeButton, WindowHeader, startWindowDrag } from "./window-chrome";

let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = installFakeBridge();
  for (const cmd of ["plugin:window|start_dragging", "home_toggle_maximize", "home_close"]) bridge.on(cmd, () => null);
});
afterEach(() => {
  forgetPageCatalogue();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("home window chrome", () => {
  it("moves the window only for a primary press on the drag area itself", async () => {
    const { container } = render(
      <LocalizationProvider>
        <header data-drag-region onMouseDown={startWindowDrag}>
          <MaximizeButton />
          <CloseButton />
        </header>
      </LocalizationProvider>,
    );
    await waitForCatalogue(container);
    const area = container.querySelector<HTMLElement>("[data-drag-region]")!;
    const cases: [HTMLElement, number, number][] = [
      [area, 2, 0],
      [container.querySelector<HTMLElement>("[data-home-close]")!, 0, 0],
      [area, 0, 1],
    ];
    for (const [target, button, expected] of cases) {
      await act(async () => {
        fireEvent.mouseDown(target, { button });
        await flush(2);
      });
      expect(bridge.callsOf("plugin:window|start_dragging")).toHaveLength(expected);
    }
  });

  it("maximises or restores and closes the calling window", async () => {
    const { container } = render(
      <LocalizationProvider>
        <MaximizeButton />
        <CloseButton />
      </LocalizationProvider>,
    );
    await waitForCatalogue(container);
    await act(async () => {
      fireEvent.click(container.querySelector("[data-home-maximize]")!);
      fireEvent.click(container.querySelector("[data-home-close]")!);
      await flush(2);
    });
    expect(bridge.callsOf("home_toggle_maximize")).toHaveLength(1);
    expect(bridge.callsOf("home_close")).toHaveLength(1);
  });

  it("the error screen keeps the window's own title bar, in the interface language", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
    const Boom = (): never => {
      throw new Error("render exploded");
    };
    render(
      <ErrorBoundary chrome={<WindowHeader />}>
        <LocalizationProvider>
          <Boom />
        </LocalizationProvider>
      </ErrorBoundary>,
    );
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Something went wrong"));
    expect(screen.getByRole("banner", { name: "Title bar" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Minimize window" })).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Close window" }));
      await flush(2);
    });
    expect(bridge.callsOf("home_close")).toHaveLength(1);
  });
});
