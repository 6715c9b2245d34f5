import { describe, expect, it, vi, afterEach } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { installFakeBridge, flush } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { AuthProvider } from "./auth";
import {
  DELETION_CHANGED,
  DELETION_KEY,
  DeletionGate,
  errorCodeText,
  locksWindow,
  readDeletionKey,
  removeDeletionKey,
  statusTexts,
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
    await screen.findByTestId("screens");
  });

  it("a stored key and a failing check keep the window behind the check card; not-found removes the key", async () => {
    window.localStorage.setItem(DELETION_KEY, "11111111-2222-3333-4444-555555555555");
    let answer: () => unknown = () => Promise.reject("account_deletion_api_request: not available yet");
    const fake = renderGate(() => answer());
    await screen.findByText("Проверяем удаление аккаунта");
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
    for (let i = 0; i < 20 && !screen.queryByText("Удаление аккаунта"); i++) await advance(10);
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
