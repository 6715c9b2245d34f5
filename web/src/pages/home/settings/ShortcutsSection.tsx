// The shortcut section: the twelve actions with a recorder each, a working copy that survives
// other windows' saves, and saving under the revision the working copy was taken from.
import { useEffect, useRef, useState } from "react";
import { LoaderCircle } from "lucide-react";
import { toast } from "sonner";
import { useLocalization } from "@/lib/i18n/provider";
import { detectShortcutContext, setShortcutContext } from "@/lib/shortcut-context";
import {
  defaultGlobalShortcuts,
  formatAccelerator,
  getGlobalShortcuts,
  isMacPlatform,
  setGlobalShortcuts,
  subscribeShortcutSnapshot,
  withDefaultShortcuts,
  type GlobalShortcutSettings,
  type ShortcutAction,
} from "@/lib/shortcuts";
import {
  ACTION_FAILED,
  buttonLabel,
  hasRegistrationError,
  initialShortcutPage,
  isModifierKey,
  migrationText,
  modifierFromRelease,
  pageSnapshot,
  recordKey,
  rowStatus,
  sameBindings,
  saveShortcuts,
  SHORTCUT_ROWS,
  shortcutSaveError,
  takeSnapshot,
  type RecorderKind,
  type ShortcutPageState,
} from "./logic";

type Phase = "idle" | "arming" | "recording";

function Recorder(props: {
  label: string;
  kind: RecorderKind;
  accelerator: string;
  disabled: boolean;
  isMac: boolean;
  onBinding: (accelerator: string) => void;
}) {
  const { t } = useLocalization();
  const { label, kind, accelerator, disabled, isMac, onBinding } = props;
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState<string | null>(null);
  const phaseRef = useRef<Phase>("idle");
  const generation = useRef(0);
  const button = useRef<HTMLButtonElement>(null);
  const onBindingRef = useRef(onBinding);
  onBindingRef.current = onBinding;

  const go = (p: Phase) => {
    phaseRef.current = p;
    setPhase(p);
  };

  const restoreContext = (what: string) => {
    setShortcutContext(detectShortcutContext()).catch((err) => console.error(what, err));
  };

  const stop = () => {
    generation.current++;
    button.current?.removeAttribute("data-shortcut-capture");
    if (phaseRef.current === "idle") return;
    go("idle");
    restoreContext("shortcut capture restore failed:");
  };
  const stopRef = useRef(stop);
  stopRef.current = stop;

  useEffect(() => {
    const el = button.current;
    return () => {
      if (el?.hasAttribute("data-shortcut-capture")) {
        generation.current++;
        el.removeAttribute("data-shortcut-capture");
        setShortcutContext(detectShortcutContext()).catch((err) => console.error("shortcut recorder cleanup failed:", err));
      }
    };
  }, []);

  // Escape belongs to the recorder before anything else sees it (the dialog would close).
  useEffect(() => {
    if (phase === "idle") return;
    const onEscape = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing) return;
      e.preventDefault();
      e.stopPropagation();
      if (kind === "cancel" && phaseRef.current === "recording") onBindingRef.current("Escape");
      setError(null);
      stopRef.current();
    };
    const onBlur = () => stopRef.current();
    window.addEventListener("keydown", onEscape, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onEscape, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [phase, kind]);

  const start = () => {
    if (disabled || phaseRef.current !== "idle") return;
    const mine = ++generation.current;
    button.current?.focus();
    button.current?.setAttribute("data-shortcut-capture", "");
    setError(null);
    go("arming");
    setShortcutContext("capture").then(
      () => {
        if (generation.current === mine) go("recording");
      },
      () => {
        if (generation.current !== mine) return;
        stop();
        setError(t(ACTION_FAILED));
      },
    );
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLButtonElement>) => {
    if (phaseRef.current === "idle") return;
    if (e.key === "Tab") {
      stop();
      return;
    }
    if (e.nativeEvent.isComposing) return;
    e.preventDefault();
    e.stopPropagation();
    if (phaseRef.current !== "recording") return;
    if (kind === "modifier") {
      if (!isModifierKey(e.key)) setError(t("Нажмите Ctrl, Alt, Shift или Cmd."));
      return;
    }
    if (kind === "cancel" && e.key === "Escape") return;
    const result = recordKey(kind, e, isMac);
    if ("hint" in result) setError(t(result.hint));
    else if ("binding" in result) {
      setError(null);
      onBinding(result.binding);
      stop();
    }
  };

  const onKeyUp = (e: React.KeyboardEvent<HTMLButtonElement>) => {
    if (phaseRef.current !== "recording" || kind !== "modifier") return;
    const binding = modifierFromRelease(e.key, isMac);
    if (!binding) return;
    e.preventDefault();
    setError(null);
    onBinding(binding);
    stop();
  };

  const shown = formatAccelerator(accelerator, isMac);
  const accessible =
    phase === "recording"
      ? `${label}. ${t("Нажмите новое сочетание.")} ${kind === "cancel" ? "Tab" : "Escape"} ${t("отменяет изменение")}`
      : `${label}. ${t("Текущее сочетание")} ${shown}. ${t("Нажмите, чтобы изменить")}`;

  return (
    <div className="flex flex-col items-end gap-1">
      <button
        ref={button}
        type="button"
        data-recorder
        data-phase={phase}
        aria-label={accessible}
        aria-busy={phase === "arming" ? true : undefined}
        disabled={disabled && phase === "idle"}
        onClick={start}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onBlur={() => stop()}
        className="inline-flex min-w-32 items-center justify-center gap-1 rounded border px-3 py-1 font-mono text-sm data-[phase=recording]:ring-2 data-[phase=recording]:ring-primary"
      >
        {phase === "arming" && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
        {phase === "recording" ? t("Нажмите новое сочетание…") : buttonLabel(kind, accelerator, t, isMac)}
      </button>
      {error && (
        <span className="text-xs text-destructive" data-recorder-error>
          {error}
        </span>
      )}
    </div>
  );
}

export function ShortcutsSection() {
  const { t } = useLocalization();
  const isMac = isMacPlatform();
  const [state, setStateValue] = useState<ShortcutPageState>(initialShortcutPage);
  const stateRef = useRef(state);
  const setState = (s: ShortcutPageState) => {
    stateRef.current = s;
    setStateValue(s);
  };
  const [pageError, setPageError] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const stop = subscribeShortcutSnapshot(
      (snapshot) => {
        if (alive.current) setState(takeSnapshot(stateRef.current, pageSnapshot(snapshot), false));
      },
      (err) => {
        console.error("getGlobalShortcuts:", err);
        if (alive.current) setPageError(t("Настройки не прочитались"));
      },
    );
    return () => {
      alive.current = false;
      stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const setBinding = (action: ShortcutAction, accelerator: string) => {
    const s = stateRef.current;
    setState({ ...s, working: { ...s.working, [action]: { accelerator } } });
  };

  const save = async () => {
    const s = stateRef.current;
    if (s.saving || !s.latest) return;
    setState({ ...s, saving: true });
    setPageError(null);
    const out = await saveShortcuts(() => stateRef.current, {
      set: (settings: GlobalShortcutSettings, revision) => setGlobalShortcuts(settings, revision),
      get: getGlobalShortcuts,
    });
    if (!alive.current) return;
    setState(out.state);
    if (out.ok) {
      if (out.allRegistered) toast.success(t("Горячие клавиши сохранены"));
    } else {
      setPageError(shortcutSaveError(out.error, t, isMac));
    }
  };

  const { latest, working, saving } = state;
  const noSnapshot = !latest;
  const unchanged = !!latest && sameBindings(working, latest.settings);
  const saveDisabled = saving || noSnapshot || (unchanged && !hasRegistrationError(latest) && !pageError);
  const atDefaults = sameBindings(working, withDefaultShortcuts(defaultGlobalShortcuts));
  const warning = latest ? migrationText(latest.migration_warning, latest.settings.toggle_overlay.accelerator, t, isMac) : null;

  return (
    <div data-shortcuts-section data-revision={latest?.revision ?? ""}>
      {pageError && (
        <p role="alert" className="mb-2 text-sm text-destructive" data-shortcuts-error>
          {pageError}
        </p>
      )}
      <p className="mb-2 text-sm text-muted-foreground">
        {t("Нажмите на сочетание, чтобы изменить его. Команды встречи работают, пока её окно открыто, и заменяют такие же сочетания в других приложениях.")}
      </p>
      {warning && (
        <p className="mb-2 text-sm text-amber-600" data-migration-warning>
          {warning}
        </p>
      )}
      <ul className="flex flex-col divide-y">
        {SHORTCUT_ROWS.map((row) => {
          const status = rowStatus(row.action, state, t, isMac);
          return (
            <li key={row.action} className="flex items-center justify-between gap-4 py-2" data-shortcut-row={row.action}>
              <div className="min-w-0">
                <div className="text-sm">{t(row.label)}</div>
                {status && (
                  <div role={status.alert ? "alert" : undefined} className={`text-xs ${status.alert ? "text-destructive" : "text-muted-foreground"}`} data-row-status>
                    {status.text}
                  </div>
                )}
              </div>
              <Recorder
                label={t(row.label)}
                kind={row.kind}
                accelerator={working[row.action].accelerator}
                disabled={saving || noSnapshot}
                isMac={isMac}
                onBinding={(acc) => setBinding(row.action, acc)}
              />
            </li>
          );
        })}
      </ul>
      <div className="mt-4 flex justify-end gap-2">
        {!atDefaults && (
          <button
            type="button"
            data-shortcuts-defaults
            disabled={saving}
            onClick={() => setState({ ...stateRef.current, working: withDefaultShortcuts(defaultGlobalShortcuts) })}
            className="rounded border px-3 py-1 text-sm"
          >
            {t("Вернуть стандартные")}
          </button>
        )}
        <button
          type="button"
          data-shortcuts-save
          disabled={saveDisabled}
          onClick={() => void save()}
          className="inline-flex items-center gap-1 rounded bg-primary px-3 py-1 text-sm text-primary-foreground disabled:opacity-50"
        >
          {saving && <LoaderCircle className="size-4 animate-spin" aria-hidden="true" />}
          {saving ? t("Сохраняем…") : t("Сохранить")}
        </button>
      </div>
    </div>
  );
}
