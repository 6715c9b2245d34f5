import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { applyThemeFromQuery } from "@/lib/theme";
import { deferred, flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { MeetingPrompt, promptOptionsFromQuery, type PromptOptions } from "./MeetingPrompt";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
});
afterEach(() => bridge.uninstall());

const live: PromptOptions = { review: false, initialState: null, staticBar: false };

async function renderPrompt(options: PromptOptions = live) {
  const utils = render(
    <LocalizationProvider>
      <MeetingPrompt options={options} />
    </LocalizationProvider>,
  );
  // The catalogue is a dynamic import: its load time depends on the machine, not on a turn count.
  await waitForCatalogue(utils.container);
  await act(() => flush(20));
  // The catalogue loads through the module loader, whose pace follows the machine's load.
  await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).not.toMatch(/^meeting_prompt\./), {
    timeout: 15000,
  });
  return utils;
}

const turnOn = () => screen.getByRole("button", { name: /Turn on|Turning on|Try again/ });
const notNow = () => screen.getByRole("button", { name: "Not now" });

describe("meeting prompt address", () => {
  it.each([
    ["?theme=dark", false, true, { review: false, initialState: null, staticBar: false }],
    ["?theme=light&review=1&state=error", false, false, { review: true, initialState: "error", staticBar: false }],
    ["?theme=system&review=1&state=busy&static=1", true, true, { review: true, initialState: "busy", staticBar: true }],
    ["?state=error", true, true, { review: false, initialState: null, staticBar: false }],
    ["?theme=light", true, false, { review: false, initialState: null, staticBar: false }],
    ["", true, true, { review: false, initialState: null, staticBar: false }],
    ["", false, false, { review: false, initialState: null, staticBar: false }],
  ])("%s (system dark %s): dark %s", (search, systemDark, dark, options) => {
    vi.spyOn(window, "matchMedia").mockImplementation(
      (query: string) => ({ matches: systemDark && query.includes("dark") }) as MediaQueryList,
    );
    applyThemeFromQuery(search);
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
    expect(promptOptionsFromQuery(search)).toEqual(options);
  });
});

describe("meeting prompt page", () => {
  it("shows the offer with its texts and layout", async () => {
    const { container } = await renderPrompt();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("It looks like a meeting has started");
    expect(screen.getByText("Turn on the assistant to record the meeting?")).toBeTruthy();
    expect(screen.getByText("Closes in 15 seconds")).toBeTruthy();
    expect(turnOn().textContent).toBe("Turn on");
    expect(container.querySelector(".meeting-prompt-bar")?.hasAttribute("data-static")).toBe(false);
  });

  it("accept stays busy until the window closes; Escape and buttons do nothing meanwhile", async () => {
    const answer = deferred<null>();
    bridge.on("accept_meeting_prompt", () => answer.promise);
    await renderPrompt();
    fireEvent.click(turnOn());
    await act(() => flush(5));
    expect(turnOn().textContent).toBe("Turning on");
    expect((turnOn() as HTMLButtonElement).disabled).toBe(true);
    expect(turnOn().getAttribute("aria-busy")).toBe("true");
    expect((notNow() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(turnOn());
    answer.resolve(null);
    await act(() => flush(5));
    expect(bridge.callsOf("accept_meeting_prompt")).toHaveLength(1);
    expect(bridge.callsOf("dismiss_meeting_prompt")).toHaveLength(0);
    expect(turnOn().textContent).toBe("Turning on");
  });

  it("a refused accept shows the error state, and Try again accepts again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("accept_meeting_prompt", () => Promise.reject("home window is unavailable"));
    const { container } = await renderPrompt();
    fireEvent.click(turnOn());
    await act(() => flush(5));
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Could not turn on the assistant");
    expect(screen.getByText("Try again or open the app.")).toBeTruthy();
    expect(turnOn().textContent).toBe("Try again");
    expect(container.querySelector(".meeting-prompt-bar")?.getAttribute("data-error")).toBe("1");
    expect(error).toHaveBeenCalledWith("[meeting-prompt] accept failed:", "home window is unavailable");
    fireEvent.click(turnOn());
    await act(() => flush(5));
    expect(bridge.callsOf("accept_meeting_prompt")).toHaveLength(2);
  });

  it("Not now and Escape dismiss; a refused dismiss is only logged", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let refuse = false;
    bridge.on("dismiss_meeting_prompt", () => (refuse ? Promise.reject("window is not allowed") : null));
    const { unmount } = await renderPrompt();
    fireEvent.click(notNow());
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "Enter" });
    refuse = true;
    fireEvent.keyDown(window, { key: "Escape" });
    await act(() => flush(5));
    expect(bridge.callsOf("dismiss_meeting_prompt")).toHaveLength(3);
    expect(error).toHaveBeenCalledWith("[meeting-prompt] dismiss failed:", "window is not allowed");
    expect(turnOn().textContent).toBe("Turn on");
    unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(bridge.callsOf("dismiss_meeting_prompt")).toHaveLength(3);
  });

  it.each([
    ["error", "Try again"],
    ["busy", "Turning on"],
  ] as const)("review mode in state %s sends nothing", async (state, label) => {
    const { container } = await renderPrompt({ review: true, initialState: state, staticBar: true });
    expect(turnOn().textContent).toBe(label);
    fireEvent.click(turnOn());
    fireEvent.click(notNow());
    fireEvent.keyDown(window, { key: "Escape" });
    await act(() => flush(5));
    expect(bridge.callsOf("accept_meeting_prompt")).toHaveLength(0);
    expect(bridge.callsOf("dismiss_meeting_prompt")).toHaveLength(0);
    expect(container.querySelector(".meeting-prompt-bar")?.getAttribute("data-static")).toBe("1");
  });
});
