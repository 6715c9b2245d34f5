import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { deferred, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import type { MeetingRecord } from "@/lib/meetings";
import { MeetingSearch, SEARCH_DEBOUNCE_MS, SEARCH_MAX_RESULTS, searchRows } from "./meeting-search";

const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
});
afterEach(() => {
  vi.useRealTimers();
  bridge.uninstall();
});

async function mount(search: (text: string) => Promise<MeetingRecord[]>, openMeeting = vi.fn()) {
  const utils = render(
    <LocalizationProvider>
      <MeetingSearch search={search} openMeeting={openMeeting} />
    </LocalizationProvider>,
  );
  await waitForCatalogue(utils.container);
  vi.useFakeTimers();
  const field = screen.getByRole("searchbox");
  const type = async (text: string) => {
    fireEvent.change(field, { target: { value: text } });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS);
    });
  };
  return { ...utils, field, type, openMeeting };
}

describe("meeting search rows", () => {
  it("keeps valid ids once each, in the service's order, up to the cap", () => {
    const items: MeetingRecord[] = [
      { id: id(2), title: "B" },
      { id: "../../api/account", title: "forged" },
      { id: id(1), title: "A" },
      { id: id(2), title: "B again" },
      ...Array.from({ length: 40 }, (_, i) => ({ id: id(100 + i), title: `m${i}` })),
    ];
    const rows = searchRows(items);
    expect(rows.slice(0, 3).map((r) => r.title)).toEqual(["B", "A", "m0"]);
    expect(rows).toHaveLength(SEARCH_MAX_RESULTS);
  });
});

describe("meeting search field", () => {
  it("searches the trimmed text once typing pauses, and opens the chosen meeting", async () => {
    const search = vi.fn(async () => [{ id: id(1), title: "Планёрка" }]);
    const { type, openMeeting, field } = await mount(search);
    await type("  план ");
    expect(search).toHaveBeenCalledTimes(1);
    expect(search).toHaveBeenCalledWith("план");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(openMeeting).toHaveBeenCalledWith(id(1));
    expect((field as HTMLInputElement).value).toBe("");
  });

  it("an answer for an older text never replaces the newer one's list", async () => {
    const first = deferred<MeetingRecord[]>();
    const search = vi.fn((text: string) => (text === "a" ? first.promise : Promise.resolve([{ id: id(2), title: "новое" }])));
    const { type, container } = await mount(search);
    await type("a");
    await type("ab");
    await act(async () => {
      first.resolve([{ id: id(1), title: "старое" }]);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(container.querySelector(`[data-search-result="${id(2)}"]`)).not.toBeNull();
    expect(container.querySelector(`[data-search-result="${id(1)}"]`)).toBeNull();
  });

  it.each([
    ["no match", async () => [], "Ничего не найдено"],
    ["a failed request", async () => Promise.reject(new Error("HTTP 503: down")), "Поиск недоступен"],
  ])("%s says so", async (_name, search, text) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { type } = await mount(search as (t: string) => Promise<MeetingRecord[]>);
    await type("x");
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("an empty field sends nothing and Escape clears the list", async () => {
    const search = vi.fn(async () => [{ id: id(1), title: "A" }]);
    const { type, field, container } = await mount(search);
    await type("   ");
    expect(search).not.toHaveBeenCalled();
    await type("a");
    expect(container.querySelector("[data-search-results]")).not.toBeNull();
    fireEvent.keyDown(field, { key: "Escape" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(container.querySelector("[data-search-results]")).toBeNull();
  });
});
