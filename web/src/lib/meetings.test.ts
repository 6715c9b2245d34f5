import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { activeMeetingConflict, deleteMeeting, finishMeeting, listMeetings, searchMeetings, toMeetingRow } from "./meetings";

const ID = "123e4567-e89b-42d3-a456-426614174000";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("meetings_api_request", () => null);
});
afterEach(() => bridge.uninstall());

describe("meetings client", () => {
  it.each([
    ["409 with an active meeting", `HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${ID}"}}`, ID],
    ["white space and upper case", `HTTP 409:\n {"detail":{"code":"meeting_already_active","meeting_id":"${ID.toUpperCase()}"}} `, ID.toUpperCase()],
    ["as an Error", new Error(`HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${ID}"}}`), ID],
    ["another code", `HTTP 409: {"detail":{"code":"other","meeting_id":"${ID}"}}`, undefined],
    ["another status", `HTTP 400: {"detail":{"code":"meeting_already_active","meeting_id":"${ID}"}}`, undefined],
    ["id not UUID text", `HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"../x"}}`, undefined],
    ["UUID of version 6", `HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"123e4567-e89b-62d3-a456-426614174000"}}`, undefined],
    ["text after the object", `HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"${ID}"}} tail`, undefined],
    ["broken JSON", `HTTP 409: {"detail":`, undefined],
    ["not a text", { status: 409 }, undefined],
  ])("activeMeetingConflict: %s", (_name, error, expected) => {
    expect(activeMeetingConflict(error)).toBe(expected);
  });

  it("maps list items to rows", () => {
    expect(toMeetingRow({ id: ID, title: "  Sync  ", started_at: "2026-01-01T10:00:00Z", duration_sec: 61 })).toEqual({
      id: ID, title: "Sync", description: "", startedAt: "2026-01-01T10:00:00Z", durationSec: 61, titlePending: false,
    });
    const pending = toMeetingRow({ id: ID, title: " ", summary_status: "generating" });
    expect(pending.titlePending).toBe(true);
    expect(pending.summaryStatus).toBe("generating");
    expect(pending.durationSec).toBeNull();
  });

  it("sends the requests the service expects", async () => {
    await listMeetings(50, 100, true);
    await searchMeetings("a&b c");
    await finishMeeting(ID, 0);
    await finishMeeting(ID);
    await deleteMeeting(ID);
    expect(bridge.callsOf("meetings_api_request")).toEqual([
      { method: "GET", path: "/api/meetings?limit=50&offset=100&include_unfinished=true", body: null },
      { method: "GET", path: "/api/meetings/search?q=a%26b%20c", body: null },
      { method: "PATCH", path: `/api/meetings/${ID}/finish`, body: { duration_sec: 0 } },
      { method: "PATCH", path: `/api/meetings/${ID}/finish`, body: null },
      { method: "DELETE", path: `/api/meetings/${ID}`, body: null },
    ]);
  });

  it("never puts an id that is not UUID text into a path", async () => {
    await expect(deleteMeeting("../../api/account")).rejects.toThrow("Некорректный meeting_id");
    expect(bridge.callsOf("meetings_api_request")).toEqual([]);
  });
});
