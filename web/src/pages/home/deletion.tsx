// Account deletion in the home window: the stored idempotency key of the deletion start, the
// status card's texts, and the deletion gate, which takes over the whole window while a deletion
// is under way (and while a stored operation's state cannot be confirmed).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { AlertTriangle, CheckCircle2, LoaderCircle } from "lucide-react";
import { invoke } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import { openOutsideLink } from "./account";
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

/** Shown with the support address as `email`. */
export const MAIL_FAILED = "Не удалось открыть почтовое приложение. Напишите на {email}.";

/** Opens the support mail; on failure gives the message that names the address. */
export async function openSupportMail(): Promise<string | null> {
  try {
    await openOutsideLink(supportMailto());
    return null;
  } catch {
    return MAIL_FAILED;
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
        {message && <p role="status" className="text-sm">{t(message, { email: SUPPORT_EMAIL })}</p>}
        {button}
      </div>
    </main>
  );
}

// ---- The deletion section of the account settings, with its dialogs ----

export interface DeletionPreflight {
  preflight_token?: string;
  can_start: boolean;
  products: DeletionProduct[];
  card_consequence?: string;
  in_flight_charge?: boolean;
}

type Dialog = "none" | "preflight" | "confirm" | "status";

function Modal({ title, lead, children, closable, onClose }: {
  title: string;
  lead?: string;
  children?: ReactNode;
  closable: boolean;
  onClose: () => void;
}) {
  return (
    <div role="dialog" aria-modal="true" aria-label={title} className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div className="max-w-md space-y-3 rounded-lg bg-background p-6 shadow-lg">
        <div className="flex items-start justify-between gap-4">
          <h2 className="text-lg font-semibold">{title}</h2>
          {closable && (
            <button type="button" aria-label="×" onClick={onClose}>
              ×
            </button>
          )}
        </div>
        {lead && <p className="text-sm">{lead}</p>}
        {children}
      </div>
    </div>
  );
}

/** The section's state machine, separate from its markup so that tests can drive it. */
export function useDeletionFlow(logout: () => Promise<void>) {
  const [status, setStatus] = useState<DeletionStatus | null>(null);
  const [dialog, setDialog] = useState<Dialog>("none");
  const [preflight, setPreflight] = useState<DeletionPreflight | null>(null);
  const [preflightState, setPreflightState] = useState<"idle" | "loading" | "failed">("idle");
  const [busy, setBusy] = useState(false);
  const [undetermined, setUndetermined] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    deletionRequest<DeletionStatus>("GET", "/api/account/deletion/status").then(
      (answer) => alive.current && setStatus(answer),
      (err) => {
        if (!isNotFound(err)) console.warn("[account-deletion] status unavailable", err);
      },
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const loadPreflight = useCallback(() => {
    setPreflightState("loading");
    deletionRequest<DeletionPreflight>("GET", "/api/account/deletion/preflight").then(
      (answer) => {
        if (!alive.current) return;
        setPreflight(answer);
        setPreflightState("idle");
      },
      () => alive.current && setPreflightState("failed"),
    );
  }, []);

  const open = useCallback(() => {
    if (status) {
      setDialog("status");
    } else {
      setDialog("preflight");
      loadPreflight();
    }
  }, [status, loadPreflight]);

  const start = useCallback(async () => {
    const token = preflight?.preflight_token;
    if (!token) {
      setMessage("Проверка продуктов устарела. Откройте удаление заново.");
      return;
    }
    setDialog("status");
    setBusy(true);
    setMessage(null);
    setUndetermined(false);
    const key = takeOrMakeDeletionKey();
    let reauthenticated = false;
    try {
      await invoke("keycloak_reauthenticate");
      reauthenticated = true;
      const answer = await deletionRequest<DeletionStatus>(
        "POST",
        "/api/account/deletion/start",
        { confirmed: true, preflight_token: token },
        key,
      );
      if (alive.current) setStatus(answer);
      window.dispatchEvent(new Event(DELETION_CHANGED));
    } catch {
      if (alive.current)
        setMessage(
          reauthenticated
            ? "Не удалось получить подтверждение. Операция могла начаться, поэтому проверяем сохранённый статус."
            : "Подтверждение личности не завершено. Аккаунт не удалялся.",
        );
      try {
        const answer = await deletionRequest<DeletionStatus>("GET", "/api/account/deletion/status");
        if (alive.current) {
          setStatus(answer);
          setMessage(null);
        }
        window.dispatchEvent(new Event(DELETION_CHANGED));
      } catch (err) {
        if (isNotFound(err)) {
          removeDeletionKey();
          if (alive.current) setMessage("Удаление не началось. Повторите подтверждение личности.");
        } else if (reauthenticated) {
          if (alive.current) setUndetermined(true);
          window.dispatchEvent(new Event(DELETION_CHANGED));
        }
      }
    } finally {
      if (alive.current) setBusy(false);
    }
  }, [preflight]);

  const resume = useCallback(() => {
    deletionRequest<DeletionStatus>("POST", "/api/account/deletion/resume", {}).then(
      (answer) => alive.current && setStatus(answer),
      () => alive.current && setMessage("Не удалось продолжить операцию. Состояние сохранено, попробуйте позже."),
    );
  }, []);

  const finish = useCallback(() => {
    removeDeletionKey();
    setDialog("none");
    void logout();
  }, [logout]);

  useStatusPolling(
    dialog === "status" ? status : null,
    (answer) => {
      setStatus(answer);
      setMessage(null);
    },
    () => setMessage("Статус временно не обновился. Повторяем проверку."),
  );

  const closable = !busy && !undetermined && !locksWindow(status);
  return { status, dialog, setDialog, preflight, preflightState, loadPreflight, busy, undetermined, message, setMessage, open, start, resume, finish, closable };
}

function PreflightBody({ preflight }: { preflight: DeletionPreflight }) {
  const { t, locale } = useLocalization();
  return (
    <div className="space-y-2 text-sm" data-deletion-preflight>
      {preflight.products.length === 0 ? (
        <p>{t("Активных продуктов нет.")}</p>
      ) : (
        preflight.products.map((p) => {
          const date = formatDeletionDate(p.access_ends_at, locale);
          return (
            <div key={p.product}>
              <p className="font-medium">{t(productName(p.product))}</p>
              <p>
                {date
                  ? `${t("Оплаченный период рассчитан до")} ${date}, ${t("но после удаления войти и использовать его будет нельзя.")}`
                  : t("Активного оплаченного периода нет.")}
              </p>
              <p>{p.auto_renew ? t("Автопродление будет остановлено.") : t("Автопродление уже отключено.")}</p>
            </div>
          );
        })
      )}
      <p>{t("Встречи, профиль и файлы базы знаний будут удалены без возможности восстановления.")}</p>
      <p>
        {preflight.card_consequence === "retained_for_financial_records_not_chargeable"
          ? t("Платёжные реквизиты останутся только в обязательных финансовых записях и больше не будут использоваться для списаний.")
          : t("Сохранённых платёжных реквизитов для активных продуктов нет.")}
      </p>
      {preflight.in_flight_charge && <p>{t("Уже начатое списание может завершиться, но не включит новое продление.")}</p>}
      {!preflight.can_start && <p role="alert">{t("Сначала передайте роль владельца организации другому участнику.")}</p>}
    </div>
  );
}

export function DeletionSection() {
  const { t } = useLocalization();
  const { logout } = useAuth();
  const flow = useDeletionFlow(logout);
  const { status } = flow;

  let statusButton: ReactNode;
  if (status?.outcome === "completed") statusButton = <button type="button" onClick={flow.finish}>{t("Выйти")}</button>;
  else if (status?.outcome === "manual_review")
    statusButton = (
      <button type="button" onClick={() => void openSupportMail().then((m) => m && flow.setMessage(m))}>
        {t("Написать в поддержку")}
      </button>
    );
  else if (status?.retryable)
    statusButton = (
      <button type="button" onClick={flow.resume}>
        {status.state === "requested" ? t("Повторить запрос") : t("Продолжить удаление")}
      </button>
    );
  else if (flow.message && !status)
    statusButton = <button type="button" onClick={() => void flow.start()}>{t("Повторить подтверждение")}</button>;
  else if (locksWindow(status)) statusButton = <button type="button" disabled>{t("Выполняется")}</button>;
  else statusButton = <button type="button" onClick={() => flow.setDialog("none")}>{t("Закрыть")}</button>;

  return (
    <section data-deletion-section className="space-y-2">
      <button type="button" className="text-sm text-destructive underline" onClick={flow.open}>
        {status ? t("Продолжить удаление аккаунта") : t("Удалить аккаунт")}
      </button>
      <p className="text-xs text-muted-foreground">
        {t("Перед удалением проверим активные продукты, остановим будущие продления и покажем точную дату оплаченного периода.")}
      </p>
      {flow.dialog === "preflight" && (
        <Modal
          title={t("Что произойдёт с аккаунтом")}
          lead={t("Сначала проверим и остановим оплату. Данные удалятся только после подтверждения остановки продлений.")}
          closable
          onClose={() => flow.setDialog("none")}
        >
          {flow.preflightState === "loading" && <p className="text-sm">{t("Проверяем продукты и оплату...")}</p>}
          {flow.preflightState === "failed" && (
            <div role="alert" className="text-sm">
              <p className="font-medium">{t("Не удалось проверить оплату")}</p>
              <p>{t("Удаление не начнётся, пока не удастся проверить оплату.")}</p>
              <button type="button" onClick={flow.loadPreflight}>{t("Повторить")}</button>
            </div>
          )}
          {flow.preflightState === "idle" && flow.preflight && <PreflightBody preflight={flow.preflight} />}
          <div className="flex justify-end gap-2">
            <button type="button" onClick={() => flow.setDialog("none")}>{t("Отмена")}</button>
            <button
              type="button"
              data-deletion-to-confirm
              disabled={!(flow.preflightState === "idle" && flow.preflight?.can_start)}
              onClick={() => flow.setDialog("confirm")}
            >
              {t("К подтверждению")}
            </button>
          </div>
        </Modal>
      )}
      {flow.dialog === "confirm" && (
        <Modal
          title={t("Удалить аккаунт?")}
          lead={t("Это действие нельзя отменить. Откроется защищённое окно входа, чтобы ещё раз подтвердить личность. После этого сначала остановим будущие списания, затем удалим данные и учётную запись.")}
          closable
          onClose={() => flow.setDialog("none")}
        >
          {flow.message && <p role="alert" className="text-sm">{t(flow.message, { email: SUPPORT_EMAIL })}</p>}
          <div className="flex justify-end gap-2">
            <button type="button" onClick={() => flow.setDialog("none")}>{t("Отмена")}</button>
            <button type="button" data-deletion-start onClick={() => void flow.start()}>{t("Удалить аккаунт")}</button>
          </div>
        </Modal>
      )}
      {flow.dialog === "status" && (
        <Modal
          title={t("Статус удаления аккаунта")}
          lead={t("Операция сохранена и продолжится с последнего подтверждённого шага.")}
          closable={flow.closable}
          onClose={() => flow.setDialog("none")}
        >
          {status ? (
            <StatusCard status={status} />
          ) : flow.busy ? (
            <p className="flex items-center gap-2 text-sm">
              <LoaderCircle className="size-4 animate-spin" />
              {t("Подтвердите личность в браузере...")}
            </p>
          ) : (
            <p className="text-sm">{t("Удаление ещё не началось.")}</p>
          )}
          {flow.message && <p role="status" className="text-sm">{t(flow.message, { email: SUPPORT_EMAIL })}</p>}
          {statusButton}
        </Modal>
      )}
    </section>
  );
}
