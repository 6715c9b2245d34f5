// The general section: version and update check, theme, the three languages, the audio devices
// with their level tests, and the assistant's switches. Quick settings change optimistically and
// roll back when the native side refuses them.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import { toast } from "sonner";
import { invoke, listen, type UnlistenFn } from "@/lib/ipc";
import { useLocalization } from "@/lib/i18n/provider";
import { supportedLocales } from "@/lib/i18n/locales";
import {
  loadQuickSettings,
  onQuickSettingsChanged,
  patchQuickSettings,
  quickSettingsDefaults,
  type QuickSettings,
  type QuickSettingsPatch,
  type ThemePreference,
} from "@/lib/quick-settings";
import { getThemePreference, setTheme, subscribeTheme } from "@/lib/theme";
import { defaultStealthMode, getStealthMode, onStealthChanged, setStealthMode, stealthTexts } from "@/lib/stealth";
import {
  checkForUpdatesNow,
  getAppVersion,
  listDevices,
  playTestChime,
  startAudioLevelTest,
  stopAudioLevelTest,
  type AudioDevice,
  type AudioTestLevel,
} from "@/lib/native";
import {
  ACTION_FAILED,
  applyQuickPatch,
  meterBars,
  SETTING_NOT_SAVED,
  startLevelTest,
  startUpdateCheck,
  toggleTranscriptLanguage,
  TRANSCRIPT_LANGUAGES,
  transcriptButtonText,
  UPDATE_FAILED,
  UPDATE_TOAST_ID,
  updateToast,
  type TestPhase,
} from "./logic";

/** Subscribes while mounted; a registration that completes after unmounting is undone at once. */
function useBridgeListener(register: () => Promise<UnlistenFn>, name: string): void {
  const ref = useRef(register);
  ref.current = register;
  useEffect(() => {
    let alive = true;
    let unlisten: UnlistenFn | null = null;
    ref.current().then(
      (fn) => {
        if (alive) unlisten = fn;
        else void fn().catch(() => {});
      },
      (err) => console.error(`${name}:`, err),
    );
    return () => {
      alive = false;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, [name]);
}

/** Whether the meeting-start suggestions exist here: the shell's features, else the engine's platform text. */
export function meetingDetectorAvailable(): boolean {
  const descriptor = window.__VIREL_PLATFORM__;
  if (descriptor && typeof descriptor === "object") return Array.isArray(descriptor.features) && descriptor.features.includes("meeting-detector");
  const nav = window.navigator as Navigator & { userAgentData?: { platform?: string } };
  return /win/i.test(nav.userAgentData?.platform || nav.platform || nav.userAgent || "");
}

export function autostartDescription(t: (s: string) => string): string {
  return window.__VIREL_PLATFORM__?.os === "linux"
    ? t("Ассистент откроется сам, когда вы войдёте в систему.")
    : t("Ассистент откроется сам, когда вы войдёте в Windows.");
}

function Card({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="mb-5 rounded-lg border p-4">
      <h3 className="font-medium">{title}</h3>
      {description && <p className="mb-3 text-sm text-muted-foreground">{description}</p>}
      <div className="flex flex-col gap-4">{children}</div>
    </section>
  );
}

function Row({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="min-w-0">
        <div className="text-sm font-medium">{title}</div>
        {description && <div className="text-xs text-muted-foreground">{description}</div>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function Switch({ checked, onChange, disabled, label, name }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label: string; name: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      data-switch={name}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className="relative h-5 w-9 rounded-full bg-muted transition-colors aria-checked:bg-primary disabled:opacity-50"
    >
      <span className={`absolute top-0.5 size-4 rounded-full bg-background transition-all ${checked ? "left-[18px]" : "left-0.5"}`} />
    </button>
  );
}

const DEVICE_ROWS = {
  mic: {
    title: "Микрофон",
    description: "Записывает вашу речь. Выберите устройство, если их несколько.",
    defaultOption: "Микрофон по умолчанию",
    test: "Проверить микрофон",
    hint: "Говорите в микрофон, полоски показывают уровень записи.",
    field: "mic_name",
    deviceKind: "mic",
  },
  system: {
    title: "Системный звук",
    description: "Голос собеседника приложение записывает из динамиков или наушников.",
    defaultOption: "Динамики по умолчанию",
    test: "Проверить звук",
    hint: "Проигрываем тестовый звук. Полоски показывают, что приложение его слышит.",
    field: "loopback_name",
    deviceKind: "loopback",
  },
} as const;

function DeviceRow({ kind, devices, view, onPatch }: { kind: "mic" | "system"; devices: AudioDevice[]; view: QuickSettings; onPatch: (p: QuickSettingsPatch) => void }) {
  const { t } = useLocalization();
  const row = DEVICE_ROWS[kind];
  const [phase, setPhase] = useState<TestPhase>("idle");
  const [level, setLevel] = useState(0);
  const alive = useRef(true);
  const phaseRef = useRef<TestPhase>("idle");
  phaseRef.current = phase;
  const stored = String(view[row.field] ?? "");
  const names = devices.filter((d) => d.kind === row.deviceKind).map((d) => String(d.name));
  if (stored && !names.includes(stored)) names.push(stored);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (phaseRef.current !== "idle") void stopAudioLevelTest();
    };
  }, []);

  useBridgeListener(
    () =>
      listen<AudioTestLevel>("audio-test-level", (e) => {
        const p = e.payload;
        if (!p || p.kind !== kind) return;
        if (p.done) {
          setPhase("idle");
          setLevel(0);
        } else if (phaseRef.current === "testing") {
          setLevel(Math.max(0, Math.min(1, Number(p.level) || 0)));
        }
      }),
    "audioTestLevel",
  );

  const press = () => {
    if (phase === "starting") return;
    if (phase === "testing") {
      setPhase("idle");
      setLevel(0);
      void stopAudioLevelTest();
      return;
    }
    void startLevelTest(kind, stored, {
      start: (k, d) => startAudioLevelTest(k, d),
      stop: stopAudioLevelTest,
      chime: (d) => playTestChime(d),
      alive: () => alive.current,
      setPhase: (p) => {
        if (p === "testing") setLevel(0);
        setPhase(p);
      },
      failed: () => toast.error(t(ACTION_FAILED)),
    });
  };

  return (
    <div className="flex flex-col gap-2" data-device-row={kind} data-phase={phase}>
      <Row title={t(row.title)} description={t(row.description)}>
        <button type="button" data-device-test={kind} onClick={press} className="rounded border px-3 py-1 text-sm">
          {phase === "testing" ? t("Остановить проверку") : t(row.test)}
        </button>
      </Row>
      <select
        aria-label={t(row.title)}
        data-device-select={kind}
        value={stored}
        disabled={phase !== "idle"}
        onChange={(e) => onPatch({ [row.field]: e.target.value } as QuickSettingsPatch)}
        className="rounded border bg-background px-2 py-1 text-sm"
      >
        <option value="">{t(row.defaultOption)}</option>
        {names.map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
      {phase === "testing" && (
        <div data-level-meter={kind}>
          <div className="flex h-7 items-end gap-0.5">
            {meterBars(level).map((b, i) => (
              <span key={i} data-lit={b.lit ? "true" : "false"} style={{ height: `${b.height}px` }} className={`w-1.5 rounded ${b.lit ? "bg-primary" : "bg-muted"}`} />
            ))}
          </div>
          <p className="text-xs text-muted-foreground">{t(row.hint)}</p>
        </div>
      )}
    </div>
  );
}

export function GeneralSection() {
  const { t, locale, selectLocale } = useLocalization();
  const [view, setViewState] = useState<QuickSettings>(() => ({ ...quickSettingsDefaults, stt_language_hints: [...quickSettingsDefaults.stt_language_hints] }));
  const viewRef = useRef(view);
  const setView = (v: QuickSettings) => {
    viewRef.current = v;
    setViewState(v);
  };
  const [loaded, setLoaded] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [version, setVersion] = useState("");
  const [updating, setUpdating] = useState(false);
  const [outputSaving, setOutputSaving] = useState(false);
  const [uiSaving, setUiSaving] = useState(false);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [stealth, setStealth] = useState(defaultStealthMode);
  const stealthRef = useRef(defaultStealthMode());
  const stealthWords = stealthTexts();
  const [autostart, setAutostart] = useState(false);
  const [switchBusy, setSwitchBusy] = useState(false);
  const [langOpen, setLangOpen] = useState(false);
  const alive = useRef(true);
  const cancelTimer = useRef<(() => void) | null>(null);
  const theme = useSyncExternalStore(subscribeTheme, getThemePreference);

  const load = () => {
    loadQuickSettings().then(
      (record) => {
        if (!alive.current) return;
        if (record) setView(record);
        setLoaded(true);
        setLoadFailed(false);
      },
      (err) => {
        console.error("loadQuickSettings:", err);
        if (!alive.current) return;
        setLoadFailed(true);
        toast.error(t("Настройки не прочитались"));
      },
    );
  };

  useEffect(() => {
    alive.current = true;
    getAppVersion().then((v) => alive.current && setVersion(v), (err) => console.error("getAppVersion:", err));
    load();
    listDevices().then(
      (list) => alive.current && setDevices(Array.isArray(list) ? list : []),
      (err) => {
        console.error("listDevices:", err);
        if (!alive.current) return;
        setDevices([]);
        toast.error(t("Не удалось получить список аудиоустройств"));
      },
    );
    getStealthMode().then(
      (on) => {
        if (!alive.current) return;
        stealthRef.current = on;
        setStealth(on);
      },
      (err) => {
        console.error("getStealthMode:", err);
        if (alive.current) toast.error(t("Не удалось прочитать состояние невидимки"));
      },
    );
    invoke<boolean | null>("plugin:autostart|is_enabled").then(
      (on) => alive.current && setAutostart(on === true),
      (err) => {
        console.error("getAutostart:", err);
        if (alive.current) toast.error(t("Не удалось прочитать автозапуск"));
      },
    );
    return () => {
      alive.current = false;
      cancelTimer.current?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useBridgeListener(
    () =>
      listen<{ stage?: string }>("update-status", (e) => {
        const stage = e.payload?.stage;
        if (stage !== "checking") setUpdating(false);
        const shown = updateToast(stage);
        if (!shown) return;
        const text = t(shown.text);
        if (shown.kind === "success") toast.success(text, { id: UPDATE_TOAST_ID });
        else if (shown.kind === "error") toast.error(text, { id: UPDATE_TOAST_ID });
        else toast.loading(text, { id: UPDATE_TOAST_ID });
      }),
    "updateStatus",
  );
  useBridgeListener(
    () =>
      onQuickSettingsChanged((record) => {
        setView(record);
        setLoaded(true);
      }),
    "quickSettingsChanged",
  );
  useBridgeListener(
    () =>
      onStealthChanged((on) => {
        stealthRef.current = on;
        setStealth(on);
      }),
    "stealthChanged",
  );

  const patch = (p: QuickSettingsPatch) =>
    applyQuickPatch(p, {
      getView: () => viewRef.current,
      setView,
      patch: patchQuickSettings,
      alive: () => alive.current,
      failed: (err) => {
        console.error("patchQuickSettings:", err);
        toast.error(t(SETTING_NOT_SAVED));
      },
    });

  const checkUpdates = () => {
    if (updating) return;
    cancelTimer.current?.();
    cancelTimer.current = startUpdateCheck({
      check: checkForUpdatesNow,
      setBusy: (b) => alive.current && setUpdating(b),
      failed: () => alive.current && toast.error(t(UPDATE_FAILED), { id: UPDATE_TOAST_ID }),
    });
  };

  const changeStealth = async (on: boolean) => {
    const before = stealthRef.current;
    setSwitchBusy(true);
    stealthRef.current = on;
    setStealth(on);
    try {
      await setStealthMode(on);
    } catch {
      if (alive.current) {
        // A change announced meanwhile by another window stands.
        if (stealthRef.current === on) {
          stealthRef.current = before;
          setStealth(before);
        }
        toast.error(t(ACTION_FAILED));
      }
    } finally {
      if (alive.current) setSwitchBusy(false);
    }
  };

  const changeAutostart = async (on: boolean) => {
    setSwitchBusy(true);
    setAutostart(on);
    try {
      await invoke(on ? "plugin:autostart|enable" : "plugin:autostart|disable");
    } catch {
      if (alive.current) {
        setAutostart(!on);
        toast.error(t(ACTION_FAILED));
      }
    } finally {
      if (alive.current) setSwitchBusy(false);
    }
  };

  const hints = view.stt_language_hints ?? [];

  return (
    <div data-general-section data-loaded={loaded ? "true" : "false"}>
      <Card title={t("Приложение")}>
        <Row title={t("Вирел Ассистент")} description={version ? `${t("Вы используете версию")} ${version}.` : t("Определяем версию…")}>
          <button type="button" data-update-check disabled={updating} onClick={checkUpdates} className="inline-flex items-center gap-1 rounded border px-3 py-1 text-sm">
            {updating && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
            {updating ? t("Проверяем…") : t("Проверить обновления")}
          </button>
        </Row>
        <Row title={t("Тема")} description={t("Светлая, тёмная или как в системе.")}>
          <select
            aria-label={t("Тема")}
            value={theme}
            onChange={(e) =>
              setTheme(e.target.value as ThemePreference).catch((err) => {
                console.error("setTheme:", err);
                toast.error(t("Тема не сохранилась"));
              })
            }
            className="rounded border bg-background px-2 py-1 text-sm"
          >
            <option value="system">{t("Как в системе")}</option>
            <option value="light">{t("Светлая")}</option>
            <option value="dark">{t("Тёмная")}</option>
          </select>
        </Row>
      </Card>

      <Card title={t("language.section.label")} description={t("language.section.description")}>
        {loadFailed && (
          <div role="alert" className="flex items-center gap-2 text-sm text-destructive" data-settings-load-failed>
            {t("Настройки не прочитались")}
            <button type="button" onClick={load} className="rounded border px-2 py-0.5">
              {t("Повторить")}
            </button>
          </div>
        )}
        <Row title={t("language.ui.label")} description={t("language.ui.description")}>
          <select
            aria-label={t("language.ui.label")}
            value={locale}
            disabled={uiSaving}
            onChange={(e) => {
              setUiSaving(true);
              selectLocale(e.target.value)
                .catch(() => alive.current && toast.error(t(SETTING_NOT_SAVED)))
                .finally(() => alive.current && setUiSaving(false));
            }}
            className="rounded border bg-background px-2 py-1 text-sm"
          >
            {supportedLocales.map((l) => (
              <option key={l.tag} value={l.tag}>
                {l.label}
              </option>
            ))}
          </select>
        </Row>
        <Row title={t("language.speech.label")} description={t("language.speech.description")}>
          <button type="button" data-transcript-languages aria-expanded={langOpen} onClick={() => setLangOpen((v) => !v)} className="rounded border px-3 py-1 text-sm">
            {transcriptButtonText(hints, locale, t)}
          </button>
        </Row>
        {langOpen && (
          <div className="max-h-64 overflow-y-auto rounded border p-2" data-transcript-list>
            {TRANSCRIPT_LANGUAGES.map(([code, label]) => {
              const checked = hints.includes(code);
              return (
                <label key={code} className="flex items-center gap-2 py-0.5 text-sm">
                  <input
                    type="checkbox"
                    data-language={code}
                    checked={checked}
                    disabled={checked && hints.length <= 1}
                    onChange={() => {
                      const next = toggleTranscriptLanguage(viewRef.current.stt_language_hints ?? [], code);
                      if (next) void patch({ stt_language_hints: next });
                    }}
                  />
                  <span>{label}</span>
                  <span className="text-xs text-muted-foreground">{code}</span>
                </label>
              );
            })}
          </div>
        )}
        <Row title={t("language.output.label")} description={t("language.output.description")}>
          <select
            aria-label={t("language.output.label")}
            value={loaded ? view.output_locale : ""}
            disabled={!loaded || outputSaving}
            onChange={(e) => {
              if (!e.target.value) return;
              setOutputSaving(true);
              void patch({ output_locale: e.target.value }).finally(() => alive.current && setOutputSaving(false));
            }}
            className="rounded border bg-background px-2 py-1 text-sm"
          >
            {loaded ? (
              supportedLocales.map((l) => (
                <option key={l.tag} value={l.tag}>
                  {l.label}
                </option>
              ))
            ) : (
              <option value="" disabled>
                {t("Загрузка")}
              </option>
            )}
          </select>
        </Row>
      </Card>

      <Card title={t("Звук")} description={t("Проверьте микрофон и звук собеседника до начала разговора.")}>
        <DeviceRow kind="mic" devices={devices} view={view} onPatch={(p) => void patch(p)} />
        <DeviceRow kind="system" devices={devices} view={view} onPatch={(p) => void patch(p)} />
        <Row title={t("Выравнивание громкости")} description={t("Выравнивает громкость речи перед распознаванием.")}>
          <Switch name="agc" label={t("Выравнивание громкости")} checked={view.agc} onChange={(v) => void patch({ agc: v })} />
        </Row>
      </Card>

      <Card title={t("Расширенные")} description={t("Дополнительные настройки ассистента.")}>
        <Row
          title={t("Невидимка")}
          description={stealth ? t(stealthWords.statusOn) : t(stealthWords.statusOff)}
        >
          <Switch name="stealth" label={t("Невидимка")} checked={stealth} disabled={switchBusy} onChange={(v) => void changeStealth(v)} />
        </Row>
        <Row title={t("Скриншоты экрана")} description={t("Ассистент видит ваш экран и учитывает его в подсказках. Ответы приходят немного дольше.")}>
          <Switch name="screenshots_master" label={t("Скриншоты экрана")} checked={view.screenshots_master} onChange={(v) => void patch({ screenshots_master: v })} />
        </Row>
        {meetingDetectorAvailable() && (
          <Row
            title={t("Подсказывать при начале встречи")}
            description={t("Показывает предложение, когда поддерживаемое приложение начинает звонок. Запись начнётся только после нажатия «Включить». Работает, пока приложение запущено.")}
          >
            <Switch name="meeting_start_suggestions" label={t("Подсказывать при начале встречи")} checked={view.meeting_start_suggestions} onChange={(v) => void patch({ meeting_start_suggestions: v })} />
          </Row>
        )}
        <Row title={t("Автозапуск")} description={autostartDescription(t)}>
          <Switch name="autostart" label={t("Автозапуск")} checked={autostart} disabled={switchBusy} onChange={(v) => void changeAutostart(v)} />
        </Row>
      </Card>
    </div>
  );
}
