import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { deferred, flush, installFakeBridge, type FakeBridge } from "@/test/fake-bridge";
import { quickSettingsDefaults } from "../quick-settings";
import * as catalog from "./catalog";
import { interpolate, loadCatalog, loadReviewCatalog } from "./catalog";
import { localeFromQuery, localeFromSettings, localeTags, normalizeLocale } from "./locales";
import { LocalizationProvider, useLocalization, type LocalizationValue } from "./provider";
import { pseudoLocalize } from "./pseudo";

describe("normalizeLocale", () => {
  it.each([
    [undefined, undefined],
    ["", undefined],
    ["pt_BR", "pt-BR"],
    ["PT-br", "pt-BR"],
    ["pt", "pt-BR"],
    ["pt-PT", undefined],
    ["en-GB", "en"],
    ["de-AT", "de"],
    ["  ja  ", "ja"],
    ["KO", "ko"],
    ["en-XA", undefined],
    ["en_xa", undefined],
    ["zh", undefined],
    ["ru_RU", "ru"],
  ])("%s gives %s", (value, tag) => {
    expect(normalizeLocale(value)).toBe(tag);
  });

  it("localeFromSettings falls back to English", () => {
    expect(localeFromSettings(null)).toBe("en");
    expect(localeFromSettings({ ui_locale: "en-XA" })).toBe("en");
    expect(localeFromSettings({ ui_locale: "fr-CA" })).toBe("fr");
  });

  it.each([
    ["?locale=en-XA", "en-XA"],
    ["?locale=en-xa", "ru"],
    ["", "ru"],
    ["?locale=de", "de"],
    ["?locale=pt_br", "pt-BR"],
    ["?locale=xx", "ru"],
  ])("localeFromQuery(%s) gives %s", (query, tag) => {
    expect(localeFromQuery(query)).toBe(tag);
  });
});

describe("pseudoLocalize and interpolate", () => {
  it.each([
    ["Not now", "［Ñöŧ ñöŵ ~~~］"],
    ["Quiz", "［ʠüïž ~~~］"],
    ["{used} of {limit}", "［{used} öƒ {limit} ~~~~~~］"],
    ["", "［ ~~~］"],
    ["Привет, world 123!", "［Привет, ŵöřľð 123! ~~~~~~］"],
  ])("%s becomes %s", (text, pseudo) => {
    expect(pseudoLocalize(text)).toBe(pseudo);
  });

  it.each([
    ["Ещё: {count}", { count: 0 }, "Ещё: 0"],
    ["Ещё: {count}", undefined, "Ещё: {count}"],
    ["{used} из {limit}", { used: 3, limit: null }, "3 из {limit}"],
    ["{a}{a}", { a: "x" }, "xx"],
    ["{toString}", {}, "{toString}"],
    ["{ bad }", { bad: 1 }, "{ bad }"],
  ])("%s with %o gives %s", (text, params, out) => {
    expect(interpolate(text, params)).toBe(out);
  });
});

describe("catalogue loading", () => {
  it("overlays the keyed texts on the locale's catalogue", async () => {
    const de = await loadCatalog("de");
    expect(de["Открыть"]).toBe("Öffnen");
    expect(de["meeting_prompt.not_now"]).toBe("Nicht jetzt");
    expect(de["transcript.draft"]).toBe("Entwurf");
  });

  it("the review catalogue of the pseudo-locale is English, pseudo-localised, with the same keys", async () => {
    const [en, pseudo] = await Promise.all([loadCatalog("en"), loadReviewCatalog("en-XA")]);
    expect(Object.keys(pseudo)).toEqual(Object.keys(en));
    expect(pseudo["meeting_prompt.not_now"]).toBe("［Ñöŧ ñöŵ ~~~］");
  });
});

describe("LocalizationProvider", () => {
  let bridge: FakeBridge;
  let ctx: LocalizationValue;
  function Probe({ text = "Открыть", params }: { text?: string; params?: Record<string, unknown> }) {
    ctx = useLocalization();
    return <p data-testid="text">{ctx.t(text, params)}</p>;
  }
  const shown = () => screen.getByTestId("text").textContent;
  // Loads go through the module loader, whose timing varies with machine load: wait for the state.
  const expectShown = (text: string) => waitFor(() => expect(shown()).toBe(text));

  // The first import of a catalogue module is slow under the test transformer; warm them all so
  // that the ordering tests below control every load themselves.
  beforeAll(async () => {
    await Promise.all(localeTags.map((tag) => loadCatalog(tag)));
  });

  beforeEach(() => {
    bridge = installFakeBridge();
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    document.documentElement.removeAttribute("lang");
  });

  it("shows the loading indicator, then the interface language of the settings", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "pt_BR" }));
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    await expectShown("Abrir");
    expect(ctx.locale).toBe("pt-BR");
    expect(document.documentElement.lang).toBe("pt-BR");
  });

  it.each([
    ["no settings file", () => null, "Open"],
    ["a stored pseudo-locale", () => ({ ui_locale: "en-XA" }), "Open"],
    ["pt-PT", () => ({ ui_locale: "pt-PT" }), "Open"],
    ["a failed read", () => { throw "настройки не прочитались: EACCES"; }, "Open"],
  ])("falls back to English for %s", async (_n, answer, text) => {
    bridge.on("get_quick_settings", answer);
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown(text);
  });

  it("t of an unknown text returns the text itself with its placeholders filled", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "de" }));
    render(<LocalizationProvider><Probe text="Нет такого ключа: {count}" params={{ count: 0 }} /></LocalizationProvider>);
    await expectShown("Нет такого ключа: 0");
  });

  it("useLocalization outside a provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useLocalization must be used inside LocalizationProvider");
  });

  it("follows a language change made in any window", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown("Open");
    act(() => bridge.fire("quick-settings-changed", { ...quickSettingsDefaults, ui_locale: "ko" }));
    await expectShown("열기");
    expect(document.documentElement.lang).toBe("ko");
  });

  it("the newest request wins even when an older load finishes later", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown("Open");
    const slowFr = deferred<catalog.Messages>();
    const real = catalog.loadCatalog;
    const spy = vi.spyOn(catalog, "loadCatalog").mockImplementation((tag) => (tag === "fr" ? slowFr.promise : real(tag)));
    act(() => bridge.fire("quick-settings-changed", { ui_locale: "fr" }));
    act(() => bridge.fire("quick-settings-changed", { ui_locale: "it" }));
    await expectShown("Apri");
    slowFr.resolve(await real("fr"));
    await act(flush);
    expect(shown()).toBe("Apri");
    spy.mockRestore();
  });

  it("selectLocale stores the choice and applies it; two quick choices end in the second", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
    bridge.on("patch_quick_settings", (args) => ({ ...quickSettingsDefaults, ...(args.patch as object) }));
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown("Open");
    const real = catalog.loadCatalog;
    const slowDe = deferred<catalog.Messages>();
    const spy = vi.spyOn(catalog, "loadCatalog").mockImplementation((tag) => (tag === "de" ? slowDe.promise : real(tag)));
    let first!: Promise<string>;
    let second!: Promise<string>;
    act(() => {
      first = ctx.selectLocale("de-AT");
      second = ctx.selectLocale("ES");
    });
    await act(flush);
    slowDe.resolve(await real("de"));
    await act(async () => {
      expect(await first).toBe("de");
      expect(await second).toBe("es");
    });
    await expectShown("Abrir");
    expect(bridge.callsOf("patch_quick_settings")).toEqual([
      { patch: { ui_locale: "es", ui_locale_initialized: true, ui_locale_pending_sync: false } },
    ]);
    spy.mockRestore();
  });

  it("selectLocale rejects when the setting cannot be stored and keeps the language", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
    bridge.on("patch_quick_settings", () => {
      throw "settings atomic write failed: EROFS";
    });
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown("Open");
    await act(async () => {
      await expect(ctx.selectLocale("ja")).rejects.toBe("settings atomic write failed: EROFS");
    });
    expect(shown()).toBe("Open");
  });

  it("shows the failure screen when no catalogue can be loaded at start", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "ja" }));
    const spy = vi.spyOn(catalog, "loadCatalog").mockRejectedValue(new Error("chunk load failed"));
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await waitFor(() => expect(screen.getByRole("alert")).toBeTruthy());
    expect(screen.getByRole("alert").textContent).toContain("An error occurred during loading.");
    expect(console.warn).toHaveBeenCalledWith("[locale] initial catalog failed:", expect.any(Error));
    spy.mockRestore();
  });

  it("a failed load after a language was applied keeps the current language", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "fr" }));
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown("Ouvrir");
    const spy = vi.spyOn(catalog, "loadCatalog").mockRejectedValue(new Error("chunk load failed"));
    act(() => bridge.fire("quick-settings-changed", { ui_locale: "de" }));
    await waitFor(() => expect(console.warn).toHaveBeenCalledWith("[locale] settings event catalog failed:", expect.any(Error)));
    expect(shown()).toBe("Ouvrir");
    expect(screen.queryByRole("alert")).toBeNull();
    spy.mockRestore();
  });

  it("a forced pseudo-locale shows content at once, reads no settings, and reports locale en with lang en-XA", async () => {
    render(<LocalizationProvider forcedLocale="en-XA"><Probe text="meeting_prompt.not_now" /></LocalizationProvider>);
    expect(shown()).toBe("Not now");
    await expectShown("［Ñöŧ ñöŵ ~~~］");
    expect(ctx.locale).toBe("en");
    expect(document.documentElement.lang).toBe("en-XA");
    expect(bridge.callsOf("get_quick_settings")).toEqual([]);
    expect(bridge.callsOf("plugin:event|listen")).toEqual([]);
  });

  it("a refused change listener is logged and the page goes on", async () => {
    bridge.on("get_quick_settings", () => ({ ui_locale: "it" }));
    bridge.on("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    render(<LocalizationProvider><Probe /></LocalizationProvider>);
    await expectShown("Apri");
    expect(console.warn).toHaveBeenCalledWith("[locale] settings listener failed:", "Command plugin:event|listen not allowed by ACL");
  });
});
