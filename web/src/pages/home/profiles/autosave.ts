// Autosave of profile edits. Each profile has its own pending patch, timer and save in flight:
// saves of one profile are serialised, different profiles save independently. A failed patch is
// put back under newer changes so nothing typed is lost, and no retry happens on its own.
import type { AssistantProfile, ProfilePatch } from "./client";

export const AUTOSAVE_DELAY_MS = 500;

export interface AutosaveTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: AutosaveTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface AutosaveHooks {
  save(id: string, patch: ProfilePatch): Promise<AssistantProfile>;
  /** A save succeeded: the returned profile replaces the local one. */
  onSaved(profile: AssistantProfile): void;
  /** A save failed (its patch is pending again). */
  onFailed(id: string, error: unknown): void;
  /** A save succeeded and nothing is pending for any profile any more. */
  onAllSaved(): void;
}

/** Later values of a field win. */
export function mergePatch(older: ProfilePatch | undefined, newer: ProfilePatch): ProfilePatch {
  return { ...(older ?? {}), ...newer };
}

export class ProfileAutosave {
  private readonly pending = new Map<string, ProfilePatch>();
  private readonly timers = new Map<string, unknown>();
  private readonly inFlight = new Map<string, Promise<boolean>>();
  private disposed = false;

  constructor(
    private readonly hooks: AutosaveHooks,
    private readonly clock: AutosaveTimers = realTimers,
    private readonly delayMs = AUTOSAVE_DELAY_MS,
  ) {}

  /** Records a change and restarts the profile's timer. */
  change(id: string, patch: ProfilePatch): void {
    if (this.disposed) return;
    this.pending.set(id, mergePatch(this.pending.get(id), patch));
    this.restartTimer(id);
  }

  hasPending(id?: string): boolean {
    if (id !== undefined) return this.pending.has(id);
    return this.pending.size > 0;
  }

  pendingPatch(id: string): ProfilePatch | undefined {
    return this.pending.get(id);
  }

  /** Saves the profile's pending patch, after the save in flight if there is one; true on success. */
  async flush(id: string): Promise<boolean> {
    this.stopTimer(id);
    const running = this.inFlight.get(id);
    if (running) return running;
    const patch = this.pending.get(id);
    if (!patch) return true;
    this.pending.delete(id);
    const run = this.send(id, patch);
    this.inFlight.set(id, run);
    try {
      return await run;
    } finally {
      if (this.inFlight.get(id) === run) this.inFlight.delete(id);
    }
  }

  /** Repeats until nothing is in flight or pending; false when any save failed. */
  async flushAll(): Promise<boolean> {
    for (;;) {
      if (this.inFlight.size > 0) {
        const results = await Promise.all([...this.inFlight.values()]);
        if (results.includes(false)) return false;
        continue;
      }
      const ids = [...this.pending.keys()];
      if (ids.length === 0) return true;
      const results = await Promise.all(ids.map((id) => this.flush(id)));
      if (results.includes(false)) return false;
    }
  }

  /** Tear-down: timers stop and every pending patch is sent at once, without waiting. */
  dispose(onError: (error: unknown) => void): void {
    this.disposed = true;
    for (const handle of this.timers.values()) this.clock.clear(handle);
    this.timers.clear();
    const patches = [...this.pending.entries()];
    this.pending.clear();
    for (const [id, patch] of patches) {
      this.hooks.save(id, patch).catch(onError);
    }
  }

  /** Drops a profile's timer and returns its pending patch (for sending it another way). */
  take(id: string): ProfilePatch | undefined {
    this.stopTimer(id);
    const patch = this.pending.get(id);
    this.pending.delete(id);
    return patch;
  }

  private async send(id: string, patch: ProfilePatch): Promise<boolean> {
    let saved: AssistantProfile;
    try {
      saved = await this.hooks.save(id, patch);
    } catch (error) {
      // Newer changes made while the save ran win over the failed values.
      this.pending.set(id, mergePatch(patch, this.pending.get(id) ?? {}));
      if (!this.disposed) this.hooks.onFailed(id, error);
      return false;
    }
    if (this.disposed) return true;
    this.hooks.onSaved(saved);
    if (this.pending.size === 0) this.hooks.onAllSaved();
    if (this.pending.has(id) && !this.timers.has(id)) this.restartTimer(id);
    return true;
  }

  private restartTimer(id: string): void {
    this.stopTimer(id);
    const handle = this.clock.set(() => {
      this.timers.delete(id);
      void this.flush(id);
    }, this.delayMs);
    this.timers.set(id, handle);
  }

  private stopTimer(id: string): void {
    const handle = this.timers.get(id);
    if (handle !== undefined) {
      this.clock.clear(handle);
      this.timers.delete(id);
    }
  }
}
