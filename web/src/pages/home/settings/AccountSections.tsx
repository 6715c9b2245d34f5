// The profile, security and support sections: the account at the service (through the account
// proxies) and the help links (build settings, opened by the system's handler).
import { useEffect, useRef, useState } from "react";
import { LoaderCircle, Globe, Monitor } from "lucide-react";
import { toast } from "sonner";
import { useLocalization } from "@/lib/i18n/provider";
import { getAppVersion } from "@/lib/native";
import {
  avatarUrl,
  deleteAvatar,
  listSessions,
  openOutsideLink,
  readProfile,
  revokeOtherSessions,
  revokeSession,
  sendVerification,
  machineTimeZone,
  setTimeZone,
  timeZoneLabel,
  TIME_ZONES,
  updateProfile,
  uploadAvatar,
  type Profile,
} from "../account";
import { useSignedInUser, type AuthUser } from "../auth";
import { DeletionSection, SUPPORT_EMAIL } from "../deletion";
import { ACTION_FAILED, devicesLoadError, emailProblem, formatPhone, phoneCaret } from "./logic";
import { Avatar } from "./avatar";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { isPlainObject } from "@/lib/records";

const env = import.meta.env as Record<string, string | undefined>;
/** The web pages the help links open (build settings; the defaults are on the opener's allow-list). */
export const HELP_ORIGIN: string = (env.VITE_VIREL_HELP_ORIGIN || "https://app.lumavexion.com").replace(/\/+$/, "");
export const RELEASE_NOTES_URL: string = env.VITE_VIREL_RELEASE_NOTES_URL || `${HELP_ORIGIN}/changelog`;
export const LINK_FAILED = "Не удалось открыть ссылку.";

export function useOpenLink(): (url: string) => void {
  const { t } = useLocalization();
  return (url: string) => {
    openOutsideLink(url).catch((err) => {
      console.error("openExternal:", err);
      toast.error(t(LINK_FAILED));
    });
  };
}

const text = (v: unknown) => (typeof v === "string" ? v : "");
const PROFILE_TOAST = "settings-profile-save";

/** The zone an account without a choice of its own is shown in: the machine's. */
const storedZone = (p: Profile) => text(p.timezone) || machineTimeZone();

/**
 * The profile as the page shows and compares it. A name or e-mail the answer lacks is the signed-in
 * account's, as the account menu shows it, so the two never disagree and an untouched field is not
 * sent back as a change.
 */
export function withAccountClaims(p: Profile, user: AuthUser | null): Profile {
  if (!user) return p;
  const out: Profile = { ...p };
  if (text(p.name) === "" && user.name) out.name = user.name;
  if (text(p.email) === "" && user.email) {
    out.email = user.email;
    out.email_verified = user.email_verified === true;
  }
  return out;
}

export function ProfileSection() {
  const { t, locale } = useLocalization();
  const account = useSignedInUser();
  const accountRef = useRef(account);
  accountRef.current = account;
  const [profile, setProfile] = useState<Profile | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [phone, setPhone] = useState("");
  const [zone, setZone] = useState(machineTimeZone);
  const [password, setPassword] = useState("");
  const [saving, setSaving] = useState(false);
  const [avatarBusy, setAvatarBusy] = useState<"upload" | "delete" | null>(null);
  const [sending, setSending] = useState(false);
  const [cooldown, setCooldown] = useState(0);
  const [emailInvalid, setEmailInvalid] = useState(false);
  const alive = useRef(true);
  const emailRef = useRef<HTMLInputElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const uploadRef = useRef<HTMLButtonElement>(null);
  const focusUpload = useRef(false);

  const fill = (answer: Profile) => {
    const p = withAccountClaims(answer, accountRef.current);
    setProfile(p);
    setName(text(p.name));
    setEmail(text(p.email));
    setPhone(formatPhone(text(p.phone)));
    setZone(storedZone(p));
  };

  const load = () => {
    setLoadError(false);
    readProfile().then(
      (p) => alive.current && fill(isPlainObject(p) ? p : {}),
      (err) => {
        console.error("loadProfile:", err);
        if (alive.current) setLoadError(true);
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (avatarBusy !== null || !focusUpload.current) return;
    focusUpload.current = false;
    uploadRef.current?.focus();
  }, [avatarBusy]);

  useEffect(() => {
    if (cooldown <= 0) return;
    const timer = setTimeout(() => setCooldown((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [cooldown]);

  if (loadError)
    return (
      <div role="alert" className="flex items-center gap-2 text-sm text-destructive" data-profile-error>
        {t("errors.profile_load")}
        <button type="button" onClick={load} className="rounded border px-2 py-0.5">
          {t("Повторить")}
        </button>
      </div>
    );
  if (!profile)
    return (
      <div className="flex flex-col gap-2" aria-busy="true" data-profile-loading>
        <div className="h-9 animate-pulse rounded bg-muted" />
        <div className="h-9 animate-pulse rounded bg-muted" />
      </div>
    );

  const storedEmail = text(profile.email);
  const verified = profile.email_verified === true;
  const hasPassword = profile.has_password === true;
  const emailChanged = email.trim() !== storedEmail;
  const needsPassword = emailChanged && hasPassword;
  const picture = avatarUrl(profile);

  const emailHelp = !emailChanged
    ? verified
      ? t("Чтобы сменить адрес, впишите новый и сохраните профиль.")
      : t("Нажмите «Подтвердить», и на почту придёт письмо со ссылкой.")
    : hasPassword
      ? t("Для смены адреса подтвердите текущий пароль.")
      : t("После сохранения пришлём письмо со ссылкой на новый адрес.");

  const onPhone = (e: React.ChangeEvent<HTMLInputElement>) => {
    const input = e.target;
    const caret = input.selectionStart ?? input.value.length;
    const formatted = formatPhone(input.value);
    setPhone(formatted);
    const at = phoneCaret(input.value, caret);
    requestAnimationFrame(() => input.setSelectionRange?.(at, at));
  };

  const upload = async (file: File | undefined) => {
    if (!file) return;
    setAvatarBusy("upload");
    try {
      const p = await uploadAvatar(file);
      if (alive.current) {
        setProfile(p);
        toast.success(t("Фото обновлено."));
      }
    } catch {
      if (alive.current) toast.error(t(ACTION_FAILED));
    } finally {
      if (fileRef.current) fileRef.current.value = "";
      if (alive.current) setAvatarBusy(null);
    }
  };

  const removeAvatar = async () => {
    setAvatarBusy("delete");
    try {
      const p = await deleteAvatar();
      if (alive.current) {
        setProfile(p);
        toast.success(t("Фото удалено."));
        // The upload button is disabled until the delete has ended; it takes the focus after that.
        focusUpload.current = true;
      }
    } catch {
      if (alive.current) toast.error(t(ACTION_FAILED));
    } finally {
      if (alive.current) setAvatarBusy(null);
    }
  };

  const verify = async () => {
    if (sending || cooldown > 0) return;
    setSending(true);
    try {
      await sendVerification(storedEmail);
      if (alive.current) {
        toast.success(t("Письмо отправлено. Проверьте почту."));
        setCooldown(60);
      }
    } catch {
      if (alive.current) toast.error(t(ACTION_FAILED));
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const save = async () => {
    if (emailChanged) {
      const problem = emailProblem(email);
      if (problem) {
        toast.error(t(problem), { id: PROFILE_TOAST });
        setEmailInvalid(true);
        emailRef.current?.focus();
        return;
      }
    }
    const changes: Record<string, unknown> = {};
    if (name.trim() !== text(profile.name)) changes.name = name.trim();
    if (phone.trim() !== formatPhone(text(profile.phone)) && phone.trim() !== text(profile.phone)) changes.phone = phone.trim();
    if (zone !== storedZone(profile)) changes.timezone = zone;
    if (emailChanged) {
      changes.email = email.trim();
      if (hasPassword) changes.current_password = password;
    }
    if (Object.keys(changes).length === 0) {
      toast(t("Изменений нет."), { id: PROFILE_TOAST });
      return;
    }
    setSaving(true);
    try {
      const p = await updateProfile(changes);
      if (!alive.current) return;
      fill(isPlainObject(p) ? p : {});
      if ("timezone" in changes) setTimeZone(text(p.timezone) || zone);
      setPassword("");
      toast.success(
        "email" in changes && p.email_verified !== true ? t("Профиль сохранён. Подтвердите новую почту по письму.") : t("Профиль сохранён."),
        { id: PROFILE_TOAST },
      );
    } catch {
      if (alive.current) toast.error(t("errors.profile_save"), { id: PROFILE_TOAST });
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const field = "w-full rounded border bg-background px-2 py-1 text-sm";
  return (
    <div className="flex flex-col gap-4" data-profile-section>
      <div className="flex items-center gap-3">
        <Avatar src={picture} name={name} email={storedEmail} size={12} />
        <input ref={fileRef} type="file" accept="image/png,image/jpeg,image/webp" className="hidden" data-avatar-file onChange={(e) => void upload(e.target.files?.[0])} />
        <button ref={uploadRef} type="button" disabled={avatarBusy !== null} onClick={() => fileRef.current?.click()} className="inline-flex items-center gap-1 rounded border px-3 py-1 text-sm">
          {avatarBusy === "upload" && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
          {avatarBusy === "upload" ? t("Загружаем…") : t("Загрузить фото")}
        </button>
        {picture && (
          <button type="button" disabled={avatarBusy !== null} onClick={() => void removeAvatar()} className="inline-flex items-center gap-1 rounded border px-3 py-1 text-sm">
            {avatarBusy === "delete" && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
            {avatarBusy === "delete" ? t("Удаляем…") : t("Удалить")}
          </button>
        )}
      </div>
      <label className="flex flex-col gap-1 text-sm">
        {t("Имя")}
        <input className={field} value={name} data-profile-name onChange={(e) => setName(e.target.value)} />
        <span className="text-xs text-muted-foreground">{t("Ваше имя.")}</span>
      </label>
      <div className="flex flex-col gap-1 text-sm">
        <label htmlFor="settings-email">Email</label>
        <div className="flex items-center gap-2">
          <input
            id="settings-email"
            ref={emailRef}
            className={field}
            value={email}
            aria-invalid={emailInvalid || undefined}
            data-profile-email
            onChange={(e) => {
              setEmail(e.target.value);
              setEmailInvalid(false);
            }}
          />
          {!emailChanged && verified && <span className="rounded bg-muted px-2 text-xs">{t("Подтверждён")}</span>}
          {!emailChanged && !verified && (
            <>
              <span className="rounded bg-muted px-2 text-xs">{t("Не подтверждён")}</span>
              <button type="button" disabled={sending || cooldown > 0} onClick={() => void verify()} className="rounded border px-2 py-0.5 text-xs" data-verify-email>
                {sending
                  ? t("Отправляем…")
                  : cooldown > 0
                    ? new Intl.NumberFormat(locale, { style: "unit", unit: "second", unitDisplay: "short" }).format(cooldown)
                    : t("Подтвердить")}
              </button>
            </>
          )}
        </div>
        <span className="text-xs text-muted-foreground">{emailHelp}</span>
      </div>
      {needsPassword && (
        <label className="flex flex-col gap-1 text-sm">
          {t("Текущий пароль")}
          <input type="password" className={field} value={password} data-profile-password onChange={(e) => setPassword(e.target.value)} />
          <span className="text-xs text-muted-foreground">{t("Пароль нужен только для смены почты.")}</span>
        </label>
      )}
      <label className="flex flex-col gap-1 text-sm">
        {t("Телефон")}
        <input className={field} value={phone} inputMode="tel" placeholder="+7 (___) ___-__-__" data-profile-phone onChange={onPhone} />
        <span className="text-xs text-muted-foreground">{t("Контактный телефон.")}</span>
      </label>
      <label className="flex flex-col gap-1 text-sm">
        {t("Часовой пояс")}
        <select className={field} value={zone} onChange={(e) => setZone(e.target.value)}>
          {!TIME_ZONES.some((z) => z.value === zone) && <option value={zone}>{timeZoneLabel(zone)}</option>}
          {TIME_ZONES.map((z) => (
            <option key={z.value} value={z.value}>
              {t(z.label)}
            </option>
          ))}
        </select>
        <span className="text-xs text-muted-foreground">{t("По нему показываем время встреч.")}</span>
      </label>
      <div>
        <button
          type="button"
          data-profile-save
          disabled={saving || (needsPassword && !password)}
          onClick={() => void save()}
          className="inline-flex items-center gap-1 rounded bg-primary px-3 py-1 text-sm text-primary-foreground disabled:opacity-50"
        >
          {saving && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
          {saving ? t("Сохраняем…") : t("Сохранить профиль")}
        </button>
      </div>
      <DeletionSection />
    </div>
  );
}

interface DeviceEntry {
  id: string;
  current: boolean;
  clients: string[];
  ip: string;
  last_access_ms: number | null;
}

function deviceEntries(raw: unknown): DeviceEntry[] {
  const list = Array.isArray(raw) ? raw : raw && typeof raw === "object" && Array.isArray((raw as { sessions?: unknown }).sessions) ? (raw as { sessions: unknown[] }).sessions : [];
  return list
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .map((e) => ({
      id: String(e.id ?? ""),
      current: e.current === true,
      clients: Array.isArray(e.clients) ? e.clients.map(String) : [],
      ip: text(e.ip),
      last_access_ms: typeof e.last_access_ms === "number" ? e.last_access_ms : null,
    }));
}

function osName(): string | null {
  const nav = window.navigator as Navigator & { userAgentData?: { platform?: string } };
  const p = nav.userAgentData?.platform || nav.platform || nav.userAgent || "";
  if (/win/i.test(p)) return "Windows";
  if (/mac/i.test(p)) return "macOS";
  if (/linux/i.test(p)) return "Linux";
  return null;
}

type Confirm = { kind: "one"; entry: DeviceEntry; name: string } | { kind: "others" } | null;

export function SecuritySection() {
  const { t, locale } = useLocalization();
  const openLink = useOpenLink();
  const [entries, setEntries] = useState<DeviceEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState("");
  const [ending, setEnding] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const alive = useRef(true);

  const load = () => {
    listSessions().then(
      (raw) => {
        if (!alive.current) return;
        setError(null);
        setEntries(deviceEntries(raw));
      },
      (err) => {
        if (!alive.current) return;
        setEntries([]);
        setError(devicesLoadError(err));
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    load();
    getAppVersion().then((v) => alive.current && setVersion(v), () => {});
    return () => {
      alive.current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const entryName = (e: DeviceEntry) => {
    if (e.current) return osName() ?? t("Этот компьютер");
    if (e.clients.some((c) => c.includes("virel-assistant"))) return t("Вирел Ассистент");
    if (e.clients.some((c) => c.includes("halvorne"))) return `${t("Сайт")} ${HELP_ORIGIN.replace(/^https?:\/\//, "")}`;
    return t("Устройство");
  };
  const details = (e: DeviceEntry) => {
    const parts: string[] = [];
    if (e.current && version) parts.push(`${t("Вирел Ассистент")} ${version}`);
    if (e.ip) parts.push(e.ip);
    if (e.last_access_ms !== null)
      parts.push(new Intl.DateTimeFormat(locale, { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" }).format(new Date(e.last_access_ms)));
    return parts.join(" · ");
  };

  const endOne = async (entry: DeviceEntry) => {
    setEnding(entry.id);
    try {
      await revokeSession(entry.id);
      if (!alive.current) return;
      setEntries((list) => (list ?? []).filter((e) => e.id !== entry.id));
      toast.success(t("Сеанс завершён."));
    } catch {
      if (alive.current) toast.error(t(ACTION_FAILED));
    } finally {
      if (alive.current) setEnding(null);
    }
  };
  const endOthers = async () => {
    setEnding("*");
    try {
      await revokeOtherSessions();
      if (alive.current) toast.success(t("Остальные сеансы завершены."));
    } catch {
      if (alive.current) toast.error(t(ACTION_FAILED));
    } finally {
      if (alive.current) {
        setEnding(null);
        load();
      }
    }
  };

  const others = (entries ?? []).filter((e) => !e.current);
  return (
    <div className="flex flex-col gap-5" data-security-section>
      <section className="rounded-lg border p-4">
        <h3 className="font-medium">{t("Пароль")}</h3>
        <p className="mb-2 text-sm text-muted-foreground">{t("Смена пароля откроется в браузере.")}</p>
        <button type="button" data-help-link="password" onClick={() => openLink(`${HELP_ORIGIN}/forgot-password`)} className="rounded border px-3 py-1 text-sm">
          {t("Изменить пароль")}
        </button>
      </section>
      <section className="rounded-lg border p-4">
        <h3 className="font-medium">{t("Активные устройства")}</h3>
        <p className="mb-2 text-sm text-muted-foreground">{t("Устройства, на которых вы вошли в аккаунт.")}</p>
        {entries === null ? (
          <div className="flex flex-col gap-2" aria-busy="true">
            <div className="h-10 animate-pulse rounded bg-muted" />
            <div className="h-10 animate-pulse rounded bg-muted" />
          </div>
        ) : error ? (
          <p role="alert" className="text-sm text-destructive" data-devices-error>
            {t(error)}
          </p>
        ) : entries.length === 0 ? (
          <p className="text-sm text-muted-foreground">{t("Активных сеансов нет.")}</p>
        ) : (
          <ul className="flex flex-col divide-y">
            {entries.map((e) => {
              const name = entryName(e);
              const web = !e.current && e.clients.some((c) => c.includes("halvorne"));
              return (
                <li key={e.id} className="flex items-center gap-3 py-2" data-device-entry={e.id}>
                  {web ? <Globe className="size-5" aria-hidden="true" /> : <Monitor className="size-5" aria-hidden="true" />}
                  <div className="min-w-0 flex-1">
                    <div className="text-sm">
                      {name} {e.current && <span className="rounded bg-muted px-2 text-xs">{t("Это устройство")}</span>}
                    </div>
                    <div className="text-xs text-muted-foreground">{details(e)}</div>
                  </div>
                  {!e.current && (
                    <button
                      type="button"
                      aria-label={`${t("Завершить сеанс")}: ${name}`}
                      disabled={ending !== null}
                      onClick={() => setConfirm({ kind: "one", entry: e, name })}
                      className="rounded border px-2 py-0.5 text-xs"
                    >
                      {ending === e.id ? t("Завершаем…") : t("Завершить сеанс")}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        )}
        {others.length > 0 && !error && (
          <button type="button" disabled={ending !== null} onClick={() => setConfirm({ kind: "others" })} className="mt-2 rounded border px-3 py-1 text-sm" data-end-others>
            {ending === "*" ? t("Завершаем…") : t("Завершить остальные сеансы")}
          </button>
        )}
      </section>
      {confirm && (
        <ConfirmDialog
          title={confirm.kind === "one" ? t("Завершить сеанс на устройстве «{name}»?", { name: confirm.name }) : t("Завершить остальные сеансы?")}
          confirmLabel={t("Завершить")}
          className="z-[60]"
          cardClassName="w-96"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const c = confirm;
            setConfirm(null);
            if (c.kind === "one") void endOne(c.entry);
            else void endOthers();
          }}
        >
          {confirm.kind === "one"
            ? t("На этом устройстве придётся войти в аккаунт заново.")
            : t("На других устройствах придётся войти в аккаунт заново. Текущее устройство останется в системе.")}
        </ConfirmDialog>
      )}
    </div>
  );
}

export function SupportSection() {
  const { t } = useLocalization();
  const openLink = useOpenLink();
  const row = (key: string, title: string, description: string, url: string) => (
    <button type="button" data-help-link={key} onClick={() => openLink(url)} className="flex w-full flex-col items-start rounded border p-3 text-left hover:bg-accent">
      <span className="text-sm font-medium">{t(title)}</span>
      <span className="text-xs text-muted-foreground">{t(description)}</span>
    </button>
  );
  return (
    <div className="flex flex-col gap-3" data-support-section>
      {row("release-notes", "Что нового", "Что изменилось в последних версиях приложения.", RELEASE_NOTES_URL)}
      {row("support-mail", "Написать в поддержку", "Ответим на почту в рабочие часы.", `mailto:${SUPPORT_EMAIL}`)}
      <div className="flex gap-4 text-xs">
        <button type="button" data-help-link="terms" className="underline" onClick={() => openLink(`${HELP_ORIGIN}/terms`)}>
          {t("Оферта")}
        </button>
        <button type="button" data-help-link="privacy" className="underline" onClick={() => openLink(`${HELP_ORIGIN}/privacy`)}>
          {t("Обработка персональных данных")}
        </button>
      </div>
    </div>
  );
}
