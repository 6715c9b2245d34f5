import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { askAboutMeeting, regenerateSummary, sendMeetingEmail } from "./client";

const ID = "123e4567-e89b-42d3-a456-426614174000";
const RECEIPT = { version: "full-v1", mode: "full", complete: true, snapshot_sha256: "a".repeat(64) };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  window.localStorage.clear();
});
afterEach(() => bridge.uninstall());

describe("meeting page requests", () => {
  it("sends the shapes the service expects", async () => {
    bridge.on("meetings_api_request", (args) =>
      String(args.path).endsWith("/full-context") ? { id: 1, answer: "a", context: RECEIPT } : {},
    );
    await regenerateSummary(ID, { initial: true, instruction: "", profileId: null });
    await sendMeetingEmail(ID, { recipients: ["a@x.ru"], sections: ["summary"], subject: " S ", text: "t", html: "<p>t</p>", idempotencyKey: "k" });
    await askAboutMeeting(ID, "Что решили?");
    const calls = bridge.callsOf("meetings_api_request");
    expect(calls.slice(0, 2)).toEqual([
      { method: "POST", path: `/api/meetings/${ID}/regenerate-summary`, body: { initial: true, instruction: "", profile_id: null, detail_level: "standard" } },
      {
        method: "POST",
        path: `/api/meetings/${ID}/email`,
        body: { recipients: ["a@x.ru"], sections: ["summary"], subject: "S", composed_message: "t", composed_html: "<p>t</p>", idempotency_key: "k" },
      },
    ]);
    expect(calls[2]).toMatchObject({ method: "POST", path: `/api/meetings/${ID}/ask/full-context`, body: { question: "Что решили?", context_contract: "full-v1" } });
    expect(window.localStorage.length).toBe(0);
  });

  it("refuses an id that is not UUID text before any request", async () => {
    expect(() => regenerateSummary("../x", { initial: false, instruction: "", profileId: null })).toThrow("Некорректный meeting_id");
    expect(bridge.callsOf("meetings_api_request")).toEqual([]);
  });
});
