import { describe, expect, it, vi, afterEach } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, flush, deferred } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { AuthProvider } from "./auth";
import { LoginScreen } from "./LoginScreen";
import { DEMO_TRANSCRIPT, demoElapsed } from "./LoginDemo";
import { backgroundFromQuery, demoScale, layoutFromQuery, loginErrorMessage, LOGIN_TIMEOUT } from "./login-logic";

const t = (key: string) => key;

describe("login error messages", () => {
  it.each([
    [LOGIN_TIMEOUT, "Не удалось войти за 90 секунд. Закройте вкладку браузера и попробуйте снова."],
    ["TypeError: Cannot read properties of undefined (reading 'invoke')", "Сервис входа недоступен. Перезапустите приложение или обратитесь в поддержку."],
    ["login cancelled", "Вход отменён. Нажмите «Войти», чтобы попробовать снова."],
    ["oauth receiver dropped because the window closed", "Вход отменён. Нажмите «Войти», чтобы попробовать снова."],
    ["network: could not connect", "errors.service_unavailable"],
    ["token request: network: dns failure", "errors.service_unavailable"],
    ["oauth server: cannot bind a listener on 127.0.0.1", "Не удалось запустить локальный сервер входа. Закройте другие приложения и попробуйте снова."],
    ["EADDRINUSE", "Не удалось запустить локальный сервер входа. Закройте другие приложения и попробуйте снова."],
    ["не удалось сохранить вход: credential store: store failed", "Не удалось сохранить вход в хранилище ключей. Перезапустите приложение; если повторится, обратитесь в поддержку."],
    ["keycloak error: access_denied — unknown error", "Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку."],
    ["token endpoint 400: {\"error\":\"unsupported_grant_type\"}", "Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку."],
    ["userinfo 401 Unauthorized: …", "Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку."],
    ["state mismatch — possible CSRF", "errors.auth_unavailable"],
    ["redirect origin does not match the armed loopback callback", "errors.auth_unavailable"],
  ])("%s", (text, message) => {
    expect(loginErrorMessage(text, t)).toBe(message);
    expect(loginErrorMessage(new Error(text), t)).toBe(message);
  });
});

describe("address parameters and demo geometry", () => {
  it.each([
    ["?d=H&bg=LightRays", "h", "lightrays"],
    ["?d=z", "i", "aurora"],
    ["", "i", "aurora"],
    ["?d=a&bg=gradient", "a", "gradient"],
    ["?d=ab&bg=other", "i", "aurora"],
  ])("%s", (search, layout, bg) => {
    expect(layoutFromQuery(search)).toBe(layout);
    expect(backgroundFromQuery(search)).toBe(bg);
  });

  it("scales the demo to fit, between 0.35 and 0.85", () => {
    expect(demoScale(2000, 2000, 420, 600)).toBe(0.85);
    expect(demoScale(300, 1000, 420, 600)).toBe(0.676);
    expect(demoScale(100, 100, 420, 600)).toBe(0.35);
    expect(demoScale(400, 445, 420, 600)).toBe(0.715);
  });

  it("formats the suggestion's time in the interface locale", () => {
    expect(demoElapsed("de", "s")).toBe("1,9 s");
    expect(demoElapsed("en", "s")).toBe("1.9 s");
  });
});

function renderLogin(search = "") {
  const fake = installFakeBridge();
  fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  fake.on("auth_session", () => null);
  fake.on("report_startup_phase", () => null);
  fake.on("home_set_resizable", () => null);
  fake.on("plugin:window|set_maximizable", () => null);
  const login = deferred<unknown>();
  let logins = 0;
  fake.on("keycloak_login", () => {
    logins += 1;
    return login.promise;
  });
  const view = render(
    <LocalizationProvider>
      <AuthProvider>
        <LoginScreen search={search} />
      </AuthProvider>
    </LocalizationProvider>,
  );
  return { fake, login, logins: () => logins, view };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("LoginScreen", () => {
  it("reports login_ready, locks resizing and maximising while shown and restores both after", async () => {
    const { fake, view } = renderLogin();
    await waitFor(() => expect(fake.callsOf("report_startup_phase")).toContainEqual({ phase: "login_ready" }), { timeout: 15000 });
    expect(fake.callsOf("home_set_resizable")).toContainEqual({ resizable: false });
    expect(fake.callsOf("plugin:window|set_maximizable")).toEqual([{ value: false }]);
    view.unmount();
    await flush();
    expect(fake.callsOf("home_set_resizable").at(-1)).toEqual({ resizable: true });
    expect(fake.callsOf("plugin:window|set_maximizable").at(-1)).toEqual({ value: true });
  });

  it("ignores a second click while busy, shows hints at 3 s and 20 s, and gives up at 90 s", async () => {
    const { fake, logins } = renderLogin();
    const button = await screen.findByRole("button", { name: /Войти/ }, { timeout: 15000 });
    vi.useFakeTimers();
    fireEvent.click(button);
    fireEvent.click(button);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(logins()).toBe(1);
    expect(fake.callsOf("keycloak_login")[0]).toEqual({ uiLocale: "ru" });
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.textContent).toContain("Открываем браузер…");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(screen.getByText(/Не видите вкладку браузера\?/)).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(17000);
    });
    expect(screen.getByText(/Ответа долго нет\. Попробовать заново\?/)).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(70000);
    });
    expect(screen.getByRole("alert").textContent).toContain("Не удалось войти за 90 секунд.");
    expect(button.getAttribute("aria-busy")).toBe("false");
    expect(screen.queryByText(/Ответа долго нет/)).toBeNull();
  });

  it("the hint's retry aborts the attempt silently and starts a new one", async () => {
    const { logins } = renderLogin();
    const button = await screen.findByRole("button", { name: /Войти/ }, { timeout: 15000 });
    vi.useFakeTimers();
    fireEvent.click(button);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3100);
    });
    fireEvent.click(screen.getByRole("button", { name: /Открыть снова/ }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(logins()).toBe(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/Не видите вкладку/)).toBeNull();
  });

  it("shows the mapped message of a native failure", async () => {
    const { login } = renderLogin();
    fireEvent.click(await screen.findByRole("button", { name: /Войти/ }, { timeout: 15000 }));
    await act(async () => {
      login.reject("keycloak error: access_denied — unknown error");
      await flush();
    });
    expect(screen.getByRole("alert").textContent).toContain("Сервер входа отклонил запрос.");
  });

  it("chooses the card by the address and shows the overlay demo with its suggestion and transcript", async () => {
    renderLogin("?d=H&bg=gradient");
    await waitFor(() => expect(document.querySelector("[data-layout='h']")).toBeTruthy(), { timeout: 15000 });
    expect(screen.getByText(/Защищённый вход через Lumavexion ID/)).toBeTruthy();
    expect(document.querySelector("[data-login-bg]")).toBeNull();
    const demo = document.querySelector("[data-demo-overlay]") as HTMLElement;
    expect(demo.textContent).toContain("14:22 · 1,9 с");
    expect(demo.textContent).toContain("00:42");
    await act(async () => screen.getByRole("tab", { name: /Транскрипт/ }).click());
    for (const line of DEMO_TRANSCRIPT) expect(demo.textContent).toContain(line.text);
  });

  it("the demo's controls work locally: the clock stops while its capture is paused", async () => {
    renderLogin("?bg=gradient");
    await waitFor(() => expect(document.querySelector("[data-demo-overlay]")).toBeTruthy(), { timeout: 15000 });
    const demo = document.querySelector("[data-demo-overlay]") as HTMLElement;
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      await act(async () => screen.getByRole("button", { name: "Поставить захват на паузу" }).click());
      const paused = demo.querySelector(".vir-timer")!.textContent;
      await act(async () => vi.advanceTimersByTime(3000));
      expect(demo.querySelector(".vir-timer")!.textContent).toBe(paused);
      await act(async () => screen.getByRole("button", { name: "Возобновить захват" }).click());
      await act(async () => vi.advanceTimersByTime(3000));
      expect(demo.querySelector(".vir-timer")!.textContent).not.toBe(paused);
      await act(async () => screen.getByRole("button", { name: "Выключить микрофон" }).click());
      expect(screen.getByRole("button", { name: "Включить микрофон" })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it("falls back to the plain gradient when WebGL gives no context", async () => {
    renderLogin("?bg=aurora");
    await waitFor(() => expect(document.querySelector("[data-login-demo]")).toBeTruthy(), { timeout: 15000 });
    await flush();
    // jsdom has no WebGL: the canvas goes away and the gradient stays.
    expect(document.querySelector("[data-login-bg]")).toBeNull();
  });
});
