// Account deletion in the home window: the stored idempotency key of the deletion start, the
// status card's texts, and the deletion gate, which takes over the whole window while a deletion
// is under way (and while a stored operation's state cannot be confirmed).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { AlertTriangle, CheckCircle2, LoaderCircle } from "lucide-react";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import { useAuth } from "./auth";

export const DELETION_KEY = "lumavexion.account-deletion.idempotency";
export const DELETION_CHANGED = "lumavexion-account-deletion-operation-changed";
export const DELETION_POLL_MS = 3000;
/** The support address of the build. */
export const SUPPORT_EMAIL: string = import.meta.env.VITE_VIREL_SUPPORT_EMAIL || "support@lumavexion.example";

export interface DeletionProduct {
  product: string;
  access_ends_at?: string | null;
  auto_renew?: boolean;
}

export interface DeletionStatus {
  state: string;
  outcome: string;
  retryable?: boolean;
  last_error_code?: string | null;
  billing_receipt?: {
    renewal_stopped_at?: string | null;
    products?: DeletionProduct[];
    in_flight_charge?: boolean;
    receipt_id?: string;
  } | null;
}

// ---- The stored key (local storage, with a copy in memory when storage fails) ----

let memoryKey: string | null = null;

export function readDeletionKey(): string | null {
  try {
    return window.localStorage.getItem(DELETION_KEY) ?? memoryKey;
  } catch {
    return memoryKey;
  }
}

/** The stored key, or a new random UUID that is stored first. */
export function takeOrMakeDeletionKey(): string {
  const existing = readDeletionKey();
  if (existing) return existing;
  const key = crypto.randomUUID();
  memoryKey = key;
  try {
    window.localStorage.setItem(DELETION_KEY, key);
  } catch {
    // the memory copy serves this page
  }
  window.dispatchEvent(new Event(DELETION_CHANGED));
  return key;
}

export function removeDeletionKey(): void {
  memoryKey = null;
  try {
    window.localStorage.removeItem(DELETION_KEY);
  } catch {
    // nothing stored
  }
  window.dispatchEvent(new Event(DELETION_CHANGED));
}

export function deletionRequest<T>(method: string, path: string, body: unknown = null, idempotencyKey?: string): Promise<T> {
  const args: Record<string, unknown> = { method, path, body };
  if (idempotencyKey) args.idempotencyKey = idempotencyKey;
  return invoke<T>("account_deletion_api_request", args);
}

export function isNotFound(err: unknown): boolean {
  const text = String(err instanceof Error ? err.message : err);
  return text.includes("HTTP 404") || text.includes("DELETION_SAGA_NOT_FOUND");
}

export function locksWindow(status: DeletionStatus | null): boolean {
  return status !== null && (status.state !== "requested" || status.outcome === "completed");
}

// ---- Status card texts ----

const STATE_DETAIL: Record<string, string> = {
  requested: "Останавливаем оплату до удаления данных.",
  billing_stopped: "Оплата остановлена. Удаляем данные продуктов.",
  product_data_deleted: "Данные удалены. Закрываем учётную запись.",
  identity_deleted: "Учётная запись закрыта. Формируем итоговую квитанцию.",
  completed: "Удаление завершено.",
};

export function statusTexts(status: DeletionStatus): { title: string; detail: string } {
  if (status.outcome === "completed")
    return { title: "Аккаунт удалён", detail: "Автопродление остановлено, данные удалены, учётная запись закрыта." };
  if (status.outcome === "manual_review")
    return {
      title: "Нужна помощь поддержки",
      detail: "Удаление остановлено в безопасном состоянии. Передайте поддержке номер операции ниже.",
    };
  if (status.outcome === "retryable")
    return status.state === "requested"
      ? {
          title: "Оплата пока не остановлена",
          detail: "Данные и учётная запись не удалялись. Аккаунт продолжает работать, запрос можно повторить.",
        }
      : { title: "Удаление нужно продолжить", detail: "Новые продления уже остановлены. Продолжите операцию с подтверждённого шага." };
  return { title: "Удаляем аккаунт", detail: STATE_DETAIL[status.state] ?? "" };
}

const ERROR_CODES: Record<string, string> = {
  BILLING_TEMPORARILY_UNAVAILABLE: "Сервис оплаты временно недоступен.",
  ORGANIZATION_OWNERSHIP_TRANSFER_REQUIRED: "Сначала передайте роль владельца организации.",
  UPSTREAM_CONTRACT_INVALID: "Поддержке нужно проверить состояние операции.",
  SUBJECT_UNAVAILABLE: "Поддержке нужно восстановить привязку операции.",
  DELETION_STEP_FAILED: "Один из сервисов временно не ответил.",
};

export function errorCodeText(code: string | null | undefined): string | null {
  if (!code) return null;
  return ERROR_CODES[code] ?? "Операцию не удалось продолжить автоматически.";
}

export function productName(product: string): string {
  return product === "assistant" ? "Вирел Ассистент" : "Вирел Инсайт";
}

export function formatDeletionDate(value: string | null | undefined, locale: string): string | null {
  if (!value) return null;
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" }).format(date);
}

export function supportMailto(): string {
  return `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent("Удаление аккаунта")}`;
}

export function StatusCard({ status }: { status: DeletionStatus }) {
  const { t, locale } = useLocalization();
  const { title, detail } = statusTexts(status);
  const code = errorCodeText(status.last_error_code);
  const receipt = status.billing_receipt;
  const noDate = t("без активного оплаченного периода");
  return (
    <div data-deletion-status={status.outcome} className="space-y-2">
      <div className="flex items-center gap-2">
        {status.outcome === "completed" ? (
          <CheckCircle2 className="size-5 text-green-600" />
        ) : status.outcome === "running" ? (
          <LoaderCircle className="size-5 animate-spin" />
        ) : (
          <AlertTriangle className="size-5 text-amber-600" />
        )}
        <strong>{t(title)}</strong>
      </div>
      <p className="text-sm">{t(detail)}</p>
      {code && <p className="text-sm" data-deletion-error-code>{t(code)}</p>}
      {receipt && (
        <div className="rounded border p-2 text-sm">
          <p className="font-medium">{t("Квитанция об остановке оплаты")}</p>
          <p>{t("Продления остановлены {date}.", { date: formatDeletionDate(receipt.renewal_stopped_at, locale) ?? noDate })}</p>
          {(receipt.products ?? []).map((p) => (
            <p key={p.product}>
              {t(productName(p.product))}:{" "}
              {formatDeletionDate(p.access_ends_at, locale)
                ? `${t("до")} ${formatDeletionDate(p.access_ends_at, locale)}`
                : t("без оплаченного периода")}
            </p>
          ))}
          {receipt.in_flight_charge && <p>{t("Уже начатое списание может завершиться. Оно не включит новое продление.")}</p>}
          {receipt.receipt_id && <p>{t("Номер операции: {id}", { id: receipt.receipt_id })}</p>}
        </div>
      )}
    </div>
  );
}

/** Requests the status again DELETION_POLL_MS after each answer while `outcome` is "running". */
export function useStatusPolling(
  status: DeletionStatus | null,
  onAnswer: (status: DeletionStatus) => void,
  onFailure: () => void,
): void {
  const running = status?.outcome === "running";
  const handlers = useRef({ onAnswer, onFailure });
  handlers.current = { onAnswer, onFailure };
  useEffect(() => {
    if (!running) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      timer = setTimeout(() => {
        deletionRequest<DeletionStatus>("GET", "/api/account/deletion/status").then(
          (answer) => {
            if (!alive) return;
            handlers.current.onAnswer(answer);
            if (answer.outcome === "running") tick();
          },
          () => {
            if (!alive) return;
            handlers.current.onFailure();
            tick();
          },
        );
      }, DELETION_POLL_MS);
    };
    tick();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [running]);
}

/** Opens the support mail; on failure gives the message that names the address. */
export async function openSupportMail(): Promise<string | null> {
  try {
    await invoke("plugin:opener|open_url", { url: supportMailto() });
    invoke("home_minimize").catch((err) => console.warn("[home] home_minimize failed:", err));
    return null;
  } catch {
    return `Не удалось открыть почтовое приложение. Напишите на ${SUPPORT_EMAIL}.`;
  }
}

export function DeletionGate({ children }: { children?: ReactNode }) {
  const { t } = useLocalization();
  const { status: authStatus, logout } = useAuth();
  const [hasKey, setHasKey] = useState(() => readDeletionKey() !== null);
  const [status, setStatus] = useState<DeletionStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [checkFailed, setCheckFailed] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [recheck, setRecheck] = useState(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const changed = () => {
      setHasKey(readDeletionKey() !== null);
      setRecheck((n) => n + 1);
    };
    window.addEventListener(DELETION_CHANGED, changed);
    return () => {
      alive.current = false;
      window.removeEventListener(DELETION_CHANGED, changed);
    };
  }, []);

  useEffect(() => {
    if (authStatus !== "authed") return;
    setLoading(true);
    const keyStored = readDeletionKey() !== null;
    deletionRequest<DeletionStatus>("GET", "/api/account/deletion/status").then(
      (answer) => {
        if (!alive.current) return;
        setStatus(answer);
        setMessage(null);
        setCheckFailed(false);
        setLoading(false);
      },
      (err) => {
        if (!alive.current) return;
        // Without a stored key there is no operation to confirm: a failure is ignored.
        const failed = keyStored && !isNotFound(err);
        if (keyStored && !failed) removeDeletionKey();
        setCheckFailed(failed);
        setLoading(false);
      },
    );
  }, [authStatus, recheck]);

  useStatusPolling(
    status,
    (answer) => {
      setStatus(answer);
      setMessage(null);
    },
    () => setMessage("Статус временно не обновился. Повторяем проверку."),
  );

  const resume = useCallback(() => {
    deletionRequest<DeletionStatus>("POST", "/api/account/deletion/resume", {}).then(
      (answer) => alive.current && setStatus(answer),
      () => alive.current && setMessage("Не удалось продолжить. Состояние сохранено, попробуйте позже."),
    );
  }, []);

  const locked = locksWindow(status);
  if (!loading && !locked && !checkFailed) return <>{children}</>;
  if (loading && !status && hasKey)
    return (
      <div data-deletion-gate="loading" className="flex h-screen items-center justify-center">
        <LoaderCircle className="size-6 animate-spin" />
      </div>
    );
  if (!status && !checkFailed) return <>{children}</>;
  if (!status)
    return (
      <main data-deletion-gate="check-failed" className="flex h-screen items-center justify-center p-6">
        <div className="max-w-md space-y-3 rounded-lg border p-6">
          <h1 className="text-lg font-semibold">{t("Проверяем удаление аккаунта")}</h1>
          <p className="text-sm">
            {t("Не удалось получить сохранённый статус. Другие разделы останутся недоступны, пока мы не подтвердим состояние операции.")}
          </p>
          <button type="button" className="underline" onClick={() => setRecheck((n) => n + 1)}>
            {t("Проверить снова")}
          </button>
        </div>
      </main>
    );
  let button: ReactNode;
  if (status.outcome === "completed")
    button = (
      <button type="button" onClick={() => { removeDeletionKey(); void logout(); }}>
        {t("Выйти")}
      </button>
    );
  else if (status.outcome === "manual_review")
    button = (
      <button type="button" onClick={() => void openSupportMail().then((m) => m && setMessage(m))}>
        {t("Написать в поддержку")}
      </button>
    );
  else if (status.outcome === "running")
    button = (
      <button type="button" disabled>
        {t("Выполняется")}
      </button>
    );
  else
    button = (
      <button type="button" onClick={resume}>
        {status.state === "requested" ? t("Повторить запрос") : t("Продолжить удаление")}
      </button>
    );
  return (
    <main data-deletion-gate="status" className="flex h-screen items-center justify-center p-6">
      <div className="max-w-md space-y-3 rounded-lg border p-6">
        <h1 className="text-lg font-semibold">{t("Удаление аккаунта")}</h1>
        <p className="text-sm">{t("Другие разделы недоступны, пока операция не завершится.")}</p>
        <StatusCard status={status} />
        {message && <p role="status" className="text-sm">{t(message)}</p>}
        {button}
      </div>
    </main>
  );
}
