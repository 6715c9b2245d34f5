import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { ChatList, ScrollPane, type OverlayAnswer } from "./lists";

// jsdom has no layout: the pane's geometry is scripted here.
const geo = { scrollHeight: 1000, clientHeight: 300, anchorTop: 700, anchorHeight: 100 };
const tops = new WeakMap<Element, number>();
const scrolls: number[] = [];
const saved: [string, PropertyDescriptor | undefined][] = [];

function define(name: string, descriptor: PropertyDescriptor & ThisType<HTMLElement>) {
  saved.push([name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name)]);
  Object.defineProperty(HTMLElement.prototype, name, { configurable: true, ...descriptor });
}

beforeAll(() => {
  const isScroll = (el: Element) => el.classList.contains("vir-scroll");
  define("scrollHeight", { get(this: HTMLElement) { return isScroll(this) ? geo.scrollHeight : 0; } });
  define("clientHeight", { get(this: HTMLElement) { return isScroll(this) ? geo.clientHeight : 0; } });
  define("offsetTop", { get(this: HTMLElement) { return this.hasAttribute("data-pin-anchor") ? geo.anchorTop : 0; } });
  define("offsetHeight", { get(this: HTMLElement) { return this.hasAttribute("data-pin-anchor") ? geo.anchorHeight : 0; } });
  define("scrollTop", {
    get(this: HTMLElement) { return tops.get(this) ?? 0; },
    set(this: HTMLElement, v: number) { tops.set(this, v); },
  });
  define("scrollTo", {
    value(this: HTMLElement, options: ScrollToOptions) {
      scrolls.push(options.top ?? 0);
      this.scrollTop = options.top ?? 0;
    },
  });
});
afterAll(() => {
  for (const [name, d] of saved.reverse()) {
    if (d) Object.defineProperty(HTMLElement.prototype, name, d);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  }
});

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  scrolls.length = 0;
});
afterEach(() => {
  vi.useRealTimers();
  bridge.uninstall();
});

const answer = (id: string, body: string): OverlayAnswer => ({ id, kind: "help", when: "00:01", body });

function chat(items: OverlayAnswer[]): ReactNode {
  return (
    <LocalizationProvider>
      <ScrollPane id="p" on pin>
        {() => <ChatList items={items} pin />}
      </ScrollPane>
    </LocalizationProvider>
  );
}

const pane = () => document.querySelector(".vir-scroll") as HTMLElement;
const spacer = () => document.querySelector("[data-pin-spacer]") as HTMLElement;

describe("chat pane", () => {
  it("a new answer scrolls to the top of the pane; a reader who scrolled up stays put while it grows", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(10_000);
    const { rerender, container } = render(chat([answer("a1", "Первый")]));
    await act(() => flush(20));
    await waitForCatalogue(container);
    expect(scrolls).toEqual([700]);
    expect(spacer().style.minHeight).toBe("200px");

    // After the ignore window the reader scrolls up.
    vi.setSystemTime(11_000);
    pane().scrollTop = 100;
    fireEvent.scroll(pane());
    rerender(chat([answer("a1", "Первый, и ещё текст")]));
    await act(() => flush(5));
    expect(pane().scrollTop).toBe(100);
    expect(scrolls).toEqual([700]);
    expect(screen.getByRole("button", { name: "Прокрутить вниз" })).toBeTruthy();

    // A new answer is pinned again.
    geo.anchorTop = 900;
    rerender(chat([answer("a1", "Первый, и ещё текст"), answer("a2", "Второй")]));
    await act(() => flush(5));
    expect(scrolls).toEqual([700, 900]);
    geo.anchorTop = 700;
  });

  it("the to-bottom button ends the pinning and empties the spacer", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(10_000);
    const { container } = render(chat([answer("a1", "Ответ")]));
    await act(() => flush(20));
    await waitForCatalogue(container);
    vi.setSystemTime(11_000);
    pane().scrollTop = 0;
    fireEvent.scroll(pane());
    fireEvent.click(screen.getByRole("button", { name: "Прокрутить вниз" }));
    expect(spacer().style.minHeight).toBe("0px");
    expect(scrolls[scrolls.length - 1]).toBe(1000);
  });
});

describe("stuck pane", () => {
  it("jumps to the bottom on every render until the reader scrolls up", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(10_000);
    const view = (n: number) => (
      <LocalizationProvider>
        <ScrollPane id="t" on>
          {() => <div>{"x".repeat(n)}</div>}
        </ScrollPane>
      </LocalizationProvider>
    );
    const { rerender, container } = render(view(1));
    await act(() => flush(20));
    await waitForCatalogue(container);
    expect(pane().scrollTop).toBe(1000);
    vi.setSystemTime(11_000);
    pane().scrollTop = 200;
    fireEvent.scroll(pane());
    rerender(view(2));
    expect(pane().scrollTop).toBe(200);
  });
});
