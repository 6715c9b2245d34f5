// The home window's minimise button. In stealth mode a minimised home window shows in neither the
// task bar nor the tray, so it may only go away while the overlay's return shortcut works; before
// the first such minimise outside a meeting a hint names that shortcut.
import { useCallback, useEffect, useRef, useState } from "react";
import { Minus } from "lucide-react";
import { toast } from "sonner";
import { invoke } from "@/lib/ipc";
import { usePageTranslate } from "@/lib/i18n/provider";
import { formatAccelerator, getGlobalShortcuts, subscribeShortcutSnapshot, type ShortcutSnapshot } from "@/lib/shortcuts";
import { getStealthMode } from "@/lib/stealth";

export const STEALTH_HINT_KEY = "virel-assistant.stealth-hide-hint-dismissed";
export const RETURN_UNAVAILABLE = "Окно нельзя скрыть: сочетание возврата недоступно. Проверьте горячие клавиши в настройках.";
export const ACTION_FAILED = "Не удалось выполнить действие. Повторите попытку.";

interface RegistrationStatus {
  active?: boolean;
}

/** Whether the snapshot shows the toggle shortcut registered and active. */
export function returnShortcutActive(snapshot: ShortcutSnapshot | null | undefined): boolean {
  if (!snapshot) return false;
  const s = snapshot as ShortcutSnapshot & {
    toggle_overlay?: RegistrationStatus | null;
    registrations?: { toggle_overlay?: RegistrationStatus | null } | null;
  };
  const status = s.toggle_overlay ?? s.registrations?.toggle_overlay;
  return status?.active === true;
}

function hintDismissed(): boolean {
  try {
    return window.localStorage.getItem(STEALTH_HINT_KEY) === "1";
  } catch {
    return false;
  }
}

function dismissHint(): void {
  try {
    window.localStorage.setItem(STEALTH_HINT_KEY, "1");
  } catch {
    // the hint simply shows again next time
  }
}

/** Reads the snapshot for the return check; a failure counts as no return shortcut. */
async function returnCheck(): Promise<boolean> {
  try {
    return returnShortcutActive(await getGlobalShortcuts());
  } catch (err) {
    console.warn("[home] shortcut status failed:", err);
    return false;
  }
}

export type MinimizeStep = "refused" | "hint" | "minimize";

export interface MinimizeDecision {
  step: MinimizeStep;
  stealth: boolean;
}

/**
 * What a press does: refused when stealth is on and the return shortcut is not available, the
 * hint when stealth is on outside a meeting and the hint was not dismissed, else minimise.
 */
export async function decideMinimize(): Promise<MinimizeDecision> {
  const [stealth, meeting] = await Promise.all([
    getStealthMode().catch((err) => {
      console.warn("[home] getStealthMode failed, assuming stealth on:", err);
      return true;
    }),
    invoke<boolean>("meeting_active").then(
      (active) => active === true,
      (err) => {
        console.warn("[home] meeting_active failed, assuming no meeting:", err);
        return false;
      },
    ),
  ]);
  if (stealth && !(await returnCheck())) return { step: "refused", stealth };
  if (stealth && !meeting && !hintDismissed()) return { step: "hint", stealth };
  return { step: "minimize", stealth };
}

export function MinimizeButton({ className }: { className?: string }) {
  const t = usePageTranslate();
  const [hint, setHint] = useState(false);
  const [dontShow, setDontShow] = useState(false);
  const [snapshot, setSnapshot] = useState<ShortcutSnapshot | null>(null);
  const busy = useRef(false);
  const pressing = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const stop = subscribeShortcutSnapshot(setSnapshot, (err) => console.warn("shortcut status failed:", err));
    return () => {
      alive.current = false;
      stop();
    };
  }, []);

  const refuse = useCallback(() => toast.error(t(RETURN_UNAVAILABLE)), [t]);

  const minimize = useCallback(
    async (stealth: boolean, fromHint: boolean) => {
      if (busy.current) return;
      busy.current = true;
      try {
        if (stealth && !(await returnCheck())) {
          refuse();
          return;
        }
        await invoke("home_minimize");
        if (fromHint && dontShow) dismissHint();
        if (alive.current) setHint(false);
      } catch (err) {
        console.warn("[home] home_minimize failed:", err);
        if (String(err).includes("shortcut_return_unavailable")) refuse();
        else toast.error(t(ACTION_FAILED));
      } finally {
        busy.current = false;
      }
    },
    [dontShow, refuse, t],
  );

  const press = useCallback(async () => {
    if (pressing.current || busy.current) return;
    pressing.current = true;
    try {
      const { step, stealth } = await decideMinimize();
      if (!alive.current) return;
      if (step === "refused") refuse();
      else if (step === "hint") {
        setDontShow(false);
        setHint(true);
      } else await minimize(stealth, false);
    } finally {
      pressing.current = false;
    }
  }, [minimize, refuse]);

  const toggle = snapshot?.settings?.toggle_overlay?.accelerator;
  return (
    <>
      <button type="button" data-home-minimize aria-label={t("Свернуть окно")} className={className} onClick={() => void press()}>
        <Minus className="size-4" />
      </button>
      {hint && (
        <div role="dialog" aria-modal="true" aria-label={t("Как вернуть окно")} data-stealth-hint className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
          <div className="max-w-md rounded-lg bg-background p-6 text-foreground shadow-lg">
            <h2 className="mb-3 text-lg font-semibold">{t("Как вернуть окно")}</h2>
            <p className="mb-3 text-sm">
              {t("Включена невидимка: свёрнутое окно не появится в панели задач и трее. Чтобы вернуть его на экран, нажмите")}{" "}
              <kbd data-return-shortcut>{toggle ? formatAccelerator(toggle) : ""}</kbd>.
            </p>
            <label className="mb-4 flex items-center gap-2 text-sm">
              <input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} />
              {t("Больше не показывать")}
            </label>
            <div className="flex justify-end gap-2">
              <button type="button" className="rounded-md px-3 py-1.5 text-sm" onClick={() => setHint(false)}>
                {t("Отмена")}
              </button>
              <button
                type="button"
                data-stealth-hint-confirm
                disabled={!returnShortcutActive(snapshot)}
                className="rounded-md bg-primary px-3 py-1.5 text-sm text-primary-foreground disabled:opacity-50"
                onClick={() => void minimize(true, true)}
              >
                {t("Свернуть")}
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
