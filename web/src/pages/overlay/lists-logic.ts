// Pure parts of the overlay's two lists: the transcript window and the pace of a streamed answer.

export const TRANSCRIPT_WINDOW = 120;

/**
 * The number of newest transcript lines to render. It resets to the initial window when the list
 * got shorter or the reader is at the bottom; otherwise it grows by the number of new lines, so
 * lines do not shift under a reader who scrolled up.
 */
export function nextTranscriptWindow(size: number, previousLength: number, length: number, atBottom: boolean): number {
  if (length < previousLength || atBottom) return TRANSCRIPT_WINDOW;
  return size + (length - previousLength);
}

/** Milliseconds between two updates of a streamed answer of this length. */
export function paceInterval(bodyLength: number): number {
  return Math.min(500, Math.max(80, bodyLength / 30));
}

/**
 * Lets the shown text of a streamed answer follow its body at most once per pace interval,
 * measured from the last update; a body that does not continue the shown text replaces it at once.
 */
export class TextPacer {
  private shown = "";
  private latest = "";
  private lastUpdate = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly onShow: (text: string) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  push(body: string): void {
    this.latest = body;
    if (body === this.shown) {
      this.cancelTimer();
      return;
    }
    if (!body.startsWith(this.shown)) {
      this.show();
      return;
    }
    if (this.timer !== null) return;
    const wait = this.lastUpdate + paceInterval(body.length) - this.now();
    if (wait <= 0) {
      this.show();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.show();
    }, wait);
  }

  dispose(): void {
    this.cancelTimer();
  }

  private cancelTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private show() {
    this.cancelTimer();
    this.shown = this.latest;
    this.lastUpdate = this.now();
    this.onShow(this.shown);
  }
}
