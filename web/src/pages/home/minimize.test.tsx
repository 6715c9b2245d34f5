import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { installFakeBridge, flush } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { ACTION_FAILED, MinimizeButton, RETURN_UNAVAILABLE, STEALTH_HINT_KEY, returnShortcutActive } from "./minimize";

afterEach(() => window.localStorage.clear());

interface Scene {
  stealth: boolean | "fails";
  toggleActive: boolean;
  meeting: boolean | "fails";
  dismissed?: boolean;
  minimize?: () => unknown;
}

function snapshot(active: boolean) {
  return {
    settings: { toggle_overlay: { accelerator: "CommandOrControl+Enter" } },
    toggle_overlay: { active, error: null, accelerators: [], failed_accelerators: [], suspended: false },
    registrations: {},
    revision: 1,
    migration_warning: null,
  };
}

async function press(scene: Scene) {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const errors = vi.spyOn(toast, "error").mockImplementation(() => "");
  if (scene.dismissed) window.localStorage.setItem(STEALTH_HINT_KEY, "1");
  const fake = installFakeBridge();
  fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  fake.on("get_stealth_mode", () => (scene.stealth === "fails" ? Promise.reject("no host") : scene.stealth));
  fake.on("meeting_active", () => (scene.meeting === "fails" ? Promise.reject("no state") : scene.meeting));
  fake.on("get_global_shortcuts", () => snapshot(scene.toggleActive));
  fake.on("home_minimize", scene.minimize ?? (() => null));
  render(
    <LocalizationProvider>
      <MinimizeButton />
    </LocalizationProvider>,
  );
  const button = await screen.findByRole("button", { name: "Свернуть окно" }, { timeout: 15000 });
  await act(async () => {
    button.click();
    await flush(10);
  });
  return { fake, errors };
}

describe("home minimise button", () => {
  it.each<[string, Scene, number, string | null]>([
    ["stealth off minimises at once", { stealth: false, toggleActive: false, meeting: false }, 1, null],
    ["stealth on without the return shortcut is refused", { stealth: true, toggleActive: false, meeting: false }, 0, RETURN_UNAVAILABLE],
    ["an unreadable stealth mode counts as on", { stealth: "fails", toggleActive: false, meeting: true }, 0, RETURN_UNAVAILABLE],
    ["stealth during a meeting minimises without the hint", { stealth: true, toggleActive: true, meeting: true }, 1, null],
    ["a dismissed hint is not shown again", { stealth: true, toggleActive: true, meeting: false, dismissed: true }, 1, null],
    ["the shortcut refusal of the native side", { stealth: false, toggleActive: true, meeting: false, minimize: () => Promise.reject("shortcut_return_unavailable") }, 1, RETURN_UNAVAILABLE],
    ["any other native failure", { stealth: false, toggleActive: true, meeting: false, minimize: () => Promise.reject("window update worker disconnected") }, 1, ACTION_FAILED],
  ])("%s", async (_, scene, minimizes, toastText) => {
    const { fake, errors } = await press(scene);
    await waitFor(() => expect(fake.callsOf("home_minimize")).toHaveLength(minimizes));
    expect(document.querySelector("[data-stealth-hint]")).toBeNull();
    if (toastText) expect(errors).toHaveBeenCalledWith(toastText);
    else expect(errors).not.toHaveBeenCalled();
  });

  it.each([
    ["ticked", true, "1"],
    ["left unticked", false, null],
  ])("the hint in stealth outside a meeting names the shortcut; box %s", async (_, tick, stored) => {
    const { fake } = await press({ stealth: true, toggleActive: true, meeting: "fails" });
    const hint = await screen.findByRole("dialog", { name: "Как вернуть окно" });
    expect(fake.callsOf("home_minimize")).toHaveLength(0);
    expect(hint.querySelector("[data-return-shortcut]")!.textContent).toMatch(/Enter/);
    if (tick) await act(async () => screen.getByRole("checkbox").click());
    const confirm = screen.getByRole("button", { name: "Свернуть" }) as HTMLButtonElement;
    await waitFor(() => expect(confirm.disabled).toBe(false));
    await act(async () => {
      confirm.click();
      await flush(10);
    });
    expect(fake.callsOf("home_minimize")).toHaveLength(1);
    expect(window.localStorage.getItem(STEALTH_HINT_KEY)).toBe(stored);
    expect(document.querySelector("[data-stealth-hint]")).toBeNull();
  });

  it("cancel in the hint keeps the window", async () => {
    const { fake } = await press({ stealth: true, toggleActive: true, meeting: false });
    await screen.findByRole("dialog", { name: "Как вернуть окно" });
    await act(async () => screen.getByRole("button", { name: "Отмена" }).click());
    expect(document.querySelector("[data-stealth-hint]")).toBeNull();
    expect(fake.callsOf("home_minimize")).toHaveLength(0);
    expect(window.localStorage.getItem(STEALTH_HINT_KEY)).toBeNull();
  });

  it.each([
    [null, false],
    [{ toggle_overlay: { active: false } }, false],
    [{ toggle_overlay: { active: true } }, true],
    [{ registrations: { toggle_overlay: { active: true } } }, true],
    [{ registrations: {} }, false],
  ])("return shortcut in %o active: %s", (snap, active) => {
    expect(returnShortcutActive(snap as never)).toBe(active);
  });
});
