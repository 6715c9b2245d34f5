import { describe, expect, it, vi, afterEach } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, flush } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { AuthProvider } from "./auth";
import {
  DELETION_CHANGED,
  DELETION_KEY,
  DeletionGate,
  DeletionSection,
  errorCodeText,
  locksWindow,
  readDeletionKey,
  removeDeletionKey,
  statusTexts,
  SUPPORT_EMAIL,
  supportMailto,
  takeOrMakeDeletionKey,
  type DeletionStatus,
} from "./deletion";

afterEach(() => {
  vi.useRealTimers();
});

describe("deletion texts", () => {
  it.each([
    [{ state: "completed", outcome: "completed" }, "Аккаунт удалён"],
    [{ state: "billing_stopped", outcome: "manual_review" }, "Нужна помощь поддержки"],
    [{ state: "requested", outcome: "retryable" }, "Оплата пока не остановлена"],
    [{ state: "billing_stopped", outcome: "retryable" }, "Удаление нужно продолжить"],
    [{ state: "requested", outcome: "running" }, "Удаляем аккаунт", "Останавливаем оплату до удаления данных."],
    [{ state: "billing_stopped", outcome: "running" }, "Удаляем аккаунт", "Оплата остановлена. Удаляем данные продуктов."],
    [{ state: "product_data_deleted", outcome: "running" }, "Удаляем аккаунт", "Данные удалены. Закрываем учётную запись."],
    [{ state: "identity_deleted", outcome: "x" }, "Удаляем аккаунт", "Учётная запись закрыта. Формируем итоговую квитанцию."],
  ])("%o", (status, title, detail?: string) => {
    expect(statusTexts(status as DeletionStatus).title).toBe(title);
    if (detail) expect(statusTexts(status as DeletionStatus).detail).toBe(detail);
  });

  it.each([
    ["BILLING_TEMPORARILY_UNAVAILABLE", "Сервис оплаты временно недоступен."],
    ["ORGANIZATION_OWNERSHIP_TRANSFER_REQUIRED", "Сначала передайте роль владельца организации."],
    ["UPSTREAM_CONTRACT_INVALID", "Поддержке нужно проверить состояние операции."],
    ["SUBJECT_UNAVAILABLE", "Поддержке нужно восстановить привязку операции."],
    ["DELETION_STEP_FAILED", "Один из сервисов временно не ответил."],
    ["SOMETHING_ELSE", "Операцию не удалось продолжить автоматически."],
    [null, null],
  ])("error code %s", (code, text) => {
    expect(errorCodeText(code)).toBe(text);
  });

  it("locks the window from billing_stopped on, or when completed", () => {
    expect(locksWindow({ state: "requested", outcome: "retryable" })).toBe(false);
    expect(locksWindow({ state: "requested", outcome: "running" })).toBe(false);
    expect(locksWindow({ state: "requested", outcome: "completed" })).toBe(true);
    expect(locksWindow({ state: "billing_stopped", outcome: "retryable" })).toBe(true);
    expect(locksWindow(null)).toBe(false);
  });

  it("keeps one idempotency key until it is removed", () => {
    const changes = vi.fn();
    window.addEventListener(DELETION_CHANGED, changes);
    const key = takeOrMakeDeletionKey();
    expect(key).toMatch(/^[0-9a-f-]{36}$/);
    expect(window.localStorage.getItem(DELETION_KEY)).toBe(key);
    expect(takeOrMakeDeletionKey()).toBe(key);
    removeDeletionKey();
    expect(readDeletionKey()).toBeNull();
    expect(changes).toHaveBeenCalledTimes(2);
    window.removeEventListener(DELETION_CHANGED, changes);
  });

  it("the support mail has the encoded subject", () => {
    expect(supportMailto()).toMatch(/^mailto:[^?]+\?subject=%D0%A3%D0%B4%D0%B0%D0%BB%D0%B5%D0%BD%D0%B8%D0%B5/);
  });
});

function renderGate(answer: () => unknown) {
  const fake = installFakeBridge();
  fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  fake.on("auth_session", () => ({ sub: "u", name: null, email: null, email_verified: null, preferred_username: null, picture: null }));
  for (const cmd of ["report_startup_phase", "keycloak_logout"]) fake.on(cmd, () => null);
  fake.on("account_deletion_api_request", answer);
  render(
    <LocalizationProvider>
      <AuthProvider>
        <DeletionGate>
          <p data-testid="screens">screens</p>
        </DeletionGate>
      </AuthProvider>
    </LocalizationProvider>,
  );
  return fake;
}

describe("deletion gate", () => {
  it("shows the screens when no operation exists", async () => {
    renderGate(() => Promise.reject("HTTP 404: DELETION_SAGA_NOT_FOUND"));
    await screen.findByTestId("screens", undefined, { timeout: 15000 });
  });

  it("a stored key and a failing check keep the window behind the check card; not-found removes the key", async () => {
    window.localStorage.setItem(DELETION_KEY, "11111111-2222-3333-4444-555555555555");
    let answer: () => unknown = () => Promise.reject("network: Couldn't connect to server");
    const fake = renderGate(() => answer());
    await screen.findByText("Проверяем удаление аккаунта", undefined, { timeout: 15000 });
    expect(screen.queryByTestId("screens")).toBeNull();
    answer = () => Promise.reject("HTTP 404: none");
    await act(async () => {
      screen.getByText("Проверить снова").click();
      await flush();
    });
    await screen.findByTestId("screens");
    expect(readDeletionKey()).toBeNull();
    expect(fake.callsOf("account_deletion_api_request")[0]).toEqual({ method: "GET", path: "/api/account/deletion/status", body: null });
  });

  it.each([
    ["opens the mail and gets home out of the way", () => null, 1, false],
    ["names the address when no mail program opens", () => Promise.reject("no handler"), 0, true],
  ])("a case for support %s", async (_, opener, minimizes, named) => {
    const fake = renderGate(() => ({ state: "billing_stopped", outcome: "manual_review", last_error_code: "UPSTREAM_CONTRACT_INVALID" }));
    fake.on("plugin:opener|open_url", opener);
    fake.on("home_minimize", () => null);
    const write = await screen.findByRole("button", { name: "Написать в поддержку" }, { timeout: 15000 });
    expect(screen.getByText("Поддержке нужно проверить состояние операции.")).toBeTruthy();
    await act(async () => {
      write.click();
      await flush();
    });
    expect(fake.callsOf("plugin:opener|open_url")[0]!.url).toBe(supportMailto());
    expect(fake.callsOf("home_minimize")).toHaveLength(minimizes);
    const message = `Не удалось открыть почтовое приложение. Напишите на ${SUPPORT_EMAIL}.`;
    if (named) await screen.findByText(message);
    else expect(screen.queryByText(message)).toBeNull();
  });

  it("a locking status replaces the screens and is polled 3000 ms after each answer", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let n = 0;
    const fake = renderGate(() => {
      n += 1;
      return { state: "billing_stopped", outcome: n >= 3 ? "completed" : "running" };
    });
    const advance = (ms: number) => act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    // Only the timers are fake: the page's first load still takes real time.
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline && !screen.queryByText("Удаление аккаунта")) await advance(10);
    const calls = () => fake.callsOf("account_deletion_api_request").length;
    expect(calls()).toBe(1);
    expect(screen.getByRole("button", { name: "Выполняется" })).toHaveProperty("disabled", true);
    await advance(2900);
    expect(calls()).toBe(1);
    await advance(200);
    expect(calls()).toBe(2);
    await advance(3000);
    expect(calls()).toBe(3);
    expect(screen.getByText("Аккаунт удалён")).toBeTruthy();
    await advance(9000);
    expect(calls()).toBe(3);
    vi.useRealTimers();
    await act(async () => {
      screen.getByRole("button", { name: "Выйти" }).click();
      await flush();
    });
    await waitFor(() => expect(fake.callsOf("keycloak_logout").length).toBe(1));
  });
});

describe("deletion section", () => {
  function renderSection(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const fake = installFakeBridge();
    fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
    fake.on("auth_session", () => null);
    for (const cmd of ["report_startup_phase", "keycloak_logout"]) fake.on(cmd, () => null);
    for (const [cmd, h] of Object.entries(handlers)) fake.on(cmd, h);
    render(
      <LocalizationProvider>
        <AuthProvider>
          <DeletionSection />
        </AuthProvider>
      </LocalizationProvider>,
    );
    return fake;
  }
  const preflight = { preflight_token: "pf-1", can_start: true, products: [{ product: "assistant", access_ends_at: null, auto_renew: true }] };

  async function confirm() {
    const open = await screen.findByText("Удалить аккаунт", undefined, { timeout: 15000 });
    await act(async () => {
      open.click();
      await flush();
    });
    const next = await screen.findByRole("button", { name: "К подтверждению" });
    await waitFor(() => expect(next).toHaveProperty("disabled", false));
    expect(screen.getByText("Активного оплаченного периода нет.")).toBeTruthy();
    await act(async () => {
      next.click();
      await flush();
    });
    const dialog = await screen.findByRole("dialog", { name: "Удалить аккаунт?" });
    await act(async () => {
      (dialog.querySelectorAll("button")[2] as HTMLButtonElement).click();
      await flush(10);
    });
  }

  it("a failed re-authentication says the account was not deleted; a retry reuses the key", async () => {
    let status: () => unknown = () => Promise.reject("HTTP 404: none");
    const fake = renderSection({
      account_deletion_api_request: (args) => (args.path === "/api/account/deletion/preflight" ? preflight : status()),
      keycloak_reauthenticate: () => Promise.reject("Подтвердите вход в тот же аккаунт."),
    });
    await confirm();
    await screen.findByText("Удаление не началось. Повторите подтверждение личности.");
    expect(readDeletionKey()).toBeNull();

    // The start fails after the re-authentication and the status read fails too: undetermined,
    // the dialog cannot be closed, the key stays for the next start.
    fake.on("keycloak_reauthenticate", () => null);
    status = () => Promise.reject("HTTP 503: busy");
    const starts: unknown[] = [];
    fake.on("account_deletion_api_request", (args) => {
      if (args.path === "/api/account/deletion/preflight") return preflight;
      if (args.path === "/api/account/deletion/start") {
        starts.push(args.idempotencyKey);
        return Promise.reject("network: reset");
      }
      return status();
    });
    await act(async () => {
      screen.getByRole("button", { name: "Повторить подтверждение" }).click();
      await flush(10);
    });
    await screen.findByText("Не удалось получить подтверждение. Операция могла начаться, поэтому проверяем сохранённый статус.");
    expect(screen.queryByRole("button", { name: "×" })).toBeNull();
    const key = readDeletionKey();
    expect(key).toMatch(/^[0-9a-f-]{36}$/);
    expect(starts).toEqual([key]);
    expect(fake.callsOf("account_deletion_api_request").find((a) => a.path === "/api/account/deletion/start")?.body)
      .toEqual({ confirmed: true, preflight_token: "pf-1" });
    removeDeletionKey();
  });
});
