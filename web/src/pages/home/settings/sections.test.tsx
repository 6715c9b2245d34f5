import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { installFakeBridge, flush, type FakeBridge } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { withDefaultShortcuts } from "@/lib/shortcuts";
import { setMediaQuery } from "@/test/setup";
import { GeneralSection } from "./GeneralSection";
import { ShortcutsSection } from "./ShortcutsSection";
import { ProfileSection, SecuritySection, SupportSection } from "./AccountSections";
import { timeZoneLabel } from "../account";
import { SettingsDialog } from "./index";

// The signed-in account's claims, as the account menu reads them.
let signedIn: import("../auth").AuthUser | null = null;
vi.mock("../auth", async (original) => ({ ...(await original<typeof import("../auth")>()), useSignedInUser: () => signedIn }));

// The account-deletion block at the foot of the profile needs the signed-in shell; not under test here.
vi.mock("../deletion", async (original) => ({ ...(await original<typeof import("../deletion")>()), DeletionSection: () => null }));

afterEach(() => {
  vi.restoreAllMocks();
  signedIn = null;
});

function base(platform?: Window["__VIREL_PLATFORM__"]): FakeBridge {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const fake = installFakeBridge(platform);
  fake.on("get_quick_settings", () => ({ ui_locale: "ru", agc: true, stt_language_hints: ["ru"] }));
  fake.on("get_app_version", () => "1.2.3");
  fake.on("list_devices", () => [{ name: "USB Mic", kind: "mic" }, { name: "Monitor of Speakers", kind: "loopback" }]);
  fake.on("get_stealth_mode", () => true);
  fake.on("plugin:autostart|is_enabled", () => false);
  fake.on("set_shortcut_context", () => null);
  return fake;
}

const mount = (node: React.ReactNode) => render(<LocalizationProvider>{node}</LocalizationProvider>);

describe("general section", () => {
  it("a refused patch puts the switch back and says so", async () => {
    const fake = base({ os: "linux", windowsCompatible: false, features: [] });
    const errors = vi.spyOn(toast, "error").mockImplementation(() => "");
    fake.on("patch_quick_settings", () => Promise.reject("settings file damaged"));
    mount(<GeneralSection />);
    const agc = await screen.findByRole("switch", { name: "Выравнивание громкости" }, { timeout: 15000 });
    await waitFor(() => expect(document.querySelector("[data-loaded=true]")).not.toBeNull());
    expect(agc.getAttribute("aria-checked")).toBe("true");
    await act(async () => {
      agc.click();
      await flush(5);
    });
    expect(fake.callsOf("patch_quick_settings")).toEqual([{ patch: { agc: false } }]);
    expect(agc.getAttribute("aria-checked")).toBe("true");
    expect(errors).toHaveBeenCalledWith("Настройка не сохранилась");
  });

  it.each([
    ["linux without the detector", { os: "linux", windowsCompatible: false, features: [] }, false, "Ассистент откроется сам, когда вы войдёте в систему."],
    ["linux with the detector", { os: "linux", windowsCompatible: false, features: ["meeting-detector"] }, true, "Ассистент откроется сам, когда вы войдёте в систему."],
    ["windows", { os: "windows", windowsCompatible: true, features: ["meeting-detector"] }, true, "Ассистент откроется сам, когда вы войдёте в Windows."],
  ])("platform rows follow the shell's descriptor: %s", async (_name, platform, detectorRow, autostartLine) => {
    base(platform);
    mount(<GeneralSection />);
    await screen.findByText(autostartLine, undefined, { timeout: 15000 });
    expect(screen.queryByText("Подсказывать при начале встречи") !== null).toBe(detectorRow);
  });

  it("a system test plays the chime, ignores the other row's levels, and stops when the section goes", async () => {
    const fake = base({ os: "linux", windowsCompatible: false, features: [] });
    fake.on("start_audio_level_test", () => null);
    fake.on("stop_audio_level_test", () => null);
    fake.on("play_test_chime", () => null);
    fake.on("patch_quick_settings", (a) => ({ ui_locale: "ru", ...(a.patch as object) }));
    const view = mount(<GeneralSection />);
    const test = await screen.findByRole("button", { name: "Проверить звук" }, { timeout: 15000 });
    await act(async () => {
      test.click();
      await flush(5);
    });
    expect(fake.callsOf("start_audio_level_test")).toEqual([{ kind: "system", device: null }]);
    expect(fake.callsOf("play_test_chime")).toEqual([{ device: null }]);
    expect(document.querySelector("[data-level-meter=system]")).not.toBeNull();
    act(() => fake.fire("audio-test-level", { kind: "mic", level: 0.9, frames_seen: 1, done: false }));
    expect(document.querySelectorAll("[data-level-meter=system] [data-lit=true]").length).toBe(0);
    act(() => fake.fire("audio-test-level", { kind: "system", level: 0.9, frames_seen: 1, done: false }));
    expect(document.querySelectorAll("[data-level-meter=system] [data-lit=true]").length).toBeGreaterThan(0);
    view.unmount();
    await flush(2);
    expect(fake.callsOf("stop_audio_level_test")).toHaveLength(1);
  });
});

function snapshot(revision: number, help = "CommandOrControl+Digit1") {
  return {
    settings: withDefaultShortcuts({ quick_help: { accelerator: help } }),
    toggle_overlay: { error: null, failed_accelerators: [] },
    registrations: {},
    revision,
    migration_warning: null,
  };
}

describe("shortcut section", () => {
  it("records a combination under capture, restores the context, and saves under the expected revision", async () => {
    const fake = base();
    fake.on("get_global_shortcuts", () => snapshot(3));
    fake.on("set_global_shortcuts", (a) => ({ ...snapshot(4), settings: a.settings }));
    const success = vi.spyOn(toast, "success").mockImplementation(() => "");
    mount(<ShortcutsSection />);
    const row = await waitFor(() => {
      const el = document.querySelector("[data-shortcut-row=quick_help] [data-recorder]") as HTMLButtonElement | null;
      if (!el || el.disabled) throw new Error("not ready");
      return el;
    }, { timeout: 15000 });
    const save = document.querySelector("[data-shortcuts-save]") as HTMLButtonElement;
    expect(save.disabled).toBe(true);

    await act(async () => {
      fireEvent.click(row);
      await flush(3);
    });
    expect(row.hasAttribute("data-shortcut-capture")).toBe(true);
    expect(row.getAttribute("data-phase")).toBe("recording");
    await act(async () => {
      fireEvent.keyDown(row, { key: "K", code: "KeyK", ctrlKey: true, shiftKey: true });
      await flush(3);
    });
    expect(row.hasAttribute("data-shortcut-capture")).toBe(false);
    const contexts = fake.callsOf("set_shortcut_context").map((c) => c.context);
    expect(contexts[0]).toBe("capture");
    expect(contexts.at(-1)).not.toBe("capture");
    expect(screen.getByText("Изменение не сохранено")).toBeTruthy();
    expect(save.disabled).toBe(false);

    await act(async () => {
      save.click();
      await flush(5);
    });
    const sent = fake.callsOf("set_global_shortcuts")[0]!;
    expect(sent.expectedRevision).toBe(3);
    expect((sent.settings as Record<string, { accelerator: string }>).quick_help.accelerator).toBe("CommandOrControl+Shift+KeyK");
    expect(success).toHaveBeenCalledWith("Горячие клавиши сохранены");
    expect(screen.queryByText("Изменение не сохранено")).toBeNull();
  });

  it("a failed capture switch stops the recorder with the row error", async () => {
    const fake = base();
    fake.on("get_global_shortcuts", () => snapshot(1));
    fake.on("set_shortcut_context", (a) => (a.context === "capture" ? Promise.reject("shortcut_suspend_failed") : null));
    mount(<ShortcutsSection />);
    const row = await waitFor(() => {
      const el = document.querySelector("[data-shortcut-row=move_window] [data-recorder]") as HTMLButtonElement | null;
      if (!el || el.disabled) throw new Error("not ready");
      return el;
    }, { timeout: 15000 });
    await act(async () => {
      fireEvent.click(row);
      await flush(5);
    });
    expect(row.getAttribute("data-phase")).toBe("idle");
    expect(row.hasAttribute("data-shortcut-capture")).toBe(false);
    expect(screen.getByText("Не удалось выполнить действие. Повторите попытку.")).toBeTruthy();
  });

  it("another window's save replaces an untouched page at once", async () => {
    const fake = base();
    fake.on("get_global_shortcuts", () => snapshot(1));
    mount(<ShortcutsSection />);
    await waitFor(() => expect(document.querySelector("[data-revision='1']")).not.toBeNull(), { timeout: 15000 });
    act(() => fake.fire("shortcut-status-changed", snapshot(2, "Alt+KeyH")));
    await waitFor(() => expect(document.querySelector("[data-shortcut-row=quick_help] [data-recorder]")!.textContent).toBe("Alt + H"));
    act(() => fake.fire("shortcut-status-changed", snapshot(1)));
    expect(document.querySelector("[data-revision='2']")).not.toBeNull();
  });
});

describe("account sections", () => {
  const stored = { name: "Ирина", email: "irina@example.test", email_verified: true, phone: "+79991234567", timezone: "Europe/Moscow", has_password: true };

  async function profile(fake: FakeBridge) {
    fake.on("hv_api_request", (a) => (a.method === "GET" ? stored : { ...stored, ...(a.body as object) }));
    mount(<ProfileSection />);
    return (await screen.findByDisplayValue("irina@example.test", undefined, { timeout: 15000 })) as HTMLInputElement;
  }
  const puts = (fake: FakeBridge) => fake.callsOf("hv_api_request").filter((c) => c.method === "PUT");

  it("saving without a change sends nothing; a time-zone change sends only the zone", async () => {
    const fake = base();
    const plain = vi.spyOn(toast, "success").mockImplementation(() => "");
    await profile(fake);
    const save = screen.getByText("Сохранить профиль");
    await act(async () => {
      save.click();
      await flush(3);
    });
    expect(puts(fake)).toEqual([]);
    const zone = screen.getByDisplayValue("Москва (UTC+3)");
    await act(async () => {
      fireEvent.change(zone, { target: { value: "Asia/Omsk" } });
      save.click();
      await flush(5);
    });
    expect(puts(fake).map((c) => c.body)).toEqual([{ timezone: "Asia/Omsk" }]);
    expect(plain).toHaveBeenCalledWith("Профиль сохранён.", expect.anything());
  });

  it.each([
    ["empty texts", { name: "", email: "", email_verified: false }],
    ["missing fields", {}],
    ["other types", { name: 7, email: null }],
  ])("a profile answer with %s shows the signed-in account's name and e-mail, and does not send them back", async (_name, answer) => {
    const fake = base();
    signedIn = { sub: "u1", name: "Ирина Тестова", email: "irina@example.test", email_verified: true, preferred_username: "irina", picture: null };
    fake.on("hv_api_request", (a) => (a.method === "GET" ? { has_password: true, timezone: "Europe/Moscow", ...answer } : { timezone: "Asia/Omsk", ...(a.body as object) }));
    vi.spyOn(toast, "success").mockImplementation(() => "");
    mount(<ProfileSection />);
    expect(await screen.findByDisplayValue("irina@example.test", undefined, { timeout: 15000 })).toBeTruthy();
    expect(screen.getByDisplayValue("Ирина Тестова")).toBeTruthy();
    expect(screen.getByText("Подтверждён")).toBeTruthy();
    fireEvent.change(screen.getByDisplayValue("Москва (UTC+3)"), { target: { value: "Asia/Omsk" } });
    await act(async () => {
      screen.getByText("Сохранить профиль").click();
      await flush(5);
    });
    expect(puts(fake).map((c) => c.body)).toEqual([{ timezone: "Asia/Omsk" }]);
  });

  it.each([
    ["UTC", "UTC"],
    ["Asia/Tokyo", "Tokyo (UTC+9)"],
    ["Asia/Kolkata", "Kolkata (UTC+5:30)"],
    ["Asia/Omsk", "Омск (UTC+6)"],
  ])("an account without a zone of its own is shown in the machine's zone %s", async (machine, label) => {
    const fake = base();
    const resolved = Intl.DateTimeFormat.prototype.resolvedOptions;
    vi.spyOn(Intl.DateTimeFormat.prototype, "resolvedOptions").mockImplementation(function (this: Intl.DateTimeFormat) {
      return { ...resolved.call(this), timeZone: machine };
    });
    fake.on("hv_api_request", () => ({ ...stored, timezone: null }));
    mount(<ProfileSection />);
    await screen.findByDisplayValue("irina@example.test", undefined, { timeout: 15000 });
    const select = screen.getByDisplayValue(label) as HTMLSelectElement;
    expect(select.value).toBe(machine);
    expect(timeZoneLabel(machine)).toBe(label);
    await act(async () => {
      screen.getByText("Сохранить профиль").click();
      await flush(3);
    });
    expect(puts(fake)).toEqual([]);
  });

  it("a changed e-mail needs the password and is checked before anything is sent", async () => {
    const fake = base();
    const errors = vi.spyOn(toast, "error").mockImplementation(() => "");
    const email = await profile(fake);
    await act(async () => {
      fireEvent.change(email, { target: { value: "new@example" } });
    });
    const save = screen.getByText("Сохранить профиль").closest("button")!;
    expect(save.disabled).toBe(true);
    fireEvent.change(document.querySelector("[data-profile-password]")!, { target: { value: "secret" } });
    expect(save.disabled).toBe(false);
    await act(async () => {
      save.click();
      await flush(3);
    });
    expect(errors).toHaveBeenCalledWith("Проверьте адрес почты.", expect.anything());
    expect(email.getAttribute("aria-invalid")).toBe("true");
    expect(puts(fake)).toEqual([]);
  });

  it.each([
    ["HTTP 503: unavailable", "Список устройств временно недоступен. Попробуйте позже."],
    ["HTTP 502: bad gateway", "Список устройств не загрузился"],
  ])("a device list failing with %s", async (error, text) => {
    const fake = base();
    fake.on("meetings_api_request", () => Promise.reject(error));
    mount(<SecuritySection />);
    expect(await screen.findByText(text, undefined, { timeout: 15000 })).toBeTruthy();
  });

  it("a verification mail starts a 60-second cooldown counted down every second; a refused send says so", async () => {
    const fake = base();
    const success = vi.spyOn(toast, "success").mockImplementation(() => "");
    const errors = vi.spyOn(toast, "error").mockImplementation(() => "");
    let refuse = true;
    fake.on("hv_api_request", (a) => {
      if (a.method === "GET") return { ...stored, email_verified: false };
      if (a.path === "/api/v1/auth/send-verification") return refuse ? Promise.reject("HTTP 502: down") : { ok: true };
      return null;
    });
    mount(<ProfileSection />);
    await screen.findByText("Не подтверждён", undefined, { timeout: 15000 });
    const verify = () => document.querySelector<HTMLButtonElement>("[data-verify-email]")!;
    await act(async () => {
      verify().click();
      await flush(5);
    });
    expect(errors).toHaveBeenCalledWith("Не удалось выполнить действие. Повторите попытку.");
    expect(verify().disabled).toBe(false);

    refuse = false;
    await act(async () => {
      verify().click();
      await flush(5);
    });
    const sends = fake.callsOf("hv_api_request").filter((c) => c.path === "/api/v1/auth/send-verification");
    expect(sends.map((c) => [c.method, c.body])).toEqual([
      ["POST", { email: "irina@example.test" }],
      ["POST", { email: "irina@example.test" }],
    ]);
    expect(success).toHaveBeenCalledWith("Письмо отправлено. Проверьте почту.");
    const seconds = (n: number) => new Intl.NumberFormat("ru", { style: "unit", unit: "second", unitDisplay: "short" }).format(n);
    expect(verify().textContent).toBe(seconds(60));
    expect(verify().disabled).toBe(true);
    await waitFor(() => expect(verify().textContent).toBe(seconds(59)), { timeout: 3000 });
    await act(async () => {
      verify().click(); // still cooling down
      await flush(3);
    });
    expect(fake.callsOf("hv_api_request").filter((c) => c.path === "/api/v1/auth/send-verification")).toHaveLength(2);
  });

  it("uploads a chosen photo, shows the returned avatar, and deletes it with the focus back on the upload button", async () => {
    const fake = base();
    const success = vi.spyOn(toast, "success").mockImplementation(() => "");
    fake.on("hv_api_request", () => stored);
    fake.on("hv_upload_avatar", () => ({ ...stored, avatar_url: "https://cdn.example.test/a.png" }));
    fake.on("hv_delete_avatar", () => ({ ...stored, avatar_url: null }));
    mount(<ProfileSection />);
    await screen.findByDisplayValue("irina@example.test", undefined, { timeout: 15000 });
    expect(screen.queryByRole("button", { name: "Удалить" })).toBeNull();
    const chooser = document.querySelector<HTMLInputElement>("[data-avatar-file]")!;
    const photo = new File([new Uint8Array([1, 2, 3, 250])], "me.png", { type: "image/png" });
    await act(async () => {
      fireEvent.change(chooser, { target: { files: [photo] } });
    });
    await waitFor(() => expect(success).toHaveBeenCalledWith("Фото обновлено."), { timeout: 10000 });
    expect(fake.callsOf("hv_upload_avatar")).toEqual([{ fileName: "me.png", mime: "image/png", dataBase64: "AQID+g==" }]);
    expect(chooser.value).toBe("");
    const remove = await screen.findByRole("button", { name: "Удалить" }, { timeout: 10000 });
    expect(document.querySelector<HTMLImageElement>("img")?.src).toBe("https://cdn.example.test/a.png");

    await act(async () => {
      remove.click();
      await flush(5);
    });
    await waitFor(() => expect(success).toHaveBeenCalledWith("Фото удалено."), { timeout: 10000 });
    expect(fake.callsOf("hv_delete_avatar")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Удалить" })).toBeNull();
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Загрузить фото"), { timeout: 10000 });
  });

  it("ends one other device after confirmation, then all the others, loading the list again", async () => {
    const fake = base();
    const success = vi.spyOn(toast, "success").mockImplementation(() => "");
    let list = [
      { id: "s-me", current: true, clients: ["virel-assistant"], ip: "10.0.0.1", last_access_ms: 1_700_000_000_000 },
      { id: "s/2", current: false, clients: ["virel-assistant"], ip: "10.0.0.2", last_access_ms: 1_700_000_000_000 },
      { id: "s-3", current: false, clients: ["halvorne-web"], ip: "10.0.0.3", last_access_ms: 1_700_000_000_000 },
    ];
    fake.on("meetings_api_request", (a) => {
      if (a.method === "GET") return list;
      if (a.method === "POST") list = list.filter((e) => e.current);
      return null;
    });
    mount(<SecuritySection />);
    const endOne = await screen.findByRole("button", { name: "Завершить сеанс: Вирел Ассистент" }, { timeout: 15000 });
    await act(async () => {
      endOne.click();
    });
    expect(screen.getByText("Завершить сеанс на устройстве «Вирел Ассистент»?")).toBeTruthy();
    await act(async () => {
      screen.getByRole("button", { name: "Завершить" }).click();
      await flush(5);
    });
    expect(fake.callsOf("meetings_api_request").filter((c) => c.method === "DELETE").map((c) => c.path)).toEqual([
      "/api/account/sessions/s%2F2",
    ]);
    expect(success).toHaveBeenCalledWith("Сеанс завершён.");
    expect(document.querySelector('[data-device-entry="s/2"]')).toBeNull();
    expect(document.querySelector('[data-device-entry="s-3"]')).not.toBeNull();

    const gets = fake.callsOf("meetings_api_request").filter((c) => c.method === "GET").length;
    await act(async () => {
      document.querySelector<HTMLButtonElement>("[data-end-others]")!.click();
    });
    expect(screen.getByText("Завершить остальные сеансы?")).toBeTruthy();
    await act(async () => {
      screen.getByRole("button", { name: "Завершить" }).click();
      await flush(5);
    });
    expect(fake.callsOf("meetings_api_request").filter((c) => c.method === "POST").map((c) => c.path)).toEqual([
      "/api/account/sessions/revoke-others",
    ]);
    expect(success).toHaveBeenCalledWith("Остальные сеансы завершены.");
    await waitFor(() => expect(document.querySelector('[data-device-entry="s-3"]')).toBeNull(), { timeout: 10000 });
    expect(fake.callsOf("meetings_api_request").filter((c) => c.method === "GET").length).toBe(gets + 1);
    expect(document.querySelector("[data-end-others]")).toBeNull();
  });

  it("a refused link says so", async () => {
    const fake = base();
    const errors = vi.spyOn(toast, "error").mockImplementation(() => "");
    fake.on("plugin:opener|open_url", () => Promise.reject("not allowed"));
    mount(<SupportSection />);
    const link = await screen.findByText("Оферта", undefined, { timeout: 15000 });
    await act(async () => {
      link.click();
      await flush(3);
    });
    expect(fake.callsOf("plugin:opener|open_url")[0]!.url).toMatch(/^https:\/\/.+\/terms$/);
    expect(errors).toHaveBeenCalledWith("Не удалось открыть ссылку.");
  });
});

describe("settings dialog", () => {
  it("tells the overlay while it is open, again on each activation of the window, and when it closes", async () => {
    const fake = base();
    fake.on("get_global_shortcuts", () => snapshot(1));
    const told = () => fake.callsOf("plugin:event|emit").filter((a) => a.event === "settings-dialog-changed").map((a) => a.payload);
    const view = mount(<SettingsDialog section="shortcuts" onClose={() => {}} />);
    await waitFor(() => expect(told()).toEqual([true]), { timeout: 15000 });
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await waitFor(() => expect(told()).toEqual([true, true]));
    view.unmount();
    await waitFor(() => expect(told()).toEqual([true, true, false]));
  });

  it("in the compact layout opens on the index for general and on the content otherwise", async () => {
    const fake = base();
    fake.on("get_global_shortcuts", () => snapshot(1));
    setMediaQuery("(max-width: 640px)", true);
    const onClose = vi.fn();
    const view = mount(<SettingsDialog section="general" onClose={onClose} />);
    await waitFor(() => expect(document.querySelector("[data-settings-dialog]")?.getAttribute("data-view")).toBe("index"), { timeout: 15000 });
    view.unmount();
    mount(<SettingsDialog section="shortcuts" onClose={onClose} />);
    await waitFor(() => expect(document.querySelector("[data-settings-dialog]")?.getAttribute("data-view")).toBe("content"), { timeout: 15000 });
    const back = await screen.findByText("К разделам настроек");
    act(() => back.click());
    expect(document.querySelector("[data-settings-dialog]")?.getAttribute("data-view")).toBe("index");
  });
});
