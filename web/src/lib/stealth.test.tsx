import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { getStealthMode, onStealthChanged, setStealthMode, useStealthSwitch } from "./stealth";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

describe("stealth client", () => {
  it("wraps the two commands and the event", async () => {
    bridge.on("get_stealth_mode", () => false);
    bridge.on("set_stealth_mode", () => null);
    expect(await getStealthMode()).toBe(false);
    await setStealthMode(true);
    expect(bridge.callsOf("set_stealth_mode")).toEqual([{ enabled: true }]);
    const seen: boolean[] = [];
    await onStealthChanged((on) => seen.push(on));
    bridge.fire("stealth-changed", false);
    expect(seen).toEqual([false]);
  });

  it("the switch shows on until the mode is known, then follows the event", async () => {
    const mode = deferred<boolean>();
    bridge.on("get_stealth_mode", () => mode.promise);
    const { result, unmount } = renderHook(() => useStealthSwitch());
    expect(result.current[0]).toBe(true);
    await act(async () => {
      mode.resolve(false);
      await flush();
    });
    expect(result.current[0]).toBe(false);
    await act(async () => {
      bridge.fire("stealth-changed", true);
      await flush();
    });
    expect(result.current[0]).toBe(true);
    unmount();
  });

  it("a refused toggle flips back; a failing read leaves it on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    bridge.on("get_stealth_mode", () => Promise.reject("no"));
    const refused = deferred();
    bridge.on("set_stealth_mode", () => refused.promise);
    const { result, unmount } = renderHook(() => useStealthSwitch());
    await act(async () => flush());
    expect(result.current[0]).toBe(true);
    await act(async () => {
      result.current[1](false);
    });
    expect(result.current[0]).toBe(false);
    await act(async () => {
      refused.reject("protection UI worker disconnected");
      await flush();
    });
    expect(result.current[0]).toBe(true);
    expect(warn).toHaveBeenCalledWith("setStealthMode failed");
    unmount();
    warn.mockRestore();
  });
});
