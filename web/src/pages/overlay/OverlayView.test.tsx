import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, type FakeBridge, waitForCatalogue } from "@/test/fake-bridge";
import { formatElapsed } from "./format";
import { OverlayView, type ElapsedClock, type OverlayViewProps, type TranscriptSource } from "./OverlayView";
import { enableSurfaceRefresh, REFRESH_SURFACE } from "./surface-refresh";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
});
afterEach(() => bridge.uninstall());

const base: OverlayViewProps = {
  running: true, muted: false, sysMuted: false, elapsedSec: 0, view: "suggestions", smart: false, screenshots: false,
};

async function renderView(props: Partial<OverlayViewProps> = {}) {
  const utils = render(
    <LocalizationProvider>
      <OverlayView {...base} {...props} />
    </LocalizationProvider>,
  );
  await act(() => flush(20));
  await waitForCatalogue(utils.container);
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

  it("the live transcript and the clock each render their own part alone when they change", async () => {
    let lines = [{ id: "1", who: "K", t: "00:01", text: "первая строка" }];
    let version = 0;
    const transcriptListeners = new Set<() => void>();
    const transcript: TranscriptSource = {
      subscribe: (fn) => (transcriptListeners.add(fn), () => void transcriptListeners.delete(fn)),
      getVersion: vi.fn(() => version),
      lines: () => lines,
    };
    let seconds = 42;
    const tickListeners = new Set<() => void>();
    const clock: ElapsedClock = {
      subscribe: (fn) => (tickListeners.add(fn), () => void tickListeners.delete(fn)),
      seconds: vi.fn(() => seconds),
    };
    await renderView({ view: "transcript", transcript, clock });
    expect(screen.getByText("первая строка")).toBeTruthy();
    expect(screen.getByText("00:42")).toBeTruthy();

    vi.mocked(clock.seconds).mockClear();
    lines = [...lines, { id: "2", who: "M", t: "00:02", text: "вторая строка" }];
    version += 1;
    act(() => transcriptListeners.forEach((fn) => fn()));
    expect(screen.getByText("вторая строка")).toBeTruthy();
    expect(clock.seconds).not.toHaveBeenCalled();

    const dot = () => document.querySelector(".vir-rec-dot")!;
    expect(dot().hasAttribute("data-dim")).toBe(false);
    vi.mocked(transcript.getVersion).mockClear();
    seconds = 43;
    act(() => tickListeners.forEach((fn) => fn()));
    expect(screen.getByText("00:43")).toBeTruthy();
    // The recording dot blinks on the clock's beat, in the same render as the timer's text.
    expect(dot().hasAttribute("data-dim")).toBe(true);
    expect(transcript.getVersion).not.toHaveBeenCalled();
  });

  it.each([
    ["recording, even second", { running: true, elapsedSec: 10 }, false],
    ["recording, odd second", { running: true, elapsedSec: 11 }, true],
    ["paused on an odd second", { running: false, elapsedSec: 11 }, false],
    ["starting", { running: true, starting: true, elapsedSec: 11 }, false],
  ])("the recording dot without a clock: %s", async (_name, props, dimmed) => {
    await renderView(props);
    expect(document.querySelector(".vir-rec-dot")!.hasAttribute("data-dim")).toBe(dimmed);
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

  // Waits until the page has painted a frame (a surface refresh is sent after that).
  const nextFrame = () =>
    act(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));

  it("closing the popover and switching tabs each ask the shell once for a fresh redraw", async () => {
    enableSurfaceRefresh();
    try {
      bridge.on(REFRESH_SURFACE, () => null);
      const { rerender } = await renderView();
      fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
      const dialog = screen.getByRole("dialog", { name: "Быстрые настройки" });
      await nextFrame();
      expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(0);
      fireEvent.keyDown(dialog, { key: "Escape" });
      await vi.waitFor(() => expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(1));

      rerender(
        <LocalizationProvider>
          <OverlayView {...base} view="transcript" />
        </LocalizationProvider>,
      );
      await vi.waitFor(() => expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(2));
      await nextFrame();
      await nextFrame();
      expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(2);
    } finally {
      enableSurfaceRefresh(false);
    }
  });

  it.each([
    ["a notice", { notice: "Проверьте микрофон" }],
    ["an error", { error: "Не удалось начать запись" }],
  ])("%s banner that goes asks for a fresh redraw, one that comes does not", async (_, banner) => {
    enableSurfaceRefresh();
    try {
      bridge.on(REFRESH_SURFACE, () => null);
      const { rerender } = await renderView();
      const show = (props: Partial<OverlayViewProps>) =>
        rerender(
          <LocalizationProvider>
            <OverlayView {...base} {...props} />
          </LocalizationProvider>,
        );
      show(banner);
      await nextFrame();
      await nextFrame();
      expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(0);
      show({});
      await vi.waitFor(() => expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(1));
    } finally {
      enableSurfaceRefresh(false);
    }
  });

  it("shown outside the overlay page (the login demonstration) it asks for no redraw", async () => {
    bridge.on(REFRESH_SURFACE, () => null);
    await renderView({ demo: true });
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    fireEvent.keyDown(screen.getByRole("dialog", { name: "Быстрые настройки" }), { key: "Escape" });
    await nextFrame();
    await nextFrame();
    expect(bridge.callsOf(REFRESH_SURFACE)).toHaveLength(0);
  });

  it("a press on the toolbar reaches the drag handler", async () => {
    const onDragMouseDown = vi.fn();
    await renderView({ onDragMouseDown });
    fireEvent.mouseDown(screen.getByText("Вирел Ассистент"));
    expect(onDragMouseDown).toHaveBeenCalledTimes(1);
  });

  it("the cancel binding pressed twice during one answer cancels once; a new answer opens the latch", async () => {
    const onCancel = vi.fn();
    const { rerender } = await renderView({ busy: true, onCancel });
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    for (const busy of [false, true]) {
      rerender(
        <LocalizationProvider>
          <OverlayView {...base} busy={busy} onCancel={onCancel} />
        </LocalizationProvider>,
      );
    }
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("tells the shortcut worker whether there is something to cancel", async () => {
    bridge.on("set_overlay_shortcut_cancel_enabled", () => null);
    await renderView({ busy: true, onCancel: () => {} });
    expect(bridge.callsOf("set_overlay_shortcut_cancel_enabled")).toEqual([{ enabled: true }]);
  });

  it("while editing, a global help action is ignored but cancel works", async () => {
    const onAction = vi.fn();
    const onCancel = vi.fn();
    await renderView({ busy: true, onAction, onCancel });
    const field = screen.getByRole("textbox");
    field.focus();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    act(() => bridge.fire("shortcut-overlay-action", { action: "help", accelerated: false }));
    expect(onAction).not.toHaveBeenCalled();
    act(() => bridge.fire("shortcut-overlay-action", { action: "cancel", accelerated: false }));
    expect(onCancel).toHaveBeenCalledTimes(1);
    field.blur();
    act(() => bridge.fire("shortcut-overlay-action", { action: "recap", accelerated: false }));
    expect(onAction).toHaveBeenCalledWith("recap", undefined);
    act(() => bridge.fire("shortcut-overlay-action", { action: "open-shortcuts", accelerated: false }));
    vi.restoreAllMocks();
  });

  it("the cancel binding in the field leaves it and cancels the running answer", async () => {
    const onCancel = vi.fn();
    await renderView({ busy: true, onCancel });
    const field = screen.getByRole("textbox");
    field.focus();
    fireEvent.keyDown(field, { key: "Escape", code: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(document.activeElement).not.toBe(field);
  });

  it("banners: notice with its tone and action, error with line breaks, action and dismiss", async () => {
    const onNoticeAction = vi.fn();
    const onErrorAction = vi.fn();
    const onErrorDismiss = vi.fn();
    const onDragMouseDown = vi.fn();
    await renderView({
      notice: "Вы здесь?", noticeTone: "info", onNoticeAction,
      error: "Строка 1\nСтрока 2", errorActionLabel: "Повторить", onErrorAction, onErrorDismiss, onDragMouseDown,
    });
    const notice = screen.getByRole("status");
    expect(notice.getAttribute("data-tone")).toBe("info");
    fireEvent.click(screen.getByRole("button", { name: "Я здесь" }));
    expect(onNoticeAction).toHaveBeenCalled();
    const error = screen.getByRole("alert");
    expect(error.textContent).toContain("Строка 1\nСтрока 2");
    fireEvent.click(screen.getByRole("button", { name: "Повторить" }));
    fireEvent.click(screen.getByRole("button", { name: "Закрыть сообщение об ошибке" }));
    expect(onErrorAction).toHaveBeenCalled();
    expect(onErrorDismiss).toHaveBeenCalled();
    fireEvent.mouseDown(error);
    fireEvent.mouseDown(notice);
    expect(onDragMouseDown).not.toHaveBeenCalled();
  });

  it("without handlers the banners have no buttons", async () => {
    await renderView({ notice: "n", error: "e", errorActionLabel: "Повторить" });
    expect(screen.queryByRole("button", { name: "Я здесь" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Повторить" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Закрыть сообщение об ошибке" })).toBeNull();
  });

  it("a help mark explains its row on hover, does not toggle it, and hides 120 ms after leaving", async () => {
    const onSmartChange = vi.fn();
    await renderView({ onSmartChange });
    fireEvent.click(screen.getByRole("button", { name: "Настройки" }));
    const mark = screen.getByRole("img", { name: /^Подсказка: Включает более вдумчивую модель/ });
    fireEvent.click(mark);
    expect(onSmartChange).not.toHaveBeenCalled();
    fireEvent.mouseEnter(mark);
    expect(screen.getByRole("tooltip").textContent).toMatch(/^Включает более вдумчивую модель/);
    vi.useFakeTimers();
    try {
      fireEvent.mouseLeave(mark);
      act(() => vi.advanceTimersByTime(119));
      expect(screen.queryByRole("tooltip")).not.toBeNull();
      act(() => vi.advanceTimersByTime(1));
      expect(screen.queryByRole("tooltip")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a tooltip appears 450 ms after the pointer arrives, inside the page root, and goes on leave", async () => {
    const root = document.createElement("div");
    root.className = "vir-root";
    document.body.appendChild(root);
    try {
      await renderView({ muted: true });
      const mic = screen.getByRole("button", { name: "Включить микрофон" });
      vi.useFakeTimers();
      try {
        fireEvent.mouseEnter(mic);
        act(() => vi.advanceTimersByTime(449));
        expect(screen.queryByRole("tooltip")).toBeNull();
        act(() => vi.advanceTimersByTime(1));
        const tip = screen.getByRole("tooltip");
        expect(tip.textContent).toBe("Включить микрофон");
        expect(tip.className).toBe("vir-tip-content");
        expect(tip.parentElement).toBe(root);
        fireEvent.mouseLeave(mic);
        expect(screen.queryByRole("tooltip")).toBeNull();
      } finally {
        vi.useRealTimers();
      }
    } finally {
      root.remove();
    }
  });
});
