import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { formatElapsed } from "./format";
import { OverlayView, type OverlayViewProps } from "./OverlayView";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
});
afterEach(() => bridge.uninstall());

async function renderView(props: Partial<OverlayViewProps> = {}) {
  const base: OverlayViewProps = {
    running: true, muted: false, sysMuted: false, elapsedSec: 0, view: "suggestions", smart: false, screenshots: false,
  };
  const utils = render(
    <LocalizationProvider>
      <OverlayView {...base} {...props} />
    </LocalizationProvider>,
  );
  await act(() => flush(20));
  return utils;
}

describe("overlay view", () => {
  it.each([
    [42, "00:42"],
    [59, "00:59"],
    [3725, "1:02:05"],
    [-3, "00:00"],
  ])("timer %d s shows %s", (sec, text) => {
    expect(formatElapsed(sec)).toBe(text);
  });

  it("a quick action sends the trimmed field text and empties the field; a blank field sends none", async () => {
    const onAction = vi.fn();
    await renderView({ onAction });
    const field = screen.getByRole("textbox");
    fireEvent.change(field, { target: { value: "  цена  " } });
    fireEvent.click(screen.getByRole("button", { name: /Помощь/ }));
    expect(onAction).toHaveBeenLastCalledWith("help", "цена");
    expect((field as HTMLTextAreaElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: /Сводка/ }));
    expect(onAction).toHaveBeenLastCalledWith("recap", undefined);
  });

  it("locked or coach-disabled: buttons disabled and nothing sent", async () => {
    const onAction = vi.fn();
    await renderView({ onAction, coachDisabled: true });
    const help = screen.getByRole("button", { name: /Помощь/ });
    expect((help as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(help);
    expect(onAction).not.toHaveBeenCalled();
  });

  it("while starting the pill shows the starting text and cannot be clicked", async () => {
    await renderView({ starting: true });
    const pill = screen.getByRole("button", { name: "Запускаем запись" });
    expect(pill.textContent).toContain("Запускаем");
    expect((pill as HTMLButtonElement).disabled).toBe(true);
  });

  it("the quick-settings popover toggles stealth and closes on Escape", async () => {
    const onStealthChange = vi.fn();
    await renderView({ stealth: true, onStealthChange });
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    const dialog = screen.getByRole("dialog", { name: "Быстрые настройки" });
    const stealthSwitch = screen.getByRole("switch", { name: "Невидимка" });
    expect(stealthSwitch.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(stealthSwitch);
    expect(onStealthChange).toHaveBeenCalledWith(false);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("tabs move with the arrow keys and report the view", async () => {
    const onViewChange = vi.fn();
    await renderView({ onViewChange });
    fireEvent.keyDown(screen.getByRole("tablist"), { key: "ArrowRight" });
    expect(onViewChange).toHaveBeenCalledWith("transcript");
    fireEvent.keyDown(screen.getByRole("tablist"), { key: "End" });
    expect(onViewChange).toHaveBeenLastCalledWith("transcript");
  });

  it("a press on the toolbar reaches the drag handler", async () => {
    const onDragMouseDown = vi.fn();
    await renderView({ onDragMouseDown });
    fireEvent.mouseDown(screen.getByText("Вирел Ассистент"));
    expect(onDragMouseDown).toHaveBeenCalledTimes(1);
  });
});
