import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, flush, installFakeBridge } from "@/test/fake-bridge";
import { profileStore, timeZoneStore } from "./auth";
import {
  avatarUrl,
  bytesToBase64,
  chosenTimeZone,
  formatDate,
  formatTime,
  openOutsideLink,
  readProfile,
  revokeOtherSessions,
  revokeSession,
  SERVICE_ORIGIN,
  setTimeZone,
  uploadAvatar,
} from "./account";

afterEach(() => {
  profileStore.reset();
  timeZoneStore.clear();
});

describe("profile store", () => {
  it("keeps an answer that arrives before any sign-out, drops one that arrives after", async () => {
    const fake = installFakeBridge();
    const first = deferred<unknown>();
    fake.on("hv_api_request", () => first.promise);
    const pending = readProfile();
    expect(fake.callsOf("hv_api_request")).toEqual([{ method: "GET", path: "/api/v1/users/me", body: null }]);
    profileStore.reset(); // a sign-out while the request runs
    first.resolve({ name: "stale" });
    await pending;
    expect(profileStore.profile).toBeNull();

    fake.on("hv_api_request", () => ({ name: "fresh" }));
    await readProfile();
    expect(profileStore.profile).toEqual({ name: "fresh" });
  });

  it("an uploaded avatar goes as standard padded base64 of the whole file, in any size", async () => {
    const fake = installFakeBridge();
    fake.on("hv_upload_avatar", () => ({ avatar_url: "/a.png" }));
    const bytes = new Uint8Array(70_001).map((_, i) => (i * 7 + 3) % 256);
    await uploadAvatar(new File([bytes], "я \"x\".png", { type: "image/png" }));
    const args = fake.callsOf("hv_upload_avatar")[0]!;
    expect(args.fileName).toBe("я \"x\".png");
    expect(args.mime).toBe("image/png");
    expect(Buffer.from(args.dataBase64 as string, "base64")).toEqual(Buffer.from(bytes));
    expect(args.dataBase64).toBe(Buffer.from(bytes).toString("base64"));
    expect(profileStore.profile).toEqual({ avatar_url: "/a.png" });
  });

  it.each([
    [new Uint8Array([]), ""],
    [new Uint8Array([0xff]), "/w=="],
    [new Uint8Array([0, 1, 2, 3]), "AAECAw=="],
  ])("base64 of %o", (bytes, text) => expect(bytesToBase64(bytes)).toBe(text));

  it.each([
    [{ avatar_url: "https://cdn.example/a.png" }, "https://cdn.example/a.png"],
    [{ avatar_url: "http://x/a.png" }, "http://x/a.png"],
    [{ avatar_url: "/media/a.png" }, `${SERVICE_ORIGIN}/media/a.png`],
    [{ avatar_url: "" }, null],
    [{ avatar_url: null }, null],
    [{}, null],
    [null, null],
  ])("avatar address of %o", (profile, url) => expect(avatarUrl(profile)).toBe(url));
});

describe("time zone and time formatting", () => {
  const instant = new Date("2025-01-31T21:05:00Z");
  it.each([
    ["Europe/Moscow", "00:05", "2025-02-01"],
    ["Europe/Kaliningrad", "23:05", "2025-01-31"],
    ["Asia/Kamchatka", "09:05", "2025-02-01"],
  ])("in %s", (zone, time, date) => {
    expect(formatTime(instant, zone)).toBe(time);
    expect(formatDate(instant, zone)).toBe(date);
  });

  it("reads the zone once with the profile, ignores a name the browser rejects, and reads again after a sign-out", async () => {
    const fake = installFakeBridge();
    fake.on("hv_api_request", () => ({ timezone: "Asia/Omsk" }));
    const [a, b] = await Promise.all([chosenTimeZone(), chosenTimeZone()]);
    expect([a, b]).toEqual(["Asia/Omsk", "Asia/Omsk"]);
    await chosenTimeZone();
    expect(fake.callsOf("hv_api_request")).toHaveLength(1);

    timeZoneStore.clear();
    fake.on("hv_api_request", () => ({ timezone: "Mars/Olympus" }));
    expect(await chosenTimeZone()).toBeNull();
    expect(fake.callsOf("hv_api_request")).toHaveLength(2);

    setTimeZone("Asia/Irkutsk");
    expect(await chosenTimeZone()).toBe("Asia/Irkutsk");
    expect(fake.callsOf("hv_api_request")).toHaveLength(2);
  });
});

describe("devices and outside links", () => {
  it("device requests go through the meetings proxy with a null body and an encoded id", async () => {
    const fake = installFakeBridge();
    fake.on("meetings_api_request", () => null);
    await revokeSession("a/b c");
    await revokeOtherSessions();
    expect(fake.callsOf("meetings_api_request")).toEqual([
      { method: "DELETE", path: "/api/account/sessions/a%2Fb%20c", body: null },
      { method: "POST", path: "/api/account/sessions/revoke-others", body: null },
    ]);
  });

  it("an outside link opens, then home is minimised; a failed minimise is only logged", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fake = installFakeBridge();
    fake.on("plugin:opener|open_url", () => null);
    fake.on("home_minimize", () => Promise.reject("shortcut_return_unavailable"));
    await openOutsideLink("https://example.test/help");
    await flush();
    expect(fake.calls.map((c) => c.cmd)).toEqual(["plugin:opener|open_url", "home_minimize"]);
    expect(warn).toHaveBeenCalledWith("[home] home_minimize failed:", "shortcut_return_unavailable");
  });

  it("a refused link does not minimise", async () => {
    const fake = installFakeBridge();
    fake.on("plugin:opener|open_url", () => Promise.reject("not allowed"));
    await expect(openOutsideLink("file:///etc/passwd")).rejects.toBe("not allowed");
    expect(fake.callsOf("home_minimize")).toHaveLength(0);
  });
});
