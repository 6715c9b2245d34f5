// The home screen's meeting list: full loads, quiet refreshes of every loaded page (coalesced: at
// most one runs and one more is queued), older pages on scroll, and deletes with a 6 s undo. A
// load counter makes every answer that a newer load has overtaken drop out. Plain class with a
// change callback, so the screen renders it and the tests drive it without a window.
import { responseStatusOf } from "@/lib/errors";
import { deleteMeeting, isMeetingId, listMeetings, PAGE_SIZE, toMeetingRow, type MeetingRecord, type MeetingRow } from "@/lib/meetings";

export const UNDO_MS = 6000;
export type ListStatus = "loading" | "ready" | "error";

export interface ListSnapshot {
  rows: MeetingRow[];
  status: ListStatus;
  error: unknown;
  morePages: boolean;
  refreshing: boolean;
  /** A refresh that shows the thin progress bar under the header is running. */
  refreshBar: boolean;
  loadingOlder: boolean;
}

export interface ListHooks {
  /** Called when a list failure means the session is gone. */
  signOut: () => void;
  /** A delete failed after its undo window; the row is back. */
  deleteFailed: (id: string) => void;
}

const SIGN_OUT_TEXTS = ["refresh failed", "refresh endpoint", "invalid_grant", "session expired", "not authenticated"];

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : "";
}

/** A list failure that means the user is no longer signed in. */
export function isSignedOutFailure(error: unknown): boolean {
  const status = responseStatusOf(error);
  if (status === 401 || status === 403) return true;
  const text = errorText(error).toLowerCase();
  return SIGN_OUT_TEXTS.some((needle) => text.includes(needle));
}

export class MeetingsList {
  private rows: MeetingRow[] = [];
  private status: ListStatus = "loading";
  private error: unknown = null;
  private load = 0;
  private pagesLoaded = 0;
  private morePages = true;
  private loadingOlder = false;
  private refreshing = false;
  private refreshAgain = false;
  private refreshBar = false;
  private deleteCounter = 0;
  private refreshedAtDeleteCounter = 0;
  private readonly hidden = new Set<string>();
  private readonly undo = new Map<string, { row: MeetingRow; index: number; timer: ReturnType<typeof setTimeout> }>();
  private snapshotCache: ListSnapshot | null = null;
  private disposed = false;

  constructor(
    private readonly hooks: ListHooks,
    private readonly onChange: () => void = () => {},
  ) {}

  snapshot(): ListSnapshot {
    if (!this.snapshotCache) {
      this.snapshotCache = {
        rows: this.rows,
        status: this.status,
        error: this.error,
        morePages: this.morePages,
        refreshing: this.refreshing,
        refreshBar: this.refreshBar,
        loadingOlder: this.loadingOlder,
      };
    }
    return this.snapshotCache;
  }

  private changed(): void {
    this.snapshotCache = null;
    if (!this.disposed) this.onChange();
  }

  /** Rows of the items: valid ids only, the last duplicate wins, hidden ids left out. */
  private visible(items: MeetingRecord[], before: MeetingRow[] = []): MeetingRow[] {
    const byId = new Map<string, MeetingRow>();
    for (const row of before) byId.set(row.id, row);
    for (const item of items) {
      if (!isMeetingId(item.id) || this.hidden.has(item.id)) continue;
      byId.set(item.id, toMeetingRow(item));
    }
    return [...byId.values()];
  }

  async fullLoad(): Promise<void> {
    const n = ++this.load;
    this.pagesLoaded = 0;
    this.morePages = true;
    this.status = "loading";
    this.error = null;
    this.changed();
    let items: MeetingRecord[];
    try {
      items = await listMeetings(PAGE_SIZE, 0, true);
    } catch (err) {
      if (n !== this.load) return;
      if (isSignedOutFailure(err)) {
        this.hooks.signOut();
        return;
      }
      this.status = "error";
      this.error = err;
      this.changed();
      return;
    }
    if (n !== this.load) return;
    this.pagesLoaded = 1;
    this.morePages = items.length === PAGE_SIZE;
    this.rows = this.visible(items);
    this.status = "ready";
    this.changed();
  }

  /** A refresh of every loaded page; `withBar` shows the progress bar while it runs. */
  async quietRefresh(withBar = false): Promise<void> {
    if (this.pagesLoaded === 0) return;
    if (withBar && !this.refreshBar) {
      this.refreshBar = true;
      this.changed();
    }
    if (this.refreshing) {
      this.refreshAgain = true;
      return;
    }
    this.refreshing = true;
    this.changed();
    try {
      do {
        this.refreshAgain = false;
        await this.refreshOnce();
      } while (this.refreshAgain);
    } catch (err) {
      console.warn("[home] тихий refresh не удался:", err);
    } finally {
      this.refreshing = false;
      if (!this.refreshAgain) this.refreshBar = false;
      this.changed();
    }
    if (this.refreshAgain && !this.disposed) void this.quietRefresh();
  }

  private async refreshOnce(): Promise<void> {
    const n = ++this.load;
    const deletes = this.deleteCounter;
    const pages = Math.max(1, this.pagesLoaded);
    const items: MeetingRecord[] = [];
    let loaded = 0;
    let lastFull = false;
    for (let page = 0; page < pages; page++) {
      const answer = await listMeetings(PAGE_SIZE, page * PAGE_SIZE, true);
      items.push(...answer);
      loaded = page + 1;
      lastFull = answer.length === PAGE_SIZE;
      if (!lastFull) break;
    }
    if (n !== this.load) return;
    this.pagesLoaded = loaded;
    this.morePages = lastFull;
    this.rows = this.visible(items);
    if (this.status !== "ready") {
      this.status = "ready";
      this.error = null;
    }
    if (this.deleteCounter === deletes) this.refreshedAtDeleteCounter = deletes;
    this.changed();
  }

  /** Scrolled near the end: the next page, or a refresh when a delete shifted the offsets. */
  async loadOlder(): Promise<void> {
    if (this.status !== "ready" || this.loadingOlder || this.refreshing) return;
    if (this.deleteCounter !== this.refreshedAtDeleteCounter) {
      await this.quietRefresh();
      return;
    }
    if (!this.morePages) return;
    const n = this.load;
    this.loadingOlder = true;
    this.changed();
    try {
      const items = await listMeetings(PAGE_SIZE, this.pagesLoaded * PAGE_SIZE, true);
      if (n !== this.load) return;
      this.rows = this.visible(items, this.rows);
      this.pagesLoaded += 1;
      this.morePages = items.length === PAGE_SIZE;
    } catch (err) {
      console.warn("[home] older meetings load failed:", err);
    } finally {
      this.loadingOlder = false;
      this.changed();
    }
  }

  hasGenerating(): boolean {
    return this.rows.some((row) => row.summaryStatus === "generating");
  }

  /** Hides the row at once; the service delete runs when the undo window has passed. */
  remove(id: string): void {
    const index = this.rows.findIndex((row) => row.id === id);
    if (index < 0 || this.undo.has(id)) return;
    const row = this.rows[index]!;
    this.hidden.add(id);
    this.rows = this.rows.filter((r) => r.id !== id);
    const timer = setTimeout(() => void this.commitDelete(id), UNDO_MS);
    this.undo.set(id, { row, index, timer });
    this.changed();
  }

  private putBack(row: MeetingRow, index: number): void {
    this.hidden.delete(row.id);
    if (this.rows.some((r) => r.id === row.id)) return;
    const rows = [...this.rows];
    rows.splice(Math.min(index, rows.length), 0, row);
    this.rows = rows;
  }

  undoRemove(id: string): void {
    const pending = this.undo.get(id);
    if (!pending) return;
    clearTimeout(pending.timer);
    this.undo.delete(id);
    this.putBack(pending.row, pending.index);
    this.changed();
  }

  private async commitDelete(id: string): Promise<void> {
    const pending = this.undo.get(id);
    if (!pending) return;
    this.undo.delete(id);
    try {
      await deleteMeeting(id);
    } catch (err) {
      console.warn("[home] delete meeting failed:", err);
      if (this.disposed) return;
      this.putBack(pending.row, pending.index);
      this.changed();
      this.hooks.deleteFailed(id);
      return;
    }
    this.deleteCounter += 1;
    if (!this.disposed) await this.quietRefresh();
  }

  /** Leaving the screen: running undo windows end without deleting. */
  dispose(): void {
    this.disposed = true;
    for (const { timer } of this.undo.values()) clearTimeout(timer);
    this.undo.clear();
  }
}
