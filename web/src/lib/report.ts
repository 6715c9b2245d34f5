// Explicit error reports of the overlay page. The reporting client itself is loaded on demand;
// until it has started (and on pages that never start it) reports are dropped without error.
export type ReportLevel = "fatal" | "error" | "warning" | "info" | "debug";
export type ReportTags = Record<string, string>;

export interface ReportSink {
  captureMessage(message: string, level: ReportLevel, tags?: ReportTags): void;
  captureError(error: unknown, level?: ReportLevel, tags?: ReportTags): void;
}

let sink: ReportSink | null = null;

export function setReportSink(next: ReportSink | null): void {
  sink = next;
}

export function reportMessage(message: string, level: ReportLevel, tags?: ReportTags): void {
  try {
    sink?.captureMessage(message, level, tags);
  } catch {
    // Reporting never disturbs the page.
  }
}

export function reportError(error: unknown, options: { level?: ReportLevel; tags?: ReportTags } = {}): void {
  try {
    sink?.captureError(error, options.level ?? "error", options.tags);
  } catch {
    // Reporting never disturbs the page.
  }
}
