// Quick-settings writer of the overlay page: a switch flipped several times in a row is written once,
// 300 ms after the last flip, with only the fields that changed. The page shows the new value at
// once; the write is the durable copy other windows hear about.
import { patchQuickSettings, type QuickSettingsPatch } from "@/lib/quick-settings";

export const SETTINGS_WRITE_DELAY_MS = 300;

type Patch = QuickSettingsPatch;

export class QuickSettingsWriter {
  private pending: Patch = {};
  private timer: ReturnType<typeof setTimeout> | null = null;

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
    this.write(patch).catch((err) => console.warn("[overlay] settings write failed:", err));
  }
}
