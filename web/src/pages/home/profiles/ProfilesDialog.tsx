// The assistant profiles dialog: the profile list, templates, editing with autosave, creation,
// activation and deletion with a short undo window. Every edit goes through `ProfileAutosave`, so
// closing, activating and retrying first send whatever is still pending.
import { useCallback, useEffect, useRef, useState } from "react";
import { Check, GripVertical, Loader2, MoreHorizontal, X } from "lucide-react";
import { useLocalization } from "@/lib/i18n/provider";
import { formatUserError } from "@/lib/errors";
import { reportError } from "@/lib/report";
import { emitProfilesActiveChanged, kbList } from "@/lib/native";
import {
  createProfile,
  deleteProfile,
  listProfiles,
  profileDisplayName,
  setActiveProfile,
  updateProfile,
  type AssistantProfile,
  type ProfilePatch,
} from "./client";
import { ProfileAutosave } from "./autosave";
import { KnowledgeBaseSection } from "./KnowledgeBaseSection";
import { UndoNotice, restoreAt } from "./undo";
import {
  DEFAULT_SECTIONS,
  MAX_PROMPT_CHARS,
  MAX_SECTIONS,
  PROFILE_TEMPLATES,
  addSection,
  editorSections,
  sectionsToSend,
  templateFields,
  type EditorSection,
  type ProfileTemplate,
} from "./templates";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";

export const LOAD_FAILED = "Не удалось загрузить профили. Повторите попытку.";
export const SAVE_FAILED = "Сохранение не завершено. Изменения остались в форме.";
export const CREATE_FAILED = "Не удалось создать профиль. Повторите попытку.";
export const DELETE_FAILED = "Не удалось удалить профиль. Повторите попытку.";
export const ACTIVATE_FAILED = "Не удалось сделать профиль активным. Повторите попытку.";
export const ACTION_FAILED = "Не удалось выполнить действие. Повторите попытку.";

type Stage = "load" | "save" | "create" | "create_template" | "delete" | "set_active" | "flush_on_unmount";

function report(stage: Stage, error: unknown): void {
  console.warn(`[profiles] ${stage}:`, error);
  reportError(error, { level: "warning", tags: { stage: `profiles_${stage}` } });
}

function announceActive(): void {
  void emitProfilesActiveChanged().catch((err) => console.warn("[profiles] active notification failed:", err));
}

interface PendingDelete {
  profile: AssistantProfile;
  seconds: number;
  notice: UndoNotice;
}

export function ProfilesDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocalization();
  const tRef = useRef(t);
  tRef.current = t;
  const [profiles, setProfilesState] = useState<AssistantProfile[]>([]);
  const profilesRef = useRef<AssistantProfile[]>([]);
  const setProfiles = useCallback((next: AssistantProfile[] | ((prev: AssistantProfile[]) => AssistantProfile[])) => {
    profilesRef.current = typeof next === "function" ? next(profilesRef.current) : next;
    setProfilesState(profilesRef.current);
  }, []);
  const [selected, setSelected] = useState<string | null>(null);
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const [preview, setPreview] = useState<ProfileTemplate | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const [creating, setCreating] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<PendingDelete | null>(null);
  const pendingDeleteRef = useRef<PendingDelete | null>(null);
  const closing = useRef(false);
  const alive = useRef(true);
  const autosaveRef = useRef<ProfileAutosave | null>(null);

  const fail = useCallback((stage: Stage, err: unknown, fallback: string) => {
    report(stage, err);
    if (alive.current) setError(formatUserError(err, tRef.current(fallback), tRef.current));
  }, []);

  useEffect(() => {
    alive.current = true;
    const autosave = new ProfileAutosave({
      save: (id, patch) => updateProfile(id, patch),
      // Edits typed while this save ran are still pending: they stay on top of the returned profile,
      // or the form would jump back to the older text and the next keystroke would build on it.
      onSaved: (saved) => {
        const newer = autosave.pendingPatch(saved.id);
        setProfiles((list) => list.map((p) => (p.id === saved.id ? { ...saved, ...newer } : p)));
      },
      onFailed: (_id, err) => {
        setSaveFailed(true);
        fail("save", err, SAVE_FAILED);
      },
      onAllSaved: () => {
        setError(null);
        setSaveFailed(false);
      },
    });
    autosaveRef.current = autosave;
    return () => {
      alive.current = false;
      autosave.dispose((err) => report("flush_on_unmount", err));
      // A deletion still waiting for its undo window goes ahead when the dialog goes away.
      pendingDeleteRef.current?.notice.dismiss();
    };
  }, [fail, setProfiles]);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await listProfiles();
      if (!alive.current) return;
      setProfiles(list);
      setSelected((list.find((p) => p.is_active) ?? list[0])?.id ?? null);
    } catch (err) {
      fail("load", err, LOAD_FAILED);
    } finally {
      if (alive.current) setLoading(false);
    }
  }, [fail, setProfiles]);

  useEffect(() => {
    void load();
  }, [load]);

  const requestClose = useCallback(async () => {
    if (closing.current) return;
    closing.current = true;
    const ok = (await autosaveRef.current?.flushAll()) ?? true;
    closing.current = false;
    if (ok) onClose();
  }, [onClose]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) void requestClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [requestClose]);

  const edit = useCallback(
    (id: string, patch: ProfilePatch, local: Partial<AssistantProfile> = patch) => {
      setProfiles((list) => list.map((p) => (p.id === id ? { ...p, ...local } : p)));
      autosaveRef.current?.change(id, patch);
    },
    [setProfiles],
  );

  const select = (id: string) => {
    setSelected(id);
    setTemplatesOpen(false);
    setPreview(null);
  };

  const create = async (fields: ProfilePatch, stage: Stage) => {
    setCreating(true);
    try {
      const made = await createProfile(fields);
      if (!alive.current) return;
      setProfiles((list) => [...list, made]);
      select(made.id);
    } catch (err) {
      fail(stage, err, CREATE_FAILED);
    } finally {
      if (alive.current) setCreating(false);
    }
  };
  const createOwn = () => void create({ name: t("Новый профиль") }, "create");

  const activate = async (id: string) => {
    const before = profilesRef.current;
    setProfiles(before.map((p) => ({ ...p, is_active: p.id === id })));
    try {
      const flushed = (await autosaveRef.current?.flushAll()) ?? true;
      if (!flushed) throw new Error("pending changes were not saved");
      await setActiveProfile(id);
    } catch (err) {
      if (!alive.current) return;
      // Only the active mark goes back: names and texts edited or saved meanwhile stay as they are.
      const wasActive = new Set(before.filter((p) => p.is_active).map((p) => p.id));
      setProfiles((list) => list.map((p) => ({ ...p, is_active: wasActive.has(p.id) })));
      fail("set_active", err, ACTIVATE_FAILED);
    }
  };

  const commitDelete = async (profile: AssistantProfile) => {
    try {
      await deleteProfile(profile.id);
    } catch (err) {
      if (!alive.current) {
        report("delete", err);
        return;
      }
      setProfiles((list) => (list.some((p) => p.id === profile.id) ? list : [...list, profile]));
      fail("delete", err, DELETE_FAILED);
      return;
    }
    // The profile is gone on the service from here on: a failed list read must not bring it back
    // nor keep the other windows on a deleted active profile.
    let list: AssistantProfile[];
    try {
      list = await listProfiles();
    } catch (err) {
      if (profile.is_active) announceActive();
      fail("load", err, LOAD_FAILED);
      return;
    }
    if (profile.is_active) announceActive();
    if (!alive.current) return;
    // A profile removed since, whose undo window still runs, stays out of the fresh list.
    const waiting = pendingDeleteRef.current?.profile.id;
    if (waiting !== undefined) list = list.filter((p) => p.id !== waiting);
    setProfiles(list);
    setSelected((current) => (current && list.some((p) => p.id === current) ? current : (list.find((p) => p.is_active) ?? list[0])?.id ?? null));
  };

  const remove = (profile: AssistantProfile) => {
    setError(null);
    const patch = autosaveRef.current?.take(profile.id);
    const current = { ...profile, ...(patch ?? {}) };
    if (patch) updateProfile(profile.id, patch).catch((err) => report("save", err));
    const index = profilesRef.current.findIndex((p) => p.id === profile.id);
    const rest = profilesRef.current.filter((p) => p.id !== profile.id);
    setProfiles(rest);
    if (selected === profile.id) setSelected((rest.find((p) => p.is_active) ?? rest[0])?.id ?? null);
    pendingDeleteRef.current?.notice.dismiss();
    const clear = () => {
      if (pendingDeleteRef.current === entry) {
        pendingDeleteRef.current = null;
        if (alive.current) setPendingDelete(null);
      }
    };
    const entry: PendingDelete = {
      profile: current,
      seconds: 6,
      notice: new UndoNotice({
        onTick: (seconds) => {
          if (pendingDeleteRef.current === entry && alive.current) setPendingDelete({ ...entry, seconds });
        },
        onUndo: () => {
          clear();
          setProfiles((list) => (list.some((p) => p.id === current.id) ? list : restoreAt(list, current, index)));
          setSelected(current.id);
        },
        onCommit: () => {
          clear();
          void commitDelete(current);
        },
      }),
    };
    pendingDeleteRef.current = entry;
    setPendingDelete(entry);
  };

  const retry = async () => {
    setRetrying(true);
    const ok = (await autosaveRef.current?.flushAll()) ?? true;
    if (!alive.current) return;
    setRetrying(false);
    if (ok) {
      setError(null);
      setSaveFailed(false);
    }
  };

  const current = profiles.find((p) => p.id === selected) ?? null;
  let main: React.ReactNode = null;
  if (loading) {
    main = (
      <div data-profiles-skeleton aria-busy="true" className="space-y-3">
        <span className="sr-only">{t("Загрузка профилей")}</span>
        <div className="h-6 w-1/3 animate-pulse rounded bg-muted" />
        <div className="h-32 animate-pulse rounded bg-muted" />
      </div>
    );
  } else if (preview) {
    main = <TemplatePreview template={preview} creating={creating} onBack={() => setPreview(null)} onCreate={() => void create(templateFields(preview, t), "create_template")} />;
  } else if (templatesOpen) {
    main = <TemplateList creating={creating} onOwn={createOwn} onPick={setPreview} />;
  } else if (current?.is_auto) {
    main = <BaseProfilePage profile={current} onActivate={() => void activate(current.id)} onCreate={createOwn} creating={creating} onClose={() => void requestClose()} onError={(err) => fail("load", err, ACTION_FAILED)} />;
  } else if (current) {
    main = <OwnProfilePage key={current.id} profile={current} onEdit={edit} onActivate={() => void activate(current.id)} onDelete={() => remove(current)} onClose={() => void requestClose()} />;
  }

  const centredError = !loading && profiles.length === 0 && error !== null;

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40"
      data-profiles-backdrop
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) void requestClose();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={t("Профили")} data-profiles-dialog className="flex h-[min(600px,90vh)] w-[min(940px,95vw)] flex-col overflow-hidden rounded-lg border bg-background shadow-xl">
        <div className="flex min-h-0 flex-1">
          <nav className="flex w-60 shrink-0 flex-col gap-1 border-r p-3" data-profiles-sidebar>
            <button type="button" data-profiles-create disabled={creating} onClick={createOwn} className="inline-flex items-center gap-1 rounded border px-2 py-1.5 text-left text-sm disabled:opacity-60">
              {creating && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
              {t("Создать профиль")}
            </button>
            <div className="flex-1 overflow-y-auto">
              {profiles.map((p) => (
                <button
                  key={p.id}
                  type="button"
                  data-profile-entry={p.id}
                  aria-current={p.id === selected && !templatesOpen && !preview ? "true" : undefined}
                  onClick={() => select(p.id)}
                  className="flex w-full items-center justify-between rounded px-2 py-1.5 text-left text-sm hover:bg-accent aria-[current=true]:bg-accent"
                >
                  <span className="truncate">{profileDisplayName(p, t)}</span>
                  {p.is_active && <Check className="size-4" aria-label={t("Активный")} data-profile-active-mark />}
                </button>
              ))}
            </div>
            <button type="button" data-profiles-templates onClick={() => { setTemplatesOpen(true); setPreview(null); }} className="rounded px-2 py-1.5 text-left text-sm hover:bg-accent">
              {t("Шаблоны профилей")}
            </button>
          </nav>
          <section className="min-w-0 flex-1 overflow-y-auto p-5" data-profiles-main>
            {centredError ? (
              <div className="flex h-full flex-col items-center justify-center gap-3" data-profiles-load-error>
                <p className="text-sm">{error}</p>
                <button type="button" onClick={() => void requestClose()} className="rounded border px-3 py-1 text-sm">
                  {t("Закрыть")}
                </button>
              </div>
            ) : (
              main
            )}
          </section>
        </div>
        {error !== null && !centredError && (
          <div role="alert" data-profiles-error className="flex items-center gap-2 border-t bg-destructive/10 px-4 py-2 text-sm">
            <span className="flex-1">{error}</span>
            {saveFailed && (
              <button type="button" data-profiles-retry disabled={retrying} onClick={() => void retry()} className="rounded border px-2 py-0.5">
                {retrying ? t("Сохраняю…") : t("Повторить")}
              </button>
            )}
            <button type="button" aria-label={t("Скрыть ошибку")} onClick={() => setError(null)} className="rounded p-1">
              <X className="size-4" aria-hidden="true" />
            </button>
          </div>
        )}
        {pendingDelete && (
          <div role="status" data-undo-notice={`profdel-${pendingDelete.profile.id}`} className="flex items-center gap-2 border-t px-4 py-2 text-sm">
            <span className="flex-1">
              {t("Профиль")}
              {" «"}
              {profileDisplayName(pendingDelete.profile, t)}
              {"» "}
              {t("удалён")}
            </span>
            <span data-undo-seconds>
              {pendingDelete.seconds} {t("с")}
            </span>
            <button type="button" data-undo-button onClick={() => pendingDelete.notice.undo()} className="rounded border px-2 py-0.5">
              {t("Вернуть")}
            </button>
            <button type="button" aria-label={t("Закрыть")} onClick={() => pendingDelete.notice.dismiss()} className="rounded p-1">
              <X className="size-4" aria-hidden="true" />
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function ActiveControl({ active, onActivate }: { active: boolean; onActivate: () => void }) {
  const { t } = useLocalization();
  return active ? (
    <span data-profile-is-active className="rounded bg-accent px-2 py-0.5 text-xs">
      {t("Активный")}
    </span>
  ) : (
    <button type="button" data-profile-activate onClick={onActivate} className="rounded border px-2 py-0.5 text-xs">
      {t("Сделать активным")}
    </button>
  );
}

function CloseButton({ onClose }: { onClose: () => void }) {
  const { t } = useLocalization();
  return (
    <button type="button" aria-label={t("Закрыть")} data-profiles-close onClick={onClose} className="rounded p-1 hover:bg-accent">
      <X className="size-4" aria-hidden="true" />
    </button>
  );
}

function SectionsList({ sections }: { sections: readonly { title: string; hint: string }[] }) {
  const { t } = useLocalization();
  return (
    <ul className="space-y-1 text-sm">
      {sections.map((sec, i) => (
        <li key={i}>
          <span className="font-medium">{t(sec.title)}</span> <span className="text-muted-foreground">{t(sec.hint)}</span>
        </li>
      ))}
    </ul>
  );
}

function BaseProfilePage(props: { profile: AssistantProfile; creating: boolean; onActivate: () => void; onCreate: () => void; onClose: () => void; onError: (err: unknown) => void }) {
  const { t } = useLocalization();
  const { profile } = props;
  const [docs, setDocs] = useState<string[] | null>(null);
  // Read once per profile: a new callback on every render of the dialog must not read again.
  const onError = useRef(props.onError);
  onError.current = props.onError;
  useEffect(() => {
    let live = true;
    kbList(profile.id)
      .then((list) => {
        if (live) setDocs(list.map((d) => (typeof d.doc_name === "string" ? d.doc_name : "")).filter((n) => n !== ""));
      })
      .catch((err) => {
        if (!live) return;
        setDocs([]);
        onError.current(err);
      });
    return () => {
      live = false;
    };
  }, [profile.id]);
  return (
    <div data-profile-page="base" className="space-y-4">
      <div className="flex items-center gap-2">
        <h2 className="flex-1 text-lg font-semibold">{profileDisplayName(profile, t)}</h2>
        <ActiveControl active={profile.is_active} onActivate={props.onActivate} />
        <CloseButton onClose={props.onClose} />
      </div>
      <div className="rounded border p-3">
        <h3 className="font-medium">{t("Инструкция ассистенту")}</h3>
        <p className="text-sm text-muted-foreground">{t("Универсальная инструкция по умолчанию. Базовый профиль сразу работает без настройки.")}</p>
        <p className="mt-2 text-sm">{t("Готовая инструкция уже встроена и работает сразу")}</p>
      </div>
      <div className="rounded border p-3">
        <h3 className="font-medium">{t("Шаблон итога встречи")}</h3>
        <p className="mb-2 text-sm text-muted-foreground">{t("Стандартные разделы итога. В базовом профиле фиксированы; в своём меняйте под себя.")}</p>
        <SectionsList sections={DEFAULT_SECTIONS} />
      </div>
      <div className="rounded border p-3" data-base-kb>
        <h3 className="font-medium">{t("База знаний")}</h3>
        <p className="mb-2 text-sm text-muted-foreground">{t("Материалы базового профиля заданы по умолчанию. В своём профиле добавляйте свои файлы.")}</p>
        {docs !== null && docs.length > 0 ? (
          <ul className="text-sm">
            {docs.map((name, i) => (
              <li key={i}>{name}</li>
            ))}
          </ul>
        ) : (
          docs !== null && <p className="text-sm">{t("Готовые материалы уже подключены")}</p>
        )}
      </div>
      <div className="rounded border p-3">
        <p className="text-sm">{t("Профиль подстраивает ассистента под задачу: своя инструкция, база знаний и шаблон итога. Создайте профиль под свою ситуацию.")}</p>
        <button type="button" disabled={props.creating} onClick={props.onCreate} className="mt-2 rounded border px-3 py-1 text-sm">
          {t("Создать профиль")}
        </button>
      </div>
    </div>
  );
}

function OwnProfilePage(props: {
  profile: AssistantProfile;
  onEdit: (id: string, patch: ProfilePatch, local?: Partial<AssistantProfile>) => void;
  onActivate: () => void;
  onDelete: () => void;
  onClose: () => void;
}) {
  const { t } = useLocalization();
  const { profile, onEdit } = props;
  const [menuOpen, setMenuOpen] = useState(false);
  return (
    <div data-profile-page="own" className="space-y-4">
      <div className="flex items-center gap-2">
        <input
          data-profile-name
          aria-label={t("Название профиля")}
          placeholder={t("Название профиля")}
          value={profile.name}
          onChange={(e) => onEdit(profile.id, { name: e.target.value })}
          className="flex-1 bg-transparent text-lg font-semibold outline-none"
        />
        <ActiveControl active={profile.is_active} onActivate={props.onActivate} />
        <div className="relative">
          <button type="button" aria-label={t("Действия с профилем")} aria-haspopup="menu" aria-expanded={menuOpen} data-profile-actions onClick={() => setMenuOpen((v) => !v)} className="rounded p-1 hover:bg-accent">
            <MoreHorizontal className="size-4" aria-hidden="true" />
          </button>
          {menuOpen && (
            <div role="menu" className="absolute right-0 z-10 mt-1 w-48 rounded border bg-background p-1 shadow">
              <button type="button" role="menuitem" data-profile-delete onClick={() => { setMenuOpen(false); props.onDelete(); }} className="w-full rounded px-2 py-1 text-left text-sm text-destructive hover:bg-accent">
                {t("Удалить профиль")}
              </button>
            </div>
          )}
        </div>
        <CloseButton onClose={props.onClose} />
      </div>
      <div className="rounded border p-3">
        <h3 className="font-medium">{t("Инструкция ассистенту")}</h3>
        <textarea
          data-profile-prompt
          aria-label={t("Инструкция ассистенту")}
          placeholder={t("Опишите роль ассистента, тон и что подсказывать…")}
          maxLength={MAX_PROMPT_CHARS}
          value={profile.prompt}
          onChange={(e) => onEdit(profile.id, { prompt: e.target.value.slice(0, MAX_PROMPT_CHARS) })}
          className="mt-2 h-32 w-full rounded border p-2 text-sm"
        />
      </div>
      <div data-profile-kb-slot>
        <KnowledgeBaseSection profileId={profile.id} />
      </div>
      <SectionsEditor profile={profile} onEdit={onEdit} />
    </div>
  );
}

function SectionsEditor({ profile, onEdit }: { profile: AssistantProfile; onEdit: (id: string, patch: ProfilePatch, local?: Partial<AssistantProfile>) => void }) {
  const { t } = useLocalization();
  const [sections, setSections] = useState<EditorSection[]>(() => editorSections(profile.notes_template));
  const [hadTemplate, setHadTemplate] = useState(profile.notes_template !== null);
  const [confirm, setConfirm] = useState<EditorSection | null>(null);
  const dragFrom = useRef<number | null>(null);

  const apply = (next: EditorSection[]) => {
    setSections(next);
    setHadTemplate(true);
    const sent = sectionsToSend(next);
    onEdit(profile.id, { notes_template: sent });
  };
  const update = (key: string, field: "title" | "hint", value: string) => apply(sections.map((s) => (s.key === key ? { ...s, [field]: value } : s)));
  const move = (from: number, to: number) => {
    if (from === to) return;
    const next = sections.slice();
    const [item] = next.splice(from, 1);
    next.splice(to, 0, item!);
    apply(next);
  };
  const full = sections.length >= MAX_SECTIONS;

  return (
    <div className="rounded border p-3" data-sections-editor>
      <h3 className="font-medium">{t("Шаблон итога встречи")}</h3>
      <ul className="mt-2 space-y-2">
        {sections.map((sec, i) => (
          <li
            key={sec.key}
            data-section-row
            className="flex items-start gap-2"
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              if (dragFrom.current !== null) move(dragFrom.current, i);
              dragFrom.current = null;
            }}
          >
            <span draggable aria-label={t("Перетащить раздел")} data-section-handle onDragStart={() => (dragFrom.current = i)} className="cursor-grab pt-1">
              <GripVertical className="size-4" aria-hidden="true" />
            </span>
            <div className="flex-1 space-y-1">
              <input data-section-title value={sec.title} placeholder={t("Название раздела")} aria-label={t("Название раздела")} onChange={(e) => update(sec.key, "title", e.target.value)} className="w-full rounded border px-2 py-1 text-sm" />
              <input data-section-hint value={sec.hint} placeholder={t("Что собирать в этот раздел")} aria-label={t("Что собирать в этот раздел")} onChange={(e) => update(sec.key, "hint", e.target.value)} className="w-full rounded border px-2 py-1 text-sm" />
            </div>
            <button type="button" aria-label={t("Удалить раздел?")} data-section-delete onClick={() => setConfirm(sec)} className="rounded p-1 hover:bg-accent">
              <X className="size-4" aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
      <button
        type="button"
        data-section-add
        disabled={full}
        onClick={() => apply(addSection(sections, hadTemplate, t))}
        className="mt-2 rounded border px-3 py-1 text-sm disabled:opacity-60"
      >
        {t("Добавить раздел")}
      </button>
      {full && <p className="mt-1 text-xs text-muted-foreground">{t("Максимум {count} разделов", { count: MAX_SECTIONS })}</p>}
      {confirm && (
        <ConfirmDialog
          title={t("Удалить раздел?")}
          confirmLabel={t("Удалить")}
          className="z-[60]"
          data-section-confirm
          confirmMarks={{ "data-section-confirm-delete": true }}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const key = confirm.key;
            setConfirm(null);
            apply(sections.filter((s) => s.key !== key));
          }}
        >
          {t("Раздел")}
          {" «"}
          {confirm.title.trim() || t("Без названия")}
          {"» "}
          {t("пропадёт из шаблона итога. Вернуть не получится.")}
        </ConfirmDialog>
      )}
    </div>
  );
}

function TemplateList({ creating, onOwn, onPick }: { creating: boolean; onOwn: () => void; onPick: (template: ProfileTemplate) => void }) {
  const { t } = useLocalization();
  return (
    <div data-template-list className="space-y-2">
      <h2 className="text-lg font-semibold">{t("Шаблоны профилей")}</h2>
      <button type="button" data-template-own disabled={creating} onClick={onOwn} className="w-full rounded border p-3 text-left text-sm">
        {t("Свой профиль")}
      </button>
      {PROFILE_TEMPLATES.map((tpl) => (
        <button key={tpl.name} type="button" data-template={tpl.name} onClick={() => onPick(tpl)} className="w-full rounded border p-3 text-left">
          <span className="block font-medium">{t(tpl.name)}</span>
          <span className="block text-sm text-muted-foreground">{t(tpl.description)}</span>
        </button>
      ))}
    </div>
  );
}

function TemplatePreview({ template, creating, onBack, onCreate }: { template: ProfileTemplate; creating: boolean; onBack: () => void; onCreate: () => void }) {
  const { t } = useLocalization();
  return (
    <div data-template-preview className="space-y-4">
      <div className="flex items-center gap-2">
        <button type="button" onClick={onBack} className="text-sm underline">
          {t("Все шаблоны")}
        </button>
        <h2 className="flex-1 text-lg font-semibold">{t(template.name)}</h2>
        <button type="button" data-template-create disabled={creating} onClick={onCreate} className="inline-flex items-center gap-1 rounded bg-primary px-3 py-1 text-sm text-primary-foreground disabled:opacity-60">
          {creating && <Loader2 className="size-4 animate-spin" aria-hidden="true" />}
          {t("Добавить профиль")}
        </button>
      </div>
      <div className="rounded border p-3">
        <h3 className="font-medium">{t("Инструкция ассистенту")}</h3>
        <p className="mt-1 whitespace-pre-wrap text-sm">{t(template.prompt)}</p>
      </div>
      <div className="rounded border p-3">
        <h3 className="font-medium">{t("База знаний")}</h3>
        <p className="text-sm text-muted-foreground">{t("Файлы добавите после создания профиля.")}</p>
      </div>
      <div className="rounded border p-3">
        <h3 className="font-medium">{t("Шаблон итога встречи")}</h3>
        <SectionsList sections={template.sections} />
      </div>
    </div>
  );
}
