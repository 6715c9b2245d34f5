// The home window's settings: the avatar menu in the header and the modal settings dialog it opens.
// Anything may ask for the dialog through `openSettingsModal`; the request is remembered, so a menu
// that mounts later still honours it.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { X, ChevronLeft } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";
import { profileStore, useAuth } from "../auth";
import { GeneralSection } from "./GeneralSection";
import { ShortcutsSection } from "./ShortcutsSection";
import { ProfileSection, SecuritySection, SupportSection } from "./AccountSections";
import { Avatar } from "./avatar";
import { ProfilesDialog } from "../profiles/ProfilesDialog";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { announceSettingsDialog } from "@/lib/native";

export const OPEN_SETTINGS_EVENT = "vir:open-settings";
export const OPEN_PROFILES_EVENT = "vir:open-profiles";

export type SettingsKey = "general" | "profile" | "security" | "billing" | "shortcuts" | "support";

const SECTIONS: readonly { key: SettingsKey; label: string }[] = [
  { key: "general", label: "Основные" },
  { key: "profile", label: "Профиль" },
  { key: "security", label: "Безопасность" },
  { key: "billing", label: "Подписка" },
  { key: "shortcuts", label: "Горячие клавиши" },
  { key: "support", label: "Поддержка" },
];

const isKey = (v: unknown): v is SettingsKey => SECTIONS.some((s) => s.key === v);

/** The last request: whether the dialog is wanted and on which section. */
export const settingsRequest = { wanted: false, section: "general" as SettingsKey };

export function openSettingsModal(section: string = "general"): void {
  settingsRequest.wanted = true;
  settingsRequest.section = isKey(section) ? section : "general";
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: settingsRequest.section }));
}

/** The last profiles-dialog request and the element that should get focus back. */
export const profilesRequest = { wanted: false, returnTo: null as HTMLElement | null };

export function openProfilesModal(returnTo: HTMLElement | null = null): void {
  profilesRequest.wanted = true;
  profilesRequest.returnTo = returnTo;
  window.dispatchEvent(new CustomEvent(OPEN_PROFILES_EVENT));
}

const COMPACT_QUERY = "(max-width: 640px)";

function useCompact(): boolean {
  const get = () => typeof window.matchMedia === "function" && window.matchMedia(COMPACT_QUERY).matches;
  const [compact, setCompact] = useState(get);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const mq = window.matchMedia(COMPACT_QUERY);
    const on = () => setCompact(mq.matches);
    mq.addEventListener?.("change", on);
    return () => mq.removeEventListener?.("change", on);
  }, []);
  return compact;
}

export function SectionHeading({ title, onClose, headingRef }: { title: string; onClose: () => void; headingRef?: React.Ref<HTMLHeadingElement> }) {
  const { t } = useLocalization();
  return (
    <div className="mb-4 flex items-center justify-between gap-2">
      <h2 ref={headingRef} tabIndex={-1} className="text-lg font-semibold outline-none" data-settings-heading>
        {title}
      </h2>
      <button type="button" aria-label={t("Закрыть")} data-settings-close onClick={onClose} className="rounded p-1 hover:bg-accent">
        <X className="size-4" aria-hidden="true" />
      </button>
    </div>
  );
}

export function SettingsDialog({ section, onClose }: { section: SettingsKey; onClose: () => void }) {
  const { t } = useLocalization();
  const compact = useCompact();
  const [current, setCurrent] = useState<SettingsKey>(section);
  const [view, setView] = useState<"index" | "content">(section === "general" ? "index" : "content");
  const [mountId, setMountId] = useState(0);
  const headingRef = useRef<HTMLHeadingElement>(null);
  const navRefs = useRef(new Map<SettingsKey, HTMLButtonElement>());
  const dialogRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setCurrent(section);
    setView(section === "general" ? "index" : "content");
    setMountId((n) => n + 1);
  }, [section]);

  // The overlay steps out of the always-on-top band while this dialog is open. The window's
  // activation repeats the news: showing the home window at the overlay's request puts the overlay
  // back on top before the window is activated, and the dialog may already be open by then.
  useEffect(() => {
    void announceSettingsDialog(true);
    const onFocus = () => void announceSettingsDialog(true);
    window.addEventListener("focus", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      void announceSettingsDialog(false);
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented && !document.querySelector("[data-shortcut-capture]")) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  useEffect(() => {
    if (compact && view === "content") headingRef.current?.focus();
  }, [compact, view, current, mountId]);

  const choose = (key: SettingsKey) => {
    setCurrent(key);
    setView("content");
    setMountId((n) => n + 1);
  };
  const back = () => {
    setView("index");
    requestAnimationFrame(() => navRefs.current.get(current)?.focus());
  };
  const label = SECTIONS.find((s) => s.key === current)?.label ?? "Настройки";
  const showNav = !compact || view === "index";
  const showContent = !compact || view === "content";

  let content: ReactNode;
  switch (current) {
    case "general":
      content = <GeneralSection />;
      break;
    case "shortcuts":
      content = <ShortcutsSection />;
      break;
    case "profile":
      content = <ProfileSection />;
      break;
    case "security":
      content = <SecuritySection />;
      break;
    case "support":
      content = <SupportSection />;
      break;
    default:
      content = <p className="text-sm text-muted-foreground">{t("Тариф и оплата")}</p>;
  }

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      data-settings-backdrop
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-label={t("Настройки")}
        data-settings-dialog
        data-compact={compact ? "true" : "false"}
        data-view={view}
        className="flex h-[90vh] w-[min(960px,95vw)] overflow-hidden rounded-lg border bg-background shadow-xl"
      >
        {showNav && (
          <nav className="flex w-56 shrink-0 flex-col gap-1 border-r p-3 max-[640px]:w-full" data-settings-nav>
            <div className="mb-2 flex items-center justify-between">
              <span className="font-semibold">{t("Настройки")}</span>
              <button type="button" aria-label={t("Закрыть")} onClick={onClose} className="rounded p-1 hover:bg-accent">
                <X className="size-4" aria-hidden="true" />
              </button>
            </div>
            {SECTIONS.filter((s) => s.key !== "support").map((s) => (
              <button
                key={s.key}
                type="button"
                ref={(el) => {
                  if (el) navRefs.current.set(s.key, el);
                }}
                data-settings-entry={s.key}
                aria-current={current === s.key && showContent ? "page" : undefined}
                onClick={() => choose(s.key)}
                className="rounded px-2 py-1.5 text-left text-sm hover:bg-accent aria-[current=page]:bg-accent"
              >
                {t(s.label)}
                {s.key === "billing" && <span className="block text-xs text-muted-foreground">{t("Тариф и оплата")}</span>}
              </button>
            ))}
            <div className="flex-1" />
            <button
              type="button"
              ref={(el) => {
                if (el) navRefs.current.set("support", el);
              }}
              data-settings-entry="support"
              aria-current={current === "support" && showContent ? "page" : undefined}
              onClick={() => choose("support")}
              className="rounded px-2 py-1.5 text-left text-sm hover:bg-accent aria-[current=page]:bg-accent"
            >
              {t("Поддержка")}
            </button>
          </nav>
        )}
        {showContent && (
          <section className="flex-1 overflow-y-auto p-5" data-settings-section={current}>
            {compact && (
              <button type="button" onClick={back} data-settings-back className="mb-2 inline-flex items-center gap-1 text-sm">
                <ChevronLeft className="size-4" aria-hidden="true" />
                {t("К разделам настроек")}
              </button>
            )}
            <SectionHeading title={t(label)} onClose={onClose} headingRef={headingRef} />
            <div key={`${current}-${mountId}`}>{content}</div>
          </section>
        )}
      </div>
    </div>
  );
}

export function SignOutConfirm({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  const { t } = useLocalization();
  return (
    <ConfirmDialog title={t("Выйти из аккаунта?")} confirmLabel={t("Выйти")} onCancel={onCancel} onConfirm={onConfirm}>
      {t("Текущая сессия завершится. Чтобы вернуться, нужно будет войти заново.")}
    </ConfirmDialog>
  );
}

/** The avatar menu of the home window's header; it also hosts the settings dialog. */
export function ProfileMenu() {
  const { t } = useLocalization();
  const auth = useAuth();
  const [menuOpen, setMenuOpen] = useState(false);
  const [dialog, setDialog] = useState<SettingsKey | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [profilesOpen, setProfilesOpen] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef<HTMLElement | null>(null);
  const profilesFocus = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const onOpen = () => {
      const remembered = profilesRequest.returnTo;
      const active = document.activeElement;
      profilesFocus.current =
        remembered && remembered.isConnected
          ? remembered
          : active instanceof HTMLElement && active !== document.body
            ? active
            : buttonRef.current;
      setMenuOpen(false);
      setProfilesOpen(true);
    };
    window.addEventListener(OPEN_PROFILES_EVENT, onOpen);
    if (profilesRequest.wanted) onOpen();
    return () => window.removeEventListener(OPEN_PROFILES_EVENT, onOpen);
  }, []);

  const closeProfiles = useCallback(() => {
    profilesRequest.wanted = false;
    profilesRequest.returnTo = null;
    setProfilesOpen(false);
    const target = profilesFocus.current;
    profilesFocus.current = null;
    if (target) requestAnimationFrame(() => target.focus());
  }, []);

  const open = useCallback((section: SettingsKey) => {
    const active = document.activeElement;
    returnFocus.current = active instanceof HTMLElement && active !== document.body ? active : buttonRef.current;
    setMenuOpen(false);
    setDialog(section);
  }, []);

  useEffect(() => {
    const onOpen = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      open(isKey(detail) ? detail : settingsRequest.section);
    };
    window.addEventListener(OPEN_SETTINGS_EVENT, onOpen);
    if (settingsRequest.wanted) open(settingsRequest.section);
    return () => window.removeEventListener(OPEN_SETTINGS_EVENT, onOpen);
  }, [open]);

  const close = useCallback(() => {
    settingsRequest.wanted = false;
    setDialog(null);
    const target = returnFocus.current;
    returnFocus.current = null;
    if (target && target.isConnected) requestAnimationFrame(() => target.focus());
  }, []);

  const profile = (profileStore.profile ?? {}) as Record<string, unknown>;
  const name = String(profile.name || auth.user?.name || "");
  const email = String(profile.email || auth.user?.email || "");
  const picture = (typeof profile.avatar_url === "string" && profile.avatar_url) || auth.user?.picture || null;
  const accessible = name ? `${t("Меню профиля")}, ${name}` : t("Меню профиля");

  return (
    <div className="relative" data-profile-menu>
      <button
        ref={buttonRef}
        type="button"
        aria-label={accessible}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        data-profile-button
        onClick={() => setMenuOpen((v) => !v)}
        className="rounded-full"
      >
        <Avatar src={picture} name={name} email={email} />
      </button>
      {menuOpen && (
        <div role="menu" className="absolute right-0 z-40 mt-2 w-64 rounded-lg border bg-background p-2 shadow-lg">
          <div className="flex items-center gap-2 p-2">
            <Avatar src={picture} name={name} email={email} size={10} />
            <div className="min-w-0">
              <div className="truncate font-medium">{name || t("Пользователь")}</div>
              {email && <div className="truncate text-xs text-muted-foreground">{email}</div>}
            </div>
          </div>
          <button type="button" role="menuitem" className="w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent" onClick={() => { setMenuOpen(false); openProfilesModal(buttonRef.current); }}>
            {t("Профили")}
          </button>
          <button type="button" role="menuitem" data-menu-settings className="w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent" onClick={() => open(settingsRequest.section)}>
            {t("Настройки")}
          </button>
          <button type="button" role="menuitem" className="w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent" onClick={() => { setMenuOpen(false); setConfirm(true); }}>
            {t("Выйти")}
          </button>
        </div>
      )}
      {dialog && <SettingsDialog section={dialog} onClose={close} />}
      {profilesOpen && <ProfilesDialog onClose={closeProfiles} />}
      {confirm && (
        <SignOutConfirm
          onCancel={() => setConfirm(false)}
          onConfirm={() => {
            setConfirm(false);
            auth.logout().catch((err) => console.warn("[home] sign-out failed:", err));
          }}
        />
      )}
    </div>
  );
}
