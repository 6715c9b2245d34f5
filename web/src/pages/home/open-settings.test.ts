import { describe, expect, it, vi } from "vitest";
import { loadSettingsOpener } from "./open-settings";

describe("settings entry", () => {
  it("finds the module that exports the dialog opener, skipping ones that fail or lack it", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const open = vi.fn();
    const opener = await loadSettingsOpener({
      "/a.ts": () => Promise.reject(new Error("chunk failed")),
      "/b.ts": async () => ({}),
      "/c.ts": async () => ({ openSettingsModal: open }),
    });
    opener?.("shortcuts");
    expect(open).toHaveBeenCalledWith("shortcuts");
  });

  it("without a settings module there is nothing to open", async () => {
    expect(await loadSettingsOpener({})).toBeNull();
  });
});
