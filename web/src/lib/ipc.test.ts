import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "@/test/fake-bridge";
import { BRIDGE_UNAVAILABLE, Channel, detectWindowsPlatform, emit, invoke, listen, signalPageReady } from "./ipc";

describe("bridge primitives on the injected globals", () => {
  it("invoke rejects with a fixed text outside the shell", async () => {
    await expect(invoke("get_status")).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it("listen registers through the event plugin and the unsubscribe function unlistens once", async () => {
    const bridge = installFakeBridge();
    const handler = vi.fn();
    const unlisten = await listen("capture-status", handler);
    const [listenArgs] = bridge.callsOf("plugin:event|listen");
    expect(listenArgs).toEqual({ event: "capture-status", target: "any", handler: expect.any(Number) });
    bridge.fire("capture-status", { running: true });
    expect(handler).toHaveBeenCalledWith({ event: "capture-status", id: expect.any(Number), payload: { running: true } });
    await unlisten();
    await unlisten();
    expect(bridge.callsOf("plugin:event|unlisten")).toEqual([{ event: "capture-status", eventId: expect.any(Number) }]);
  });

  it("emit sends the payload, null when omitted", async () => {
    const bridge = installFakeBridge();
    await emit("profiles:changed");
    await emit("open-settings", "general");
    expect(bridge.callsOf("plugin:event|emit")).toEqual([
      { event: "profiles:changed", payload: null },
      { event: "open-settings", payload: "general" },
    ]);
  });

  it("a channel argument travels as its callback marker and receives dispatched messages", async () => {
    const bridge = installFakeBridge();
    bridge.on("coach_stream", () => null);
    const messages: unknown[] = [];
    const channel = new Channel<string>((m) => messages.push(m));
    await invoke("coach_stream", { onEvent: channel, question: "q" });
    expect(bridge.callsOf("coach_stream")).toEqual([{ onEvent: `__CHANNEL__:${channel.id}`, question: "q" }]);
    window.__VIREL_IPC__!.dispatch(channel.id, "delta");
    expect(messages).toEqual(["delta"]);
  });

  it("signals readiness once per page", () => {
    const bridge = installFakeBridge();
    signalPageReady();
    signalPageReady();
    expect(bridge.readyCount).toBe(1);
  });
});

describe("isWindowsPlatform", () => {
  it.each([
    [{ os: "linux", windowsCompatible: true, features: [] }, true],
    [{ os: "linux", windowsCompatible: false, features: [] }, false],
  ])("follows the shell's descriptor %o", (descriptor, expected) => {
    window.__VIREL_PLATFORM__ = descriptor;
    expect(detectWindowsPlatform()).toBe(expected);
  });

  it.each([
    ["Win32", true],
    ["WINDOWS", true],
    ["Linux x86_64", false],
    ["MacIntel", false],
  ])("without a descriptor reads the platform text %s", (platform, expected) => {
    vi.spyOn(window.navigator, "platform", "get").mockReturnValue(platform);
    expect(detectWindowsPlatform()).toBe(expected);
  });
});
