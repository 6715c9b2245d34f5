// Error-reporting client of the overlay page, loaded on demand by the page's entry. It sends
// reports as JSON to the error-tracking endpoint named at build time, and sends nothing at all
// when that endpoint is empty (development, tests). It never attaches personal data (no user,
// no address, no headers) and never records click, input, navigation or console breadcrumbs;
// fetch and xhr breadcrumbs lose their request body and response size.
import { setReportSink, type ReportLevel, type ReportSink, type ReportTags } from "./report";

export interface ErrorReportingSettings {
  /** The endpoint reports are posted to; empty disables the client. */
  endpoint: string;
  /** The project's public key (a UUID text), sent as a header. */
  publicKey: string;
  projectId: string;
  environment: string;
  release: string;
  tracesSampleRate: number;
  sendDefaultPii: boolean;
}

export interface Breadcrumb {
  category?: string;
  message?: string;
  level?: ReportLevel;
  timestamp?: number;
  data?: Record<string, unknown>;
}

export interface ReportPayload {
  event_id: string;
  timestamp: number;
  project: string;
  environment: string;
  release: string;
  level: ReportLevel;
  message?: string;
  exception?: { type: string; value: string; stacktrace?: string };
  tags: ReportTags;
  breadcrumbs: Breadcrumb[];
}

export type Transport = (url: string, publicKey: string, payload: ReportPayload) => Promise<void>;

const env = import.meta.env as Record<string, string | undefined>;

export const errorReportingSettings: ErrorReportingSettings = {
  endpoint: env.VITE_VIREL_ERROR_REPORT_ENDPOINT ?? "",
  publicKey: env.VITE_VIREL_ERROR_REPORT_KEY ?? "",
  projectId: env.VITE_VIREL_ERROR_REPORT_PROJECT ?? "",
  environment: "production",
  release: "0.1.567",
  tracesSampleRate: 0.1,
  sendDefaultPii: false,
};

const DROPPED_CATEGORIES = new Set(["ui.click", "ui.input", "navigation", "console"]);
const MAX_BREADCRUMBS = 50;

/** Null when the breadcrumb must not be recorded; otherwise the breadcrumb as it is kept. */
export function filterBreadcrumb(crumb: Breadcrumb): Breadcrumb | null {
  const category = crumb.category ?? "";
  if (DROPPED_CATEGORIES.has(category)) return null;
  if ((category === "fetch" || category === "xhr") && crumb.data) {
    const data = { ...crumb.data };
    delete data.body;
    delete data.response_body_size;
    return { ...crumb, data };
  }
  return crumb;
}

const fetchTransport: Transport = async (url, publicKey, payload) => {
  await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Virel-Report-Key": publicKey },
    body: JSON.stringify(payload),
    keepalive: true,
    credentials: "omit",
    referrerPolicy: "no-referrer",
  });
};

function usableEndpoint(endpoint: string): string | null {
  if (!endpoint) return null;
  try {
    const url = new URL(endpoint);
    return url.protocol === "https:" || url.protocol === "http:" ? url.toString() : null;
  } catch {
    return null;
  }
}

function newEventId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function describe(error: unknown): { type: string; value: string; stacktrace?: string } {
  if (error instanceof Error) return { type: error.name || "Error", value: error.message, stacktrace: error.stack };
  return { type: "Error", value: typeof error === "string" ? error : String(error) };
}

export interface ErrorReportingClient extends ReportSink {
  addBreadcrumb(crumb: Breadcrumb): void;
  stop(): void;
}

/**
 * Starts the client and makes it the page's report sink. Returns null (and reports nothing)
 * when the endpoint is empty or not an http(s) address.
 */
export function startErrorReporting(
  settings: ErrorReportingSettings = errorReportingSettings,
  transport: Transport = fetchTransport,
): ErrorReportingClient | null {
  const url = usableEndpoint(settings.endpoint);
  if (!url) return null;
  const breadcrumbs: Breadcrumb[] = [];

  const send = (level: ReportLevel, tags: ReportTags | undefined, body: Pick<ReportPayload, "message" | "exception">) => {
    const payload: ReportPayload = {
      event_id: newEventId(),
      timestamp: Date.now() / 1000,
      project: settings.projectId,
      environment: settings.environment,
      release: settings.release,
      level,
      ...body,
      tags: { ...(tags ?? {}) },
      breadcrumbs: breadcrumbs.slice(),
    };
    transport(url, settings.publicKey, payload).catch(() => {
      // A lost report is not worth a retry or a console line.
    });
  };

  const onError = (event: ErrorEvent) => client.captureError(event.error ?? event.message, "error");
  const onRejection = (event: PromiseRejectionEvent) => client.captureError(event.reason, "error");

  const client: ErrorReportingClient = {
    captureMessage(message, level, tags) {
      send(level, tags, { message });
    },
    captureError(error, level = "error", tags) {
      send(level, tags, { exception: describe(error) });
    },
    addBreadcrumb(crumb) {
      const kept = filterBreadcrumb({ timestamp: Date.now() / 1000, ...crumb });
      if (!kept) return;
      breadcrumbs.push(kept);
      if (breadcrumbs.length > MAX_BREADCRUMBS) breadcrumbs.shift();
    },
    stop() {
      window.removeEventListener("error", onError);
      window.removeEventListener("unhandledrejection", onRejection);
      setReportSink(null);
    },
  };

  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  setReportSink(client);
  return client;
}
