import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "@testing-library/react";
import { setMediaQuery } from "@/test/setup";
import { deferred, flush, installFakeBridge } from "@/test/fake-bridge";
import { detectShortcutContext, isModalOpen, setShortcutContext, useShortcutContextSync } from "./shortcut-context";

// jsdom lays nothing out; an element counts as rendered unless it or an ancestor is display:none.
beforeEach(() => {
  vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
    const hidden = this.closest('[style*="display: none"]');
    return (hidden ? [] : [{}]) as unknown as DOMRectList;
  });
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
});
afterEach(() => {
  document.body.innerHTML = "";
});

function page(html: string, focusSelector?: string) {
  document.body.innerHTML = html;
  if (focusSelector) (document.querySelector(focusSelector) as HTMLElement).focus();
}

describe("keyboard context", () => {
  it.each([
    ["nothing focused", "<button>x</button>", undefined, "normal"],
    ["a text field", "<input id=f>", "#f", "editing"],
    ["an editable element", '<div id=f contenteditable tabindex=0></div>', "#f", "editing"],
    ["contenteditable=false", '<div id=f contenteditable="false" tabindex=0></div>', "#f", "normal"],
    ["a text field inside an open dialog", '<div role="dialog"><input id=f></div>', "#f", "modal"],
    ["the recorder inside a dialog", '<div role="dialog"><div data-shortcut-capture><button id=f>rec</button></div></div>', "#f", "capture"],
    ["a dialog closed through data-state", '<div role="dialog" data-state="closed"><input id=f></div>', "#f", "editing"],
    ["a dialog inside a hidden element", '<div hidden><div role="dialog"></div></div>', undefined, "normal"],
    ["a dialog without a layout box", '<div style="display: none"><div role="menu"></div></div>', undefined, "normal"],
    ["an open popover", '<div data-slot="popover-content"></div>', undefined, "modal"],
    ["an aria-hidden menu", '<div aria-hidden="true"><div role="menu"></div></div>', undefined, "normal"],
  ])("%s gives %s", (_n, html, focus, expected) => {
    page(html, focus);
    expect(detectShortcutContext()).toBe(expected);
  });

  it("the recorder counts only while the document has focus", () => {
    page('<div data-shortcut-capture><button id=f>rec</button></div>', "#f");
    vi.mocked(document.hasFocus).mockReturnValue(false);
    expect(detectShortcutContext()).toBe("normal");
    expect(isModalOpen()).toBe(false);
  });
});

describe("setShortcutContext", () => {
  it("resolves without effect outside the shell", async () => {
    await expect(setShortcutContext("editing", false)).resolves.toBeUndefined();
  });

  it("sends one call at a time in call order, also after a failure", async () => {
    const bridge = installFakeBridge();
    const first = deferred();
    const answers: Promise<unknown>[] = [first.promise, Promise.resolve(null)];
    bridge.on("set_shortcut_context", () => answers.shift());
    const a = setShortcutContext("modal", false);
    const b = setShortcutContext("normal", true);
    await flush();
    expect(bridge.callsOf("set_shortcut_context")).toEqual([{ context: "modal", reducedMotion: false }]);
    first.reject("shortcut_runtime_unavailable");
    await expect(a).rejects.toBe("shortcut_runtime_unavailable");
    await b;
    expect(bridge.callsOf("set_shortcut_context")).toEqual([
      { context: "modal", reducedMotion: false },
      { context: "normal", reducedMotion: true },
    ]);
  });

  it("reduced motion defaults to the media query", async () => {
    const bridge = installFakeBridge();
    bridge.on("set_shortcut_context", () => null);
    setMediaQuery("(prefers-reduced-motion: reduce)", true);
    await setShortcutContext("normal");
    expect(bridge.callsOf("set_shortcut_context")).toEqual([{ context: "normal", reducedMotion: true }]);
  });
});

describe("useShortcutContextSync", () => {
  function Probe() {
    useShortcutContextSync();
    return <input id="field" />;
  }

  it("outside the shell it watches nothing, so a bridge that appears later hears nothing from it", async () => {
    const observe = vi.spyOn(MutationObserver.prototype, "observe");
    const { unmount } = render(<Probe />);
    const bridge = installFakeBridge();
    bridge.on("set_shortcut_context", () => null);
    (document.getElementById("field") as HTMLInputElement).focus();
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.appendChild(dialog);
    window.dispatchEvent(new Event("blur"));
    await flush();
    unmount();
    await flush();
    expect(observe).not.toHaveBeenCalled();
    expect(bridge.callsOf("set_shortcut_context")).toEqual([]);
    bridge.uninstall();
  });

  it("sends the context when it changes, resends after a failure, and sends normal on unmount", async () => {
    const bridge = installFakeBridge();
    let fail = false;
    bridge.on("set_shortcut_context", () => {
      if (fail) throw "shortcut_runtime_unavailable";
      return null;
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { unmount } = render(<Probe />);
    await flush();
    (document.getElementById("field") as HTMLInputElement).focus();
    await flush();
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    fail = true;
    document.body.appendChild(dialog);
    await flush();
    expect(error).toHaveBeenCalledWith("shortcut context failed:", "shortcut_runtime_unavailable");
    fail = false;
    dialog.setAttribute("data-state", "open"); // any watched change refreshes; the failed key was forgotten
    await flush();
    unmount();
    await flush();
    expect(bridge.callsOf("set_shortcut_context").map((a) => a.context)).toEqual(["normal", "editing", "modal", "modal", "normal"]);
  });
});
