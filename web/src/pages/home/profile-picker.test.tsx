import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import type { AssistantProfile } from "./profiles/client";
import { ProfilePicker, pickerEnabled } from "./profile-picker";
import { OPEN_PROFILES_EVENT } from "./settings";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: vi.fn() } }));

const p = (id: string, over: Partial<AssistantProfile> = {}): AssistantProfile => ({
  id, name: id, prompt: "", notes_template: null, is_auto: false, is_default: false, is_active: false, sort_order: 0, ...over,
});

let bridge: FakeBridge;
let list: () => unknown;
let setActive: () => unknown;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  toastError.mockReset();
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru", output_locale: "ru" }));
  list = () => [p("base", { is_auto: true, is_active: true }), p("sales")];
  setActive = () => p("sales", { is_active: true });
  bridge.on("meetings_api_request", (args) => {
    if (args.method === "GET") return list();
    if (args.method === "POST") return setActive();
    return null;
  });
});
afterEach(() => {
  bridge.uninstall();
  delete document.documentElement.dataset.reviewState;
  vi.restoreAllMocks();
});

const mount = () => render(<LocalizationProvider><ProfilePicker /></LocalizationProvider>);
const button = () => document.querySelector<HTMLButtonElement>("[data-profile-picker-button]")!;
const gets = () => bridge.callsOf("meetings_api_request").filter((a) => a.method === "GET").length;

describe("profile picker", () => {
  it.each([
    ["no attribute", undefined, true],
    ["placement 1", "profile-entry-1", true],
    ["placement 5", "profile-entry-5", true],
    ["unknown placement", "profile-entry-6", false],
    ["other value", "x", false],
  ])("shows and loads for %s", (_name, value, expected) => {
    expect(pickerEnabled(value)).toBe(expected);
  });

  it("does not load profiles for an unknown placement", async () => {
    document.documentElement.dataset.reviewState = "profile-entry-9";
    mount();
    await flush();
    expect(button()).toBeNull();
    expect(gets()).toBe(0);
  });

  it.each([
    ["loading", () => deferred().promise, "Загружаем профиль", "Загружаем профили"],
    ["failed", () => Promise.reject("HTTP 500: x"), "Профиль недоступен", "Профили недоступны"],
    ["empty", () => [], "Профиль не выбран", "Профилей пока нет"],
  ])("%s list: button and disabled line", async (_name, answer, label, line) => {
    list = answer;
    mount();
    await flush();
    await waitFor(() => expect(button().textContent).toBe(label));
    fireEvent.click(button());
    expect(document.querySelector("[data-picker-empty]")!.textContent).toBe(line);
    expect(document.querySelector("[data-picker-empty]")!.getAttribute("aria-disabled")).toBe("true");
  });

  it("shows the active profile, switches at once and sends set-active", async () => {
    mount();
    await waitFor(() => expect(button().textContent).toBe("Базовый"));
    fireEvent.click(button());
    fireEvent.click(document.querySelector("[data-picker-profile=sales]")!);
    expect(button().textContent).toBe("sales");
    await flush();
    expect(bridge.callsOf("meetings_api_request")).toContainEqual({ method: "POST", path: "/api/profiles/sales/set-active", body: null });
    expect(toastError).not.toHaveBeenCalled();
  });

  it("a failed switch restores the list, reloads it and tells the user", async () => {
    const answer = deferred();
    setActive = () => answer.promise;
    mount();
    await waitFor(() => expect(button().textContent).toBe("Базовый"));
    fireEvent.click(button());
    fireEvent.click(document.querySelector("[data-picker-profile=sales]")!);
    expect(button().textContent).toBe("sales");
    answer.reject("HTTP 500: x");
    await waitFor(() => expect(button().textContent).toBe("Базовый"));
    expect(toastError).toHaveBeenCalledWith("Не удалось сменить профиль. Повторите попытку.");
    await waitFor(() => expect(gets()).toBe(2));
  });

  it("reloads on profiles:changed and opens the profiles dialog", async () => {
    mount();
    await waitFor(() => expect(gets()).toBe(1));
    list = () => [p("base", { is_auto: true }), p("sales", { is_active: true })];
    bridge.fire("profiles:changed", null);
    await waitFor(() => expect(button().textContent).toBe("sales"));
    const opened = vi.fn();
    window.addEventListener(OPEN_PROFILES_EVENT, opened);
    fireEvent.click(button());
    fireEvent.click(document.querySelector("[data-picker-manage]")!);
    expect(opened).toHaveBeenCalledTimes(1);
    window.removeEventListener(OPEN_PROFILES_EVENT, opened);
  });
});
