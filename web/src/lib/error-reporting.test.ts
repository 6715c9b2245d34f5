import { afterEach, describe, expect, it, vi } from "vitest";
import { errorReportingSettings, filterBreadcrumb, startErrorReporting, type ErrorReportingClient, type ReportPayload } from "./error-reporting";
import { reportError, reportMessage } from "./report";

const settings = {
  ...errorReportingSettings,
  endpoint: "http://127.0.0.1:9/api/42/reports",
  publicKey: "0b0e4d1e-1f7c-4a43-8f2e-5a7d3c2b1a00",
  projectId: "42",
};

let client: ErrorReportingClient | null = null;
afterEach(() => {
  client?.stop();
  client = null;
});

describe("breadcrumb filter", () => {
  it.each([
    [{ category: "ui.click", message: "button" }, null],
    [{ category: "ui.input" }, null],
    [{ category: "navigation", data: { from: "/a", to: "/b" } }, null],
    [{ category: "console", message: "token=..." }, null],
    [{ category: "fetch", data: { url: "app://x", body: "secret", response_body_size: 10, status_code: 200 } },
      { category: "fetch", data: { url: "app://x", status_code: 200 } }],
    [{ category: "xhr", data: { body: "x" } }, { category: "xhr", data: {} }],
    [{ category: "fetch" }, { category: "fetch" }],
    [{ category: "meeting", message: "checkpoint" }, { category: "meeting", message: "checkpoint" }],
    [{ message: "no category" }, { message: "no category" }],
  ])("%o is kept as %o", (crumb, kept) => {
    expect(filterBreadcrumb(crumb)).toEqual(kept);
  });

  it("does not change the breadcrumb it was given", () => {
    const crumb = { category: "fetch", data: { body: "x" } };
    filterBreadcrumb(crumb);
    expect(crumb.data).toEqual({ body: "x" });
  });
});

describe("error-reporting client", () => {
  it("sends nothing and installs nothing when the endpoint is empty", () => {
    const transport = vi.fn(async () => {});
    client = startErrorReporting({ ...settings, endpoint: "" }, transport);
    expect(client).toBeNull();
    reportMessage("meeting finish failed after retries", "error", { stage: "meeting_finish" });
    reportError(new Error("x"));
    expect(transport).not.toHaveBeenCalled();
  });

  it.each(["not a url", "file:///tmp/x", "javascript:alert(1)"])("refuses the endpoint %s", (endpoint) => {
    const transport = vi.fn(async () => {});
    expect(startErrorReporting({ ...settings, endpoint }, transport)).toBeNull();
  });

  it("drops reports made before it has started", () => {
    const transport = vi.fn(async () => {});
    reportMessage("early", "error");
    client = startErrorReporting(settings, transport);
    expect(transport).not.toHaveBeenCalled();
  });

  it("sends explicit reports with level, tags, release and filtered breadcrumbs, and no personal data", () => {
    const sent: ReportPayload[] = [];
    client = startErrorReporting(settings, async (url, key, payload) => {
      expect(url).toBe(settings.endpoint);
      expect(key).toBe(settings.publicKey);
      sent.push(payload);
    });
    client!.addBreadcrumb({ category: "ui.click", message: "Finish" });
    client!.addBreadcrumb({ category: "fetch", data: { url: "app://localhost/x", body: "{\"q\":1}", response_body_size: 3 } });
    reportMessage("transcript recovery: reconciling durable history", "warning", { stage: "transcript_recovery" });
    reportError(new TypeError("checkpoint failed"), { tags: { stage: "meeting_checkpoint" } });

    expect(sent).toHaveLength(2);
    expect(sent[0]).toMatchObject({
      project: "42",
      environment: "production",
      release: "0.1.567",
      level: "warning",
      message: "transcript recovery: reconciling durable history",
      tags: { stage: "transcript_recovery" },
    });
    expect(sent[0]!.breadcrumbs).toEqual([
      { category: "fetch", data: { url: "app://localhost/x" }, timestamp: expect.any(Number) },
    ]);
    expect(sent[1]).toMatchObject({ level: "error", exception: { type: "TypeError", value: "checkpoint failed" } });
    for (const payload of sent) {
      expect(Object.keys(payload).sort()).toEqual(
        ["breadcrumbs", "environment", "event_id", "project", "release", "tags", "timestamp", "level", payload.message ? "message" : "exception"].sort(),
      );
    }
  });

  it("reports uncaught errors and stops on request", () => {
    const transport = vi.fn(async () => {});
    client = startErrorReporting(settings, transport);
    window.dispatchEvent(new ErrorEvent("error", { error: new Error("uncaught"), message: "uncaught" }));
    expect(transport).toHaveBeenCalledTimes(1);
    client!.stop();
    client = null;
    reportMessage("after stop", "error");
    expect(transport).toHaveBeenCalledTimes(1);
  });

  it("a failing transport does not throw into the page", async () => {
    client = startErrorReporting(settings, async () => {
      throw new Error("offline");
    });
    expect(() => reportMessage("automatic capture recovery exhausted", "error", { stage: "capture_auto_recovery" })).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });
});
