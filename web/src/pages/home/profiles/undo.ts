// A deletion that can be taken back for a few seconds. The notice counts down once a second;
// closing it by time-out or dismissal commits exactly once, "undo" runs the undo and never commits.
export const UNDO_WINDOW_MS = 6000;

export interface UndoTimers {
  every(fn: () => void, ms: number): unknown;
  stop(handle: unknown): void;
}

const realTimers: UndoTimers = {
  every: (fn, ms) => setInterval(fn, ms),
  stop: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface UndoNoticeHooks {
  onTick(secondsLeft: number): void;
  onUndo(): void;
  onCommit(): void;
}

export class UndoNotice {
  secondsLeft: number;
  private settled = false;
  private readonly handle: unknown;

  constructor(
    private readonly hooks: UndoNoticeHooks,
    private readonly timers: UndoTimers = realTimers,
    windowMs = UNDO_WINDOW_MS,
  ) {
    this.secondsLeft = Math.round(windowMs / 1000);
    this.handle = timers.every(() => this.tick(), 1000);
  }

  get isSettled(): boolean {
    return this.settled;
  }

  undo(): void {
    if (!this.settle()) return;
    this.hooks.onUndo();
  }

  /** Closing without undo: the deletion goes ahead. */
  dismiss(): void {
    if (!this.settle()) return;
    this.hooks.onCommit();
  }

  private tick(): void {
    if (this.settled) return;
    this.secondsLeft = Math.max(0, this.secondsLeft - 1);
    this.hooks.onTick(this.secondsLeft);
    if (this.secondsLeft === 0) this.dismiss();
  }

  private settle(): boolean {
    if (this.settled) return false;
    this.settled = true;
    this.timers.stop(this.handle);
    return true;
  }
}

/** Puts an item back at its old position, or at the end when that position no longer exists. */
export function restoreAt<T>(list: readonly T[], item: T, index: number): T[] {
  const next = list.slice();
  if (index >= 0 && index <= next.length) next.splice(index, 0, item);
  else next.push(item);
  return next;
}
