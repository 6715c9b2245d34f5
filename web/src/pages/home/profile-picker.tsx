// The home screen's meeting-profile picker: shows the active assistant profile, switches it, and
// opens the profiles dialog. The list follows every window's changes through "profiles:changed".
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useLocalization } from "@/lib/i18n/provider";
import { onProfilesChanged } from "@/lib/native";
import { listProfiles, profileDisplayName, setActiveProfile, type AssistantProfile } from "./profiles/client";
import { openProfilesModal } from "./settings";

export const SWITCH_FAILED = "Не удалось сменить профиль. Повторите попытку.";

type Status = "loading" | "error" | "ready";

/** Placements of the picker chosen by the document's `reviewState`; anything else hides it. */
const PLACEMENTS = ["profile-entry-1", "profile-entry-2", "profile-entry-3", "profile-entry-4", "profile-entry-5"];

export function pickerEnabled(reviewState: string | undefined): boolean {
  return reviewState === undefined || PLACEMENTS.includes(reviewState);
}

/**
 * Where the home screen puts the picker: 1 next to the start button (also without the attribute),
 * 2 a card above the list, 3 beside the list's heading, 4 a side panel, 5 a bar under the header;
 * null hides it.
 */
export type PickerPlacement = 1 | 2 | 3 | 4 | 5;

export function pickerPlacement(reviewState: string | undefined): PickerPlacement | null {
  if (reviewState === undefined) return 1;
  const index = PLACEMENTS.indexOf(reviewState);
  return index < 0 ? null : ((index + 1) as PickerPlacement);
}

/** The button's text for the picker's state. */
export function pickerLabel(status: Status, profiles: readonly AssistantProfile[], t: (text: string) => string): string {
  if (status === "loading") return t("Загружаем профиль");
  if (status === "error") return t("Профиль недоступен");
  const active = profiles.find((p) => p.is_active);
  return active ? profileDisplayName(active, t) : t("Профиль не выбран");
}

export function ProfilePicker() {
  const { t } = useLocalization();
  const tRef = useRef(t);
  tRef.current = t;
  const [enabled] = useState(() => pickerEnabled(document.documentElement.dataset.reviewState));
  const [status, setStatus] = useState<Status>("loading");
  const [profiles, setProfiles] = useState<AssistantProfile[]>([]);
  const [open, setOpen] = useState(false);
  const loadSeq = useRef(0);
  const buttonRef = useRef<HTMLButtonElement>(null);

  const load = useCallback(async () => {
    const seq = ++loadSeq.current;
    try {
      const list = await listProfiles();
      if (seq !== loadSeq.current) return;
      setProfiles(list);
      setStatus("ready");
    } catch (err) {
      if (seq !== loadSeq.current) return;
      console.warn("[profiles] picker load:", err);
      setStatus("error");
    }
  }, []);

  useEffect(() => {
    if (!enabled) return;
    void load();
    const unlisten = onProfilesChanged(() => void load());
    return () => {
      loadSeq.current++;
      void unlisten.then((fn) => fn()).catch(() => {});
    };
  }, [enabled, load]);

  const choose = useCallback(
    async (id: string) => {
      setOpen(false);
      const before = profiles;
      if (before.find((p) => p.id === id)?.is_active) return;
      setProfiles(before.map((p) => ({ ...p, is_active: p.id === id })));
      try {
        await setActiveProfile(id);
      } catch (err) {
        console.warn("[profiles] picker set active:", err);
        loadSeq.current++;
        setProfiles(before);
        toast.error(tRef.current(SWITCH_FAILED));
        void load();
      }
    },
    [profiles, load],
  );

  if (!enabled) return null;

  const empty = status === "loading" ? "Загружаем профили" : status === "error" ? "Профили недоступны" : profiles.length === 0 ? "Профилей пока нет" : null;

  return (
    <div className="relative" data-profile-picker>
      <button
        ref={buttonRef}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`${t("Профиль встречи")}: ${pickerLabel(status, profiles, t)}`}
        data-profile-picker-button
        onClick={() => setOpen((v) => !v)}
        className="rounded-md border px-3 py-2 text-sm"
      >
        {pickerLabel(status, profiles, t)}
      </button>
      {open && (
        <div role="menu" aria-label={t("Профиль встречи")} className="absolute left-0 z-40 mt-1 w-64 rounded-lg border bg-background p-1 shadow-lg">
          {empty ? (
            <div role="menuitem" aria-disabled="true" data-picker-empty className="px-2 py-1.5 text-sm text-muted-foreground">
              {t(empty)}
            </div>
          ) : (
            profiles.map((p) => (
              <button
                key={p.id}
                type="button"
                role="menuitemradio"
                aria-checked={p.is_active}
                data-picker-profile={p.id}
                className="w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent"
                onClick={() => void choose(p.id)}
              >
                {profileDisplayName(p, t)}
              </button>
            ))
          )}
          <button
            type="button"
            role="menuitem"
            data-picker-manage
            className="w-full rounded px-2 py-1.5 text-left text-sm hover:bg-accent"
            onClick={() => {
              setOpen(false);
              openProfilesModal(buttonRef.current);
            }}
          >
            {t("Управлять профилями")}
          </button>
        </div>
      )}
    </div>
  );
}
