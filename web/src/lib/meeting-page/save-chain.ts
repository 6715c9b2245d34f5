// Saves of one kind (the title, the summary) go out one after another, each after the previous
// one settled, and only the newest save's answer is applied: an answer that arrives once a later
// save has been queued is dropped, because the later save carries the newer state anyway.

export type SaveOutcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

export class SaveChain {
  private tail: Promise<void> = Promise.resolve();
  private latest = 0;
  private unsettled = 0;

  /**
   * Queues `send` behind every earlier save. `settle` hears its outcome only when no later save
   * was queued before the answer arrived.
   */
  enqueue<T>(send: () => Promise<T>, settle: (outcome: SaveOutcome<T>) => void): Promise<void> {
    const number = ++this.latest;
    this.unsettled += 1;
    const run = async () => {
      let outcome: SaveOutcome<T>;
      try {
        outcome = { ok: true, value: await send() };
      } catch (error) {
        outcome = { ok: false, error };
      }
      this.unsettled -= 1;
      if (number !== this.latest) return;
      try {
        settle(outcome);
      } catch (error) {
        console.error("[meeting] save settle failed:", error);
      }
    };
    this.tail = this.tail.then(run);
    return this.tail;
  }

  /** Whether a queued save has not been answered yet (its local change is not on the service yet). */
  pending(): boolean {
    return this.unsettled > 0;
  }

  /** Resolves once every save queued so far has settled. */
  idle(): Promise<void> {
    return this.tail;
  }
}
