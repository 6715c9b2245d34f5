import { describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, flush } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { AuthProvider, profileStore, useAuth } from "./auth";
import { bridgeActions, PAGE_EVENTS, usePromptFlags, useSessionWindowCalls } from "./shell";
import { HomeApp } from "./HomeApp";

const USER = {
  sub: "u-1",
  name: "Ирина",
  email: "irina@example.test",
  email_verified: true,
  preferred_username: "irina",
  picture: null,
};

function Probe() {
  const auth = useAuth();
  usePromptFlags();
  useSessionWindowCalls();
  return (
    <div>
      <span data-testid="status">{auth.status}</span>
      <button onClick={() => void auth.logout()}>logout</button>
    </div>
  );
}

function bridge(session: () => unknown) {
  const fake = installFakeBridge();
  fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  fake.on("auth_session", session);
  for (const cmd of ["report_startup_phase", "home_set_resizable", "set_meeting_prompt_authenticated",
    "set_meeting_prompt_available", "plugin:window|set_always_on_top", "keycloak_logout"])
    fake.on(cmd, () => null);
  return fake;
}

function renderProbe() {
  return render(
    <LocalizationProvider>
      <AuthProvider>
        <Probe />
      </AuthProvider>
    </LocalizationProvider>,
  );
}

describe("auth provider", () => {
  it.each([
    ["a user", () => USER, "authed"],
    ["null", () => null, "anon"],
    ["a rejection", () => Promise.reject("чтение сессии: store down"), "anon"],
  ])("auth_session answering %s", async (_, session, status) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = bridge(session);
    renderProbe();
    await waitFor(() => expect(screen.getByTestId("status").textContent).toBe(status), { timeout: 15000 });
    expect(fake.callsOf("report_startup_phase")).toContainEqual({ phase: "auth_restored" });
    const signedIn = status === "authed";
    await waitFor(() => expect(fake.callsOf("set_meeting_prompt_available")).toContainEqual({ available: signedIn }));
    expect(fake.callsOf("set_meeting_prompt_authenticated")).toContainEqual({ authenticated: signedIn });
    expect(fake.callsOf("home_set_resizable")).toContainEqual({ resizable: signedIn });
    expect(fake.callsOf("plugin:window|set_always_on_top")[0]).toEqual({ label: "home", value: false });
    if (status === "anon" && session.toString().includes("reject"))
      expect(errors).toHaveBeenCalledWith("[auth] session bootstrap error:", "чтение сессии: store down");
  });

  it("logout signs out whatever the native answer, and clears the profile store", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = bridge(() => USER);
    fake.on("keycloak_logout", () => Promise.reject("выход из сессии не завершён: x"));
    renderProbe();
    await waitFor(() => expect(screen.getByTestId("status").textContent).toBe("authed"), { timeout: 15000 });
    const generation = profileStore.generation;
    profileStore.store({ name: "x" }, generation);
    await act(async () => {
      screen.getByText("logout").click();
      await flush();
    });
    expect(screen.getByTestId("status").textContent).toBe("anon");
    expect(profileStore.generation).toBe(generation + 1);
    expect(profileStore.profile).toBeNull();
    expect(profileStore.store({ name: "late" }, generation)).toBe(false);
    await waitFor(() => expect(fake.callsOf("set_meeting_prompt_available").at(-1)).toEqual({ available: false }));
  });
});

describe("event bridges", () => {
  function setup(signedIn: boolean) {
    const navigate = vi.fn();
    const openSettings = vi.fn();
    const info = vi.fn();
    const events: string[] = [];
    for (const name of Object.values(PAGE_EVENTS)) window.addEventListener(name, () => events.push(name));
    const actions = bridgeActions({ signedIn: () => signedIn, navigate, openSettings, info });
    return { actions, navigate, openSettings, info, events };
  }

  it.each([
    ["open-home", null, true, [["/", { replace: true }]], [PAGE_EVENTS.meetingsRefresh]],
    ["open-home", null, false, [], []],
    ["meeting-finished", null, false, [], [PAGE_EVENTS.meetingFinished, PAGE_EVENTS.meetingsRefresh]],
    ["meeting-finish-failed", null, false, [], [PAGE_EVENTS.meetingFinishFailed]],
    ["open-meeting", "m-1", true, [["/meetings/m-1", { replace: true }]], []],
    ["open-meeting", "", true, [], []],
    ["open-meeting", "m-1", false, [], []],
    ["open-meeting-finishing", "m-2", true, [["/meetings/m-2?finishing=1"]], []],
    ["meeting-start-requested", null, true, [["/", { replace: true }]], [PAGE_EVENTS.meetingStartRequested]],
    ["meeting-start-requested", null, false, [], []],
  ])("%s (%s, signed in %s)", (event, payload, signedIn, navigations, dispatched) => {
    const s = setup(signedIn as boolean);
    s.actions[event as string]!(payload);
    expect(s.navigate.mock.calls).toEqual(navigations);
    expect(s.events).toEqual(dispatched);
  });

  it.each([
    ["billing", "billing"],
    ["shortcuts", "shortcuts"],
    ["general", "general"],
    ["other", "general"],
    [null, "general"],
  ])("open-settings %s opens %s", (payload, section) => {
    const s = setup(true);
    s.actions["open-settings"]!(payload);
    expect(s.navigate).toHaveBeenCalledWith("/");
    expect(s.openSettings).toHaveBeenCalledWith(section);
  });

  it("shortcut-no-active-meeting navigates home and says to start a meeting first", () => {
    const s = setup(false);
    s.actions["shortcut-no-active-meeting"]!(null);
    expect(s.navigate).toHaveBeenCalledWith("/", { replace: true });
    expect(s.info).toHaveBeenCalledWith("Сначала начните встречу");
  });
});

describe("home shell", () => {
  it("shows the login screen when signed out and the signed-in screen after a login", async () => {
    const fake = bridge(() => null);
    fake.on("keycloak_login", () => USER);
    fake.on("account_deletion_api_request", () => Promise.reject("HTTP 404: none"));
    render(
      <LocalizationProvider>
        <HomeApp />
      </LocalizationProvider>,
    );
    const button = await screen.findByRole("button", { name: /Войти/ }, { timeout: 15000 });
    await act(async () => {
      button.click();
      await flush();
    });
    await waitFor(() => expect(document.querySelector("[data-signed-in]")).toBeTruthy(), { timeout: 15000 });
    expect(fake.callsOf("keycloak_login")).toEqual([{ uiLocale: "ru" }]);
  });

  it.each([
    ["signed out", () => null, null],
    [
      "a locked keyring",
      () => Promise.reject("чтение сессии: keyring is locked"),
      "Не удалось сохранить вход в хранилище ключей. Перезапустите приложение; если повторится, обратитесь в поддержку.",
    ],
    [
      "no credential store",
      () => Promise.reject("хранилище ключей: credential store unavailable"),
      "Не удалось сохранить вход в хранилище ключей. Перезапустите приложение; если повторится, обратитесь в поддержку.",
    ],
  ])("a session restore that finds %s shows the login screen with its error line", async (_name, session, line) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = bridge(session);
    fake.on("keycloak_login", () => new Promise(() => {}));
    render(
      <LocalizationProvider>
        <HomeApp />
      </LocalizationProvider>,
    );
    const button = await screen.findByRole("button", { name: /Войти/ }, { timeout: 15000 });
    const errorLine = () => document.querySelector("[data-login-error]")?.textContent ?? null;
    expect(errorLine()).toBe(line);
    await act(async () => {
      button.click();
      await flush();
    });
    expect(errorLine()).toBeNull(); // a new sign-in attempt starts without the old failure
  });

  it("open-meeting-finishing shows the meeting page's finishing view; open-meeting then shows the meeting itself", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const id = "123e4567-e89b-42d3-a456-426614174000";
    window.history.replaceState(null, "", "/home.html#/");
    const fake = bridge(() => USER);
    fake.on("account_deletion_api_request", () => Promise.reject("HTTP 404: none"));
    fake.on("meeting_active", () => false);
    fake.on("meetings_api_request", (args) =>
      args.method === "GET" && args.path === `/api/meetings/${id}`
        ? { id, title: "Планёрка", started_at: "2026-03-05T09:30:00Z", duration_sec: 600, summary: null }
        : Promise.reject("HTTP 404: none"),
    );
    render(
      <LocalizationProvider>
        <HomeApp />
      </LocalizationProvider>,
    );
    await waitFor(() => expect(fake.listenerCount("open-meeting-finishing")).toBe(1), { timeout: 15000 });

    act(() => fake.fire("open-meeting-finishing", id));
    expect(window.location.hash).toBe(`#/meetings/${id}?finishing=1`);
    expect(window.location.search).toBe("");
    await screen.findByText("Формируем сводку встречи", undefined, { timeout: 15000 });
    expect(fake.callsOf("meetings_api_request").filter((a) => String(a.path).includes(id))).toEqual([]);

    act(() => fake.fire("open-meeting", id));
    expect(window.location.hash).toBe(`#/meetings/${id}`);
    await screen.findByText("Планёрка", undefined, { timeout: 15000 });
    expect(screen.queryByText("Формируем сводку встречи")).toBeNull();
  });
});
