import { describe, expect, it } from "vitest";
import { migrateLegacyStorage } from "./storage-migration";

describe("overlay storage migration", () => {
  it("copies former entries whose new key is free, keeps the former ones and existing new ones", () => {
    localStorage.setItem("quarvelin.profile", "old-profile");
    localStorage.setItem("quarvelin.layout", "old-layout");
    localStorage.setItem("virel-assistant.layout", "new-layout");
    localStorage.setItem("other.key", "x");
    migrateLegacyStorage();
    expect(localStorage.getItem("virel-assistant.profile")).toBe("old-profile");
    expect(localStorage.getItem("virel-assistant.layout")).toBe("new-layout");
    expect(localStorage.getItem("quarvelin.profile")).toBe("old-profile");
    expect(localStorage.getItem("virel-assistant.key")).toBeNull();
  });

  it("ends silently when storage is missing or failing", () => {
    expect(() => migrateLegacyStorage(undefined)).not.toThrow();
    const broken = {
      get length(): number {
        throw new Error("SecurityError");
      },
    } as unknown as Storage;
    expect(() => migrateLegacyStorage(broken)).not.toThrow();
  });
});
