import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred } from "@/test/fake-bridge";
import { quickSettingsDefaults } from "@/lib/quick-settings";
import { QuickSettingsWriter, SETTINGS_WRITE_DELAY_MS } from "./settings-writer";

afterEach(() => vi.useRealTimers());

describe("overlay quick-settings writer", () => {
  it("writes once, 300 ms after the last change, with every changed field and the last value of each", async () => {
    vi.useFakeTimers();
    const write = vi.fn(async () => null);
    const writer = new QuickSettingsWriter(write);
    writer.change({ smart: true });
    await vi.advanceTimersByTimeAsync(SETTINGS_WRITE_DELAY_MS - 1);
    writer.change({ screenshots_master: true });
    writer.change({ smart: false });
    await vi.advanceTimersByTimeAsync(SETTINGS_WRITE_DELAY_MS - 1);
    expect(write).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(write).toHaveBeenCalledTimes(1);
    expect(write).toHaveBeenCalledWith({ smart: false, screenshots_master: true });
  });

  it("a flush writes what is pending at once and nothing later; a failed write is only logged", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const write = vi.fn(async () => Promise.reject(new Error("settings store unavailable")));
    const writer = new QuickSettingsWriter(write);
    writer.flush();
    expect(write).not.toHaveBeenCalled();
    writer.change({ smart: true });
    writer.flush();
    expect(write).toHaveBeenCalledWith({ smart: true });
    await vi.advanceTimersByTimeAsync(SETTINGS_WRITE_DELAY_MS * 2);
    expect(write).toHaveBeenCalledTimes(1);
  });

  it("keeps the page's own fields from the last change until its write has completed", async () => {
    vi.useFakeTimers();
    const gate = deferred<unknown>();
    const writer = new QuickSettingsWriter(() => gate.promise);
    const record = { ...quickSettingsDefaults, smart: true, mic_name: "Headset", stt_language_hints: ["de"] };
    const own = { smart: true, screenshots_master: true, mic_name: "Headset", loopback_name: "" };
    expect(writer.adoptable(record)).toEqual(own);
    writer.change({ smart: false });
    expect(writer.saving()).toBe(true);
    expect(writer.adoptable(record)).toEqual({});
    await vi.advanceTimersByTimeAsync(SETTINGS_WRITE_DELAY_MS);
    expect(writer.adoptable(record)).toEqual({}); // written, not yet answered
    gate.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(writer.saving()).toBe(false);
    expect(writer.adoptable(record)).toEqual(own);
  });

  it("a failed write ends the save too", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const writer = new QuickSettingsWriter(async () => Promise.reject(new Error("locked")));
    writer.change({ screenshots_master: false });
    writer.flush();
    await vi.waitFor(() => expect(writer.saving()).toBe(false));
  });
});
