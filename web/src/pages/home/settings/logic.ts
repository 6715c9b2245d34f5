// The settings dialog's rules, kept apart from the views so they can be tested without a page:
// optimistic quick-setting changes, the transcript-language list, the level meter, update toasts,
// the shortcut page's snapshot handling and saving, the recorder's key table, and the account
// forms (phone mask, e-mail check, device-list failure text).
import type { QuickSettings, QuickSettingsPatch } from "@/lib/quick-settings";
import {
  defaultGlobalShortcuts,
  formatAccelerator,
  SHORTCUT_ACTIONS,
  withDefaultShortcuts,
  type GlobalShortcutSettings,
  type ShortcutAction,
} from "@/lib/shortcuts";

export const ACTION_FAILED = "Не удалось выполнить действие. Повторите попытку.";
export const SETTING_NOT_SAVED = "Настройка не сохранилась";

// ---- Optimistic quick-setting changes ----

export interface PatchHooks {
  getView: () => QuickSettings;
  setView: (view: QuickSettings) => void;
  patch: (patch: QuickSettingsPatch) => Promise<QuickSettings>;
  failed: (err: unknown) => void;
  alive?: () => boolean;
}

/** Moves the view at once, then takes the stored record, or puts back the view it replaced. */
export async function applyQuickPatch(patch: QuickSettingsPatch, hooks: PatchHooks): Promise<boolean> {
  const before = hooks.getView();
  hooks.setView({ ...before, ...patch } as QuickSettings);
  try {
    const record = await hooks.patch(patch);
    if (hooks.alive?.() !== false) hooks.setView(record);
    return true;
  } catch (err) {
    if (hooks.alive?.() !== false) {
      hooks.setView(before);
      hooks.failed(err);
    }
    return false;
  }
}

// ---- Transcript languages ----

export const TRANSCRIPT_LANGUAGES: readonly (readonly [string, string])[] = [
  ["ru", "Русский"], ["en", "English"], ["af", "Afrikaans"], ["sq", "Shqip"], ["ar", "العربية"],
  ["az", "Azərbaycan dili"], ["eu", "Euskara"], ["be", "Беларуская"], ["bn", "বাংলা"], ["bs", "Bosanski"],
  ["bg", "Български"], ["ca", "Català"], ["zh", "中文"], ["hr", "Hrvatski"], ["cs", "Čeština"],
  ["da", "Dansk"], ["nl", "Nederlands"], ["et", "Eesti"], ["fi", "Suomi"], ["fr", "Français"],
  ["gl", "Galego"], ["de", "Deutsch"], ["el", "Ελληνικά"], ["gu", "ગુજરાતી"], ["he", "עברית"],
  ["hi", "हिन्दी"], ["hu", "Magyar"], ["id", "Bahasa Indonesia"], ["it", "Italiano"], ["ja", "日本語"],
  ["kn", "ಕನ್ನಡ"], ["kk", "Қазақша"], ["ko", "한국어"], ["lv", "Latviešu"], ["lt", "Lietuvių"],
  ["mk", "Македонски"], ["ms", "Bahasa Melayu"], ["ml", "മലയാളം"], ["mr", "मराठी"], ["no", "Norsk"],
  ["fa", "فارسی"], ["pl", "Polski"], ["pt", "Português"], ["pa", "ਪੰਜਾਬੀ"], ["ro", "Română"],
  ["sr", "Српски"], ["sk", "Slovenčina"], ["sl", "Slovenščina"], ["es", "Español"], ["sw", "Kiswahili"],
  ["sv", "Svenska"], ["tl", "Filipino"], ["ta", "தமிழ்"], ["te", "తెలుగు"], ["th", "ไทย"],
  ["tr", "Türkçe"], ["uk", "Українська"], ["ur", "اردو"], ["vi", "Tiếng Việt"], ["cy", "Cymraeg"],
];

/** The new hint list after a tick, or null when the change is not allowed (the last one stays). */
export function toggleTranscriptLanguage(hints: readonly string[], code: string): string[] | null {
  if (hints.includes(code)) {
    if (hints.length <= 1) return null;
    return hints.filter((c) => c !== code);
  }
  return [...hints, code];
}

/** The button text: the single language's label (or code), else "Выбрано: N" in the locale. */
export function transcriptButtonText(hints: readonly string[], locale: string, t: (s: string) => string): string {
  if (hints.length === 1) {
    const code = hints[0]!;
    return TRANSCRIPT_LANGUAGES.find(([c]) => c === code)?.[1] ?? code;
  }
  return `${t("Выбрано")}: ${new Intl.NumberFormat(locale).format(hints.length)}`;
}

// ---- Level meter ----

export interface MeterBar {
  height: number;
  lit: boolean;
}

export function meterBars(level: number): MeterBar[] {
  const bars: MeterBar[] = [];
  for (let i = 0; i < 14; i++) {
    const c = 0.55 + 0.45 * Math.abs(Math.sin((i + 1) * 2.7 + 17 * level));
    bars.push({ height: 6 + Math.round(20 * level * c), lit: level > 0.03 && c * level > 0.06 });
  }
  return bars;
}

// ---- Updates ----

export const UPDATE_TOAST_ID = "settings-update-status";
export const UPDATE_CHECK_TIMEOUT_MS = 65_000;
export const UPDATE_FAILED = "Не удалось проверить обновления.";

export type UpdateToast = { kind: "success" | "progress" | "error"; text: string } | null;

export function updateToast(stage: unknown): UpdateToast {
  switch (stage) {
    case "up_to_date":
      return { kind: "success", text: "У вас последняя версия." };
    case "available":
    case "downloading":
      return { kind: "progress", text: "Скачиваем обновление…" };
    case "installing":
      return { kind: "progress", text: "Устанавливаем обновление…" };
    case "installed":
      return { kind: "success", text: "Обновление установлено. Перезапустите приложение." };
    case "error":
      return { kind: "error", text: UPDATE_FAILED };
    default:
      return null;
  }
}

// ---- Shortcut page ----

export interface RegistrationStatus {
  error: string | null;
  failed_accelerators: string[];
  [field: string]: unknown;
}

export interface PageSnapshot {
  settings: GlobalShortcutSettings;
  toggle_overlay: RegistrationStatus | null;
  registrations: Partial<Record<ShortcutAction, RegistrationStatus>>;
  revision: number;
  migration_warning: string | null;
}

export function pageSnapshot(raw: unknown): PageSnapshot {
  const s = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const regs = s.registrations && typeof s.registrations === "object" ? s.registrations : {};
  return {
    settings: withDefaultShortcuts(s.settings),
    toggle_overlay: (s.toggle_overlay as RegistrationStatus | null) ?? null,
    registrations: regs as PageSnapshot["registrations"],
    revision: typeof s.revision === "number" ? s.revision : -1,
    migration_warning: typeof s.migration_warning === "string" ? s.migration_warning : null,
  };
}

export const sameBindings = (a: GlobalShortcutSettings, b: GlobalShortcutSettings) =>
  JSON.stringify(a) === JSON.stringify(b);

export interface ShortcutPageState {
  latest: PageSnapshot | null;
  working: GlobalShortcutSettings;
  expectedRevision: number | null;
  saving: boolean;
}

export function initialShortcutPage(): ShortcutPageState {
  return { latest: null, working: withDefaultShortcuts(defaultGlobalShortcuts), expectedRevision: null, saving: false };
}

/** Takes a delivered snapshot in; the user's edits survive unless forced. */
export function takeSnapshot(state: ShortcutPageState, snap: PageSnapshot, forced: boolean): ShortcutPageState {
  if (state.latest && snap.revision < state.latest.revision) return state;
  const untouched = !state.latest || sameBindings(state.working, state.latest.settings);
  if (forced || (untouched && !state.saving)) {
    return { ...state, latest: snap, working: withDefaultShortcuts(snap.settings), expectedRevision: snap.revision };
  }
  return { ...state, latest: snap };
}

const ERROR_TABLE: readonly (readonly [string, string])[] = [
  ["shortcut_invalid", "Некорректное сочетание клавиш"],
  ["shortcut_modifier_required", "Сочетание должно содержать Ctrl, Alt или Cmd"],
  ["shortcut_accelerator_modifier_invalid", "Для ускорения выберите Ctrl, Alt, Shift или Cmd"],
  ["shortcut_duplicate", "Сочетания клавиш должны отличаться"],
  ["shortcut_direction_required", "Для управления окном используйте указанную клавишу направления"],
  ["shortcut_accelerator_conflict", "Модификатор ускорения уже входит в сочетание управления окном"],
  ["shortcut_unavailable", "Сочетание занято другим приложением"],
  ["shortcut_registration_failed", "Сочетание не работает. Выберите другое или сохраните ещё раз."],
  ["shortcut_settings_changed", "Настройки изменены в другом окне. Проверьте сочетания и сохраните снова."],
  ["shortcut_restore_failed", "Не удалось применить сочетание. Сохраните ещё раз или выберите другое."],
];
export const SHORTCUT_ERROR_TEXTS = [...ERROR_TABLE.map(([, text]) => text), "Не удалось сохранить горячие клавиши."];

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** The page error of a refused save: the table's message, then the plugin's detail in parentheses. */
export function shortcutSaveError(err: unknown, t: (s: string) => string, isMac?: boolean): string {
  const text = errorText(err);
  const hit = ERROR_TABLE.find(([code]) => text.includes(code));
  let message = t(hit ? hit[1] : "Не удалось сохранить горячие клавиши.");
  if (text.startsWith("shortcut_")) {
    const first = text.indexOf(":");
    const second = first < 0 ? -1 : text.indexOf(":", first + 1);
    const detail = second < 0 ? "" : text.slice(second + 1).trim();
    // The plugin's own text may lead the accelerator ("HotKey already registered: <accelerator>").
    const lead = detail.lastIndexOf(": ");
    const shown = lead < 0 ? formatAccelerator(detail, isMac) : `${detail.slice(0, lead + 2)}${formatAccelerator(detail.slice(lead + 2), isMac)}`;
    if (detail) message += ` (${shown})`;
  }
  return message;
}

export interface SaveDeps {
  set: (settings: GlobalShortcutSettings, expectedRevision: number | null) => Promise<unknown>;
  get: () => Promise<unknown>;
}

export type SaveOutcome =
  | { ok: true; state: ShortcutPageState; allRegistered: boolean }
  | { ok: false; state: ShortcutPageState; error: unknown };

export function hasRegistrationError(snap: PageSnapshot | null): boolean {
  if (!snap) return false;
  if (snap.toggle_overlay?.error) return true;
  return Object.values(snap.registrations).some((r) => !!r?.error);
}

/**
 * One save under the expected revision. `current` reads the page state at the moment of each step
 * (events may have moved it while the call was out). A refused save keeps the working copy and moves
 * the expected revision to the newest one, so saving again overwrites it.
 */
export async function saveShortcuts(current: () => ShortcutPageState, deps: SaveDeps): Promise<SaveOutcome> {
  const start = current();
  let error: unknown;
  try {
    const answer = pageSnapshot(await deps.set(start.working, start.expectedRevision));
    const now = current();
    if (now.latest && answer.revision < now.latest.revision) {
      error = "shortcut_settings_changed";
    } else {
      const state = takeSnapshot({ ...now, saving: false }, answer, true);
      return { ok: true, state, allRegistered: !hasRegistrationError(answer) };
    }
  } catch (err) {
    error = err;
  }
  try {
    const fresh = pageSnapshot(await deps.get());
    const now = current();
    const taken = takeSnapshot(now, fresh, false);
    return {
      ok: false,
      error,
      state: { ...taken, saving: false, expectedRevision: taken.latest?.revision ?? taken.expectedRevision },
    };
  } catch (err) {
    console.warn("shortcut recovery refresh failed:", err);
    const now = current();
    return { ok: false, error, state: { ...now, saving: false, expectedRevision: now.latest?.revision ?? now.expectedRevision } };
  }
}

export function rowStatus(
  action: ShortcutAction,
  state: ShortcutPageState,
  t: (s: string) => string,
  isMac?: boolean,
): { text: string; alert: boolean } | null {
  const saved = state.latest?.settings[action];
  if (saved && saved.accelerator !== state.working[action].accelerator) return { text: t("Изменение не сохранено"), alert: false };
  const snap = state.latest;
  if (!snap) return null;
  const entry = snap.registrations[action]?.error ? snap.registrations[action] : action === "toggle_overlay" && snap.toggle_overlay?.error ? snap.toggle_overlay : null;
  if (!entry?.error) return null;
  let text =
    entry.error === "shortcut_unavailable"
      ? t("Сочетание занято другим приложением")
      : entry.error === "shortcut_restore_failed"
        ? t("Не удалось применить сочетание. Сохраните ещё раз или выберите другое.")
        : t("Сочетание не работает. Выберите другое или сохраните ещё раз.");
  const failed = entry.failed_accelerators ?? [];
  if (failed.length) text += ` (${failed.map((a) => formatAccelerator(a, isMac)).join(", ")})`;
  return { text, alert: true };
}

// ---- The recorder ----

export type RecorderKind = "standard" | "cancel" | "arrows" | "modifier" | "pages";

export const SHORTCUT_ROWS: readonly { action: ShortcutAction; label: string; kind: RecorderKind }[] = [
  { action: "toggle_overlay", label: "Показать или скрыть все окна приложения", kind: "standard" },
  { action: "quick_help", label: "Помощь", kind: "standard" },
  { action: "quick_say", label: "Что сказать?", kind: "standard" },
  { action: "quick_questions", label: "Вопросы", kind: "standard" },
  { action: "quick_recap", label: "Сводка", kind: "standard" },
  { action: "open_shortcuts", label: "Открыть горячие клавиши", kind: "standard" },
  { action: "cancel_response", label: "Выйти из поля вопроса или отменить ответ", kind: "cancel" },
  { action: "move_window", label: "Переместить окно", kind: "arrows" },
  { action: "resize_window", label: "Изменить размер", kind: "arrows" },
  { action: "accelerate_window", label: "Двигать или менять размер быстрее", kind: "modifier" },
  { action: "change_monitor", label: "Перенести на другой монитор", kind: "pages" },
  { action: "reset_window", label: "Вернуть размер 560 × 400 и центр", kind: "standard" },
];
if (SHORTCUT_ROWS.length !== SHORTCUT_ACTIONS.length) throw new Error("shortcut rows out of step with actions");

export function buttonLabel(kind: RecorderKind, accelerator: string, t: (s: string) => string, isMac?: boolean): string {
  const parts = accelerator.split("+");
  const mods = parts.slice(0, -1).map((p) => formatAccelerator(p, isMac));
  if (kind === "arrows") return [...mods, t("стрелки")].join(" + ");
  if (kind === "pages") return [...mods, "Page Up / Page Down"].join(" + ");
  if (kind === "modifier") return `${formatAccelerator(accelerator, isMac)} + ${t("сочетание")}`;
  return formatAccelerator(accelerator, isMac);
}

export interface KeyPress {
  code: string;
  key: string;
  location?: number;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta"]);
const PLAIN_KEYS = new Set([
  "Space", "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period",
  "Quote", "Semicolon", "Slash", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Enter", "Home", "End",
  "PageUp", "PageDown", "Insert", "Delete", "Escape", "Tab",
]);

export const isModifierKey = (key: string) => MODIFIER_KEYS.has(key);

function isKeypad(e: KeyPress): boolean {
  return e.code.startsWith("Numpad") || e.location === 3;
}

/** The accelerator a key press makes, or null (lone modifier, unknown key, no Ctrl/Alt/Cmd). */
export function acceleratorFromKey(e: KeyPress, isMac = false): string | null {
  if (isModifierKey(e.key)) return null;
  let key: string;
  if (isKeypad(e)) {
    if (/^[0-9]$/.test(e.key)) key = `Digit${e.key}`;
    else if (e.key === "/") key = "Slash";
    else key = e.key;
  } else {
    key = e.code;
  }
  const ok = PLAIN_KEYS.has(key) || /^Key[A-Z]$/.test(key) || /^Digit[0-9]$/.test(key) || /^F([1-9]|1[0-9]|2[0-4])$/.test(key);
  if (!ok) return null;
  const mods: string[] = [];
  if (isMac) {
    if (e.metaKey) mods.push("CommandOrControl");
    if (e.ctrlKey) mods.push("Control");
  } else {
    if (e.ctrlKey) mods.push("CommandOrControl");
    if (e.metaKey) mods.push("Command");
  }
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (!(e.ctrlKey || e.metaKey || e.altKey)) return null;
  return [...mods, key].join("+");
}

export type RecordResult = { binding: string } | { hint: string } | { wait: true };

/** What a key press does while recording a row of the given kind (not the modifier kind). */
export function recordKey(kind: Exclude<RecorderKind, "modifier">, e: KeyPress, isMac = false): RecordResult {
  const acc = acceleratorFromKey(e, isMac);
  if (!acc) return isModifierKey(e.key) ? { wait: true } : { hint: "Добавьте Ctrl, Alt или Cmd и обычную клавишу." };
  const parts = acc.split("+");
  const last = parts[parts.length - 1]!;
  if (kind === "arrows") {
    if (!/^Arrow(Up|Down|Left|Right)$/.test(last)) return { hint: "Добавьте стрелку к новому сочетанию." };
    return { binding: [...parts.slice(0, -1), "ArrowUp"].join("+") };
  }
  if (kind === "pages") {
    if (last !== "PageUp" && last !== "PageDown") return { hint: "Добавьте Page Up или Page Down к новому сочетанию." };
    return { binding: [...parts.slice(0, -1), "PageUp"].join("+") };
  }
  return { binding: acc };
}

/** The binding a released modifier gives on the modifier row, or null for any other key. */
export function modifierFromRelease(key: string, isMac = false): string | null {
  switch (key) {
    case "Meta":
      return isMac ? "CommandOrControl" : "Command";
    case "Control":
      return isMac ? "Control" : "CommandOrControl";
    case "Alt":
      return "Alt";
    case "Shift":
      return "Shift";
    default:
      return null;
  }
}

export function migrationText(warning: string | null, toggle: string, t: (s: string) => string, isMac?: boolean): string | null {
  if (!warning) return null;
  if (warning === "shortcut_duplicate") return `${t("Сочетания клавиш должны отличаться")} (Ctrl + Enter). ${formatAccelerator(toggle, isMac)}`;
  if (warning === "shortcut_migration_save_failed") return t("Не удалось сохранить горячие клавиши.");
  return t("Некоторые сочетания обновлены. Проверьте настройки.");
}

// ---- Account forms ----

/** "+7 (999) 123-45-67" as far as digits go. */
export function formatPhone(input: string): string {
  let digits = input.replace(/\D/g, "");
  if (!digits) return "";
  if (digits[0] === "8") digits = `7${digits.slice(1)}`;
  if (digits[0] !== "7") digits = `7${digits}`;
  digits = digits.slice(0, 11);
  let out = "+7";
  const rest = digits.slice(1);
  if (rest.length > 0) out += ` (${rest.slice(0, 3)}`;
  if (rest.length > 3) out += `) ${rest.slice(3, 6)}`;
  if (rest.length > 6) out += `-${rest.slice(6, 8)}`;
  if (rest.length > 8) out += `-${rest.slice(8, 10)}`;
  return out;
}

/** The caret offset in `formatted` just after its `digits`-th digit (0: start). */
export function caretAfterDigits(formatted: string, digits: number): number {
  if (digits <= 0) return 0;
  let seen = 0;
  for (let i = 0; i < formatted.length; i++) {
    if (/\d/.test(formatted[i]!)) seen++;
    if (seen === digits) return i + 1;
  }
  return formatted.length;
}

/** Null when the address is acceptable, else the message to show. */
/** Where the caret goes in the reformatted phone: after as many digits as stood before it. */
export function phoneCaret(raw: string, caret: number): number {
  const all = raw.replace(/\D/g, "");
  let before = raw.slice(0, caret).replace(/\D/g, "").length;
  if (all && all[0] !== "7" && all[0] !== "8") before += 1;
  return caretAfterDigits(formatPhone(raw), Math.min(before, 11));
}

export function emailProblem(raw: string): string | null {
  const email = raw.trim();
  if (!email) return "Укажите email.";
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) return "Проверьте адрес почты.";
  return null;
}

export function devicesLoadError(err: unknown): string {
  const m = /^HTTP (\d{3}):/.exec(errorText(err));
  return m?.[1] === "503" ? "Список устройств временно недоступен. Попробуйте позже." : "Список устройств не загрузился";
}

export function initials(name: string, email: string): string {
  const source = name.trim() || email.trim();
  return source
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => [...w][0]!.toUpperCase())
    .join("");
}

// ---- Device level tests ----

export type TestPhase = "idle" | "starting" | "testing";

export interface LevelTestDeps {
  start: (kind: "mic" | "system", device: string | null) => Promise<void>;
  stop: () => Promise<void>;
  chime: (device: string | null) => Promise<void>;
  /** False once the row has gone away. */
  alive: () => boolean;
  setPhase: (phase: TestPhase) => void;
  failed: (err: unknown) => void;
}

/** Starts a row's level test; a test that comes up after its row is gone is stopped at once. */
export async function startLevelTest(kind: "mic" | "system", deviceName: string, deps: LevelTestDeps): Promise<void> {
  const device = deviceName ? deviceName : null;
  deps.setPhase("starting");
  try {
    await deps.start(kind, device);
  } catch (err) {
    if (deps.alive()) {
      deps.setPhase("idle");
      deps.failed(err);
    }
    return;
  }
  if (!deps.alive()) {
    await deps.stop();
    return;
  }
  deps.setPhase("testing");
  if (kind === "system") {
    try {
      await deps.chime(device);
    } catch (err) {
      if (deps.alive()) deps.failed(err);
    }
  }
}

// ---- Update check ----

/** Sets the busy flag for at most 65 s whatever happens; returns the timer's cancel. */
export function startUpdateCheck(deps: {
  check: () => Promise<void>;
  setBusy: (busy: boolean) => void;
  failed: (err: unknown) => void;
}): () => void {
  deps.setBusy(true);
  const timer = setTimeout(() => deps.setBusy(false), UPDATE_CHECK_TIMEOUT_MS);
  deps.check().catch((err) => {
    deps.setBusy(false);
    deps.failed(err);
  });
  return () => clearTimeout(timer);
}
