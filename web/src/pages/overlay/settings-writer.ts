// Quick-settings writer of the overlay page: a switch flipped several times in a row is written once,
// 300 ms after the last flip, with only the fields that changed. The page shows the new value at
// once; the write is the durable copy other windows hear about.
//
// While a save is under way (from the last local change until its write has completed) a
// settings event can still carry the value from before the flip, so the page keeps its own
// values of the fields it saves until then.
import { patchQuickSettings, type QuickSettings, type QuickSettingsPatch } from "@/lib/quick-settings";

export const SETTINGS_WRITE_DELAY_MS = 300;

type Patch = QuickSettingsPatch;

/** The fields of a settings record that the overlay saves itself. */
export type OwnFields = Pick<QuickSettings, "smart" | "screenshots_master" | "mic_name" | "loopback_name">;

export class QuickSettingsWriter {
  private pending: Patch = {};
  private timer: ReturnType<typeof setTimeout> | null = null;
  private writing = 0;

  constructor(private readonly write: (patch: Patch) => Promise<unknown> = patchQuickSettings) {}

  /** Records changed fields; the write happens 300 ms after the last call. */
  change(fields: Patch): void {
    this.pending = { ...this.pending, ...fields };
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), SETTINGS_WRITE_DELAY_MS);
  }

  /** Writes what is pending now (page going away); nothing when nothing changed. */
  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const patch = this.pending;
    this.pending = {};
    if (Object.keys(patch).length === 0) return;
    this.writing++;
    this.write(patch)
      .catch((err) => console.warn("[overlay] settings write failed:", err))
      .finally(() => {
        this.writing--;
      });
  }

  /** A local change is waiting for its write, or the write has not completed yet. */
  saving(): boolean {
    return this.timer !== null || this.writing > 0;
  }

  /**
   * The page's own fields to take from a settings record: all of them, or none while a save of
   * this page is under way.
   */
  adoptable(settings: QuickSettings): Partial<OwnFields> {
    if (this.saving()) return {};
    return {
      smart: settings.smart,
      screenshots_master: settings.screenshots_master,
      mic_name: settings.mic_name,
      loopback_name: settings.loopback_name,
    };
  }
}

/** The overlay page's one writer, shared by its switches and its settings listeners. */
export const overlaySettingsWriter = new QuickSettingsWriter();
