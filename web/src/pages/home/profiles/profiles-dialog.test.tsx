import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import type { AssistantProfile } from "./client";
import { ProfilesDialog } from "./ProfilesDialog";
import { DEFAULT_SECTIONS, PROFILE_TEMPLATES } from "./templates";
import { ProfileMenu, openProfilesModal, profilesRequest } from "../settings";

vi.mock("../auth", () => ({
  profileStore: { profile: null },
  useAuth: () => ({ user: null, logout: () => Promise.resolve() }),
}));

const p = (id: string, over: Partial<AssistantProfile> = {}): AssistantProfile => ({
  id, name: id, prompt: "", notes_template: null, is_auto: false, is_default: false, is_active: false, sort_order: 0, ...over,
});

interface Call { method: string; path: string; body: unknown }

// A small in-memory profiles service; `failNext` makes the next request of a method fail.
let store: AssistantProfile[];
let calls: Call[];
let failNext: Record<string, number>;
let bridge: FakeBridge;

function serve(args: Record<string, unknown>): unknown {
  const call = { method: String(args.method), path: String(args.path), body: args.body } as Call;
  calls.push(call);
  if ((failNext[call.method] ?? 0) > 0) {
    failNext[call.method]!--;
    throw "HTTP 500: down";
  }
  const id = decodeURIComponent(call.path.split("/")[3] ?? "");
  switch (call.method) {
    case "GET":
      return store.map((x) => ({ ...x }));
    case "POST":
      if (call.path.endsWith("/set-active")) {
        store = store.map((x) => ({ ...x, is_active: x.id === id }));
        return store.find((x) => x.id === id);
      } else {
        const made = p(`new-${store.length}`, call.body as Partial<AssistantProfile>);
        store.push(made);
        return made;
      }
    case "PATCH":
      store = store.map((x) => (x.id === id ? { ...x, ...(call.body as object) } : x));
      return store.find((x) => x.id === id);
    case "DELETE": {
      const was = store.find((x) => x.id === id);
      store = store.filter((x) => x.id !== id);
      if (was?.is_active && store[0]) store[0].is_active = true;
      return null;
    }
  }
  return null;
}

const of = (method: string) => calls.filter((c) => c.method === method);
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const type = (sel: string, value: string) => fireEvent.change($(sel)!, { target: { value } });
const advance = async (ms: number) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

// Deletes the profile on screen through its actions menu (the undo notice then starts).
const deleteShownProfile = () => {
  fireEvent.click($("[data-profile-actions]")!);
  fireEvent.click($("[data-profile-delete]")!);
};

let onClose: ReturnType<typeof vi.fn<() => void>>;
async function mount() {
  onClose = vi.fn();
  const view = render(
    <LocalizationProvider>
      <ProfilesDialog onClose={onClose} />
    </LocalizationProvider>,
  );
  await waitForCatalogue(view.container);
  await waitFor(() => expect($("[data-profiles-skeleton]")).toBeNull());
  return view;
}

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  store = [p("base", { is_auto: true, is_active: true }), p("sales", { name: "Sales" }), p("hr", { name: "HR" })];
  calls = [];
  failNext = {};
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru", output_locale: "ru" }));
  bridge.on("meetings_api_request", serve);
  bridge.on("kb_list", () => ({ docs: [] }));
});
afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("profiles dialog", () => {
  it("selects the active profile on open and shows the base page read-only", async () => {
    await mount();
    expect($("[data-profile-entry=base]")!.getAttribute("aria-current")).toBe("true");
    expect($("[data-profile-entry=base]")!.textContent).toContain("Базовый");
    expect($("[data-profile-page=base]")).not.toBeNull();
    expect($("[data-profile-name]")).toBeNull();
    await waitFor(() => expect($("[data-base-kb]")!.textContent).toContain("Готовые материалы уже подключены"));
  });

  it("a failed read of the base documents shows the fallback once, not a read loop", async () => {
    bridge.on("kb_list", () => Promise.reject("HTTP 502: bad gateway"));
    await mount();
    await waitFor(() => expect($("[data-profiles-error]")!.textContent).toContain("Не удалось выполнить действие. Повторите попытку."));
    await advance(1000);
    expect(bridge.callsOf("kb_list")).toHaveLength(1);
    expect($("[data-base-kb]")!.textContent).toContain("Готовые материалы уже подключены");
  });

  it("shows the load failure centred with a close button", async () => {
    failNext.GET = 1;
    await mount();
    expect($("[data-profiles-load-error]")!.textContent).toContain("Не удалось загрузить профили. Повторите попытку.");
  });

  it("merges edits of different fields into one save", async () => {
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    // The clock stands still from here, so only the advances below move the autosave timer.
    vi.useRealTimers();
    vi.useFakeTimers();
    type("[data-profile-name]", "Deals");
    await advance(300);
    type("[data-profile-prompt]", "Be brief");
    await advance(499);
    expect(of("PATCH")).toEqual([]);
    await advance(1);
    expect(of("PATCH")).toHaveLength(1);
    expect(of("PATCH")[0]).toEqual({ method: "PATCH", path: "/api/profiles/sales", body: { name: "Deals", prompt: "Be brief" } });
  });

  it("closing sends pending edits first and stays open with a retry when that fails", async () => {
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    type("[data-profile-name]", "Deals");
    failNext.PATCH = 1;
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect($("[data-profiles-retry]")).not.toBeNull());
    expect(onClose).not.toHaveBeenCalled();
    expect($("[data-profiles-error]")!.textContent).toContain("Сохранение не завершено. Изменения остались в форме.");
    expect(of("PATCH")).toHaveLength(1);
    // No retry happens on its own.
    await advance(2000);
    expect(of("PATCH")).toHaveLength(1);

    fireEvent.click($("[data-profiles-retry]")!);
    await waitFor(() => expect($("[data-profiles-error]")).toBeNull());
    expect(of("PATCH").map((c) => c.body)).toEqual([{ name: "Deals" }, { name: "Deals" }]);
    fireEvent.mouseDown($("[data-profiles-backdrop]")!);
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(of("PATCH")).toHaveLength(2);
  });

  it.each([
    ["a profile that never had a template gets the defaults", null, 5, DEFAULT_SECTIONS.map((s) => ({ ...s }))],
    ["an emptied template gets one blank section, which is not sent", [], 1, []],
  ])("adding a section: %s", async (_name, template, rows, sent) => {
    store[1]!.notes_template = template;
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    fireEvent.click($("[data-section-add]")!);
    expect(document.querySelectorAll("[data-section-row]")).toHaveLength(rows);
    await advance(500);
    await waitFor(() => expect(of("PATCH")).toHaveLength(1));
    expect(of("PATCH")[0]!.body).toEqual({ notes_template: sent });
  });

  it("deleting a section asks first; Escape dismisses only the question; the answer removes the section", async () => {
    store[1]!.notes_template = [{ title: "Цены", hint: "" }, { title: "", hint: "Что мешает" }, { title: "Риски", hint: "" }];
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    fireEvent.click(document.querySelectorAll("[data-section-delete]")[1]!);
    expect($("[data-section-confirm]")!.textContent).toContain("Раздел «Без названия» пропадёт из шаблона итога. Вернуть не получится.");
    fireEvent.keyDown(window, { key: "Escape" });
    expect($("[data-section-confirm]")).toBeNull();
    await advance(10);
    expect(onClose).not.toHaveBeenCalled();
    expect(document.querySelectorAll("[data-section-row]")).toHaveLength(3);

    fireEvent.click(document.querySelectorAll("[data-section-delete]")[0]!);
    expect($("[data-section-confirm]")!.textContent).toContain("«Цены»");
    fireEvent.click($("[data-section-confirm-delete]")!);
    expect(document.querySelectorAll("[data-section-row]")).toHaveLength(2);
    await advance(500);
    await waitFor(() => expect(of("PATCH")).toHaveLength(1));
    expect(of("PATCH")[0]!.body).toEqual({ notes_template: [{ title: "Риски", hint: "" }] });
  });

  it("an own profile shows its knowledge base; Escape in a document preview closes only the preview", async () => {
    bridge.on("kb_list", (a) => ({ docs: a.profileId === "sales" ? [{ doc_id: "d1", doc_name: "Prices.txt", chunks: 1, bytes: 10 }] : [] }));
    bridge.on("kb_doc_text", () => ({ doc_name: "Prices.txt", text: "A\nB" }));
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    await waitFor(() => expect($("[data-profile-kb-slot] [data-kb-doc=d1]")).not.toBeNull());
    fireEvent.click($("[data-kb-doc=d1] [data-kb-open]")!);
    await waitFor(() => expect($("[data-kb-preview-text]")).not.toBeNull());
    fireEvent.keyDown($("[data-kb-preview-close]")!, { key: "Escape" });
    expect($("[data-kb-preview]")).toBeNull();
    await advance(10);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown($("[data-profile-name]")!, { key: "Escape" });
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
  });

  it("undo puts a deleted profile back in place without a request; the time-out deletes it", async () => {
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    vi.useRealTimers();
    vi.useFakeTimers();
    deleteShownProfile();
    expect($("[data-profile-entry=sales]")).toBeNull();
    expect($("[data-undo-notice=profdel-sales]")!.textContent).toContain("«Sales»");
    await advance(1000);
    expect($("[data-undo-seconds]")!.textContent).toContain("5");
    fireEvent.click($("[data-undo-button]")!);
    const order = [...document.querySelectorAll("[data-profile-entry]")].map((e) => e.getAttribute("data-profile-entry"));
    expect(order).toEqual(["base", "sales", "hr"]);
    await advance(7000);
    expect(of("DELETE")).toEqual([]);

    deleteShownProfile();
    await advance(5999);
    expect(of("DELETE")).toEqual([]);
    await advance(1);
    await advance(0);
    expect(of("DELETE").map((c) => c.path)).toEqual(["/api/profiles/sales"]);
    expect($("[data-undo-notice]")).toBeNull();
  });

  it("deleting the active profile announces the new active one; a failed delete restores it", async () => {
    store = [p("a", { is_active: true }), p("b")];
    await mount();
    deleteShownProfile();
    await advance(6000);
    await waitFor(() => expect(bridge.callsOf("plugin:event|emit").map((a) => a.event)).toContain("profiles:active-changed"));

    fireEvent.click($("[data-profile-entry=b]")!);
    failNext.DELETE = 1;
    deleteShownProfile();
    fireEvent.click($("[data-undo-notice] button[aria-label]")!);
    await waitFor(() => expect($("[data-profiles-error]")!.textContent).toContain("Не удалось удалить профиль. Повторите попытку."));
    expect($("[data-profile-entry=b]")).not.toBeNull();
  });

  it("a second deletion inside its undo window stays out of the list the first one reads back", async () => {
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    deleteShownProfile();
    fireEvent.click($("[data-profile-entry=hr]")!);
    fireEvent.click($("[data-profile-actions]")!);
    // Starting the second removal closes the first notice, which deletes and reads the list again.
    fireEvent.click($("[data-profile-delete]")!);
    await waitFor(() => expect(of("GET")).toHaveLength(2));
    await flush();
    expect($("[data-profile-entry=hr]")).toBeNull();
    expect($("[data-undo-notice=profdel-hr]")).not.toBeNull();
    fireEvent.click($("[data-undo-button]")!);
    expect(document.querySelectorAll("[data-profile-entry=hr]")).toHaveLength(1);
    expect(of("DELETE").map((c) => c.path)).toEqual(["/api/profiles/sales"]);
  });

  it("a failed activation restores the previous active profile", async () => {
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    failNext.POST = 1;
    fireEvent.click($("[data-profile-activate]")!);
    await waitFor(() => expect($("[data-profiles-error]")!.textContent).toContain("Не удалось сделать профиль активным."));
    expect($("[data-profile-entry=base] [data-profile-active-mark]")).not.toBeNull();
    expect($("[data-profile-entry=sales] [data-profile-active-mark]")).toBeNull();
  });

  it("a save answering after newer typing keeps the newer text in the form and sends it next", async () => {
    const held: (() => void)[] = [];
    bridge.on("meetings_api_request", (a) =>
      a.method === "PATCH" ? new Promise((resolve) => held.push(() => resolve(serve(a)))) : serve(a),
    );
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    vi.useRealTimers();
    vi.useFakeTimers();
    type("[data-profile-name]", "Dea");
    await advance(500);
    expect(held).toHaveLength(1);
    type("[data-profile-name]", "Deals");
    await act(async () => held.shift()!());
    await advance(0);
    expect($<HTMLInputElement>("[data-profile-name]")!.value).toBe("Deals");
    expect($("[data-profile-entry=sales]")!.textContent).toBe("Deals");
    await advance(500);
    expect(held).toHaveLength(1);
    await act(async () => held.shift()!());
    expect(of("PATCH").map((c) => c.body)).toEqual([{ name: "Dea" }, { name: "Deals" }]);
    expect($<HTMLInputElement>("[data-profile-name]")!.value).toBe("Deals");
  });

  it("a failed activation puts back only the active mark, not text typed while it ran", async () => {
    const held: (() => void)[] = [];
    bridge.on("meetings_api_request", (a) =>
      a.method === "PATCH" ? new Promise((resolve) => held.push(() => resolve(serve(a)))) : serve(a),
    );
    await mount();
    fireEvent.click($("[data-profile-entry=sales]")!);
    type("[data-profile-name]", "Deals");
    failNext.POST = 1;
    fireEvent.click($("[data-profile-activate]")!);
    await waitFor(() => expect(held).toHaveLength(1));
    type("[data-profile-name]", "Deals 2");
    await act(async () => held.shift()!());
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held.shift()!());
    await waitFor(() => expect($("[data-profiles-error]")!.textContent).toContain("Не удалось сделать профиль активным."));
    expect($<HTMLInputElement>("[data-profile-name]")!.value).toBe("Deals 2");
    expect($("[data-profile-entry=base] [data-profile-active-mark]")).not.toBeNull();
    expect($("[data-profile-entry=sales] [data-profile-active-mark]")).toBeNull();
  });

  it("a deletion the service took stays done when the list cannot be read afterwards", async () => {
    store = [p("a", { is_active: true }), p("b")];
    await mount();
    deleteShownProfile();
    failNext.GET = 1;
    fireEvent.click($("[data-undo-notice] button[aria-label]")!);
    await waitFor(() => expect($("[data-profiles-error]")!.textContent).toContain("Не удалось загрузить профили. Повторите попытку."));
    expect(of("DELETE").map((c) => c.path)).toEqual(["/api/profiles/a"]);
    expect($("[data-profile-entry=a]")).toBeNull();
    await waitFor(() => expect(bridge.callsOf("plugin:event|emit").map((a) => a.event)).toContain("profiles:active-changed"));
  });

  it("creates a profile from a template and selects it", async () => {
    await mount();
    fireEvent.click($("[data-profiles-templates]")!);
    const tpl = PROFILE_TEMPLATES[2]!;
    fireEvent.click($(`[data-template="${tpl.name}"]`)!);
    expect($("[data-template-preview]")!.textContent).toContain("Файлы добавите после создания профиля.");
    fireEvent.click($("[data-template-create]")!);
    await waitFor(() => expect($("[data-profile-page=own]")).not.toBeNull());
    expect(of("POST")[0]!.body).toEqual({ name: tpl.name, prompt: tpl.prompt, notes_template: tpl.sections.map((s) => ({ ...s })) });
    expect($<HTMLInputElement>("[data-profile-name]")!.value).toBe(tpl.name);
    await flush();
  });

  // The service is outside input: a half-made profile may come with fields of any type. Each one
  // must still open as an editable page, both when created and when picked from the list.
  it.each([
    ["an empty text", ""],
    ["null", null],
    ["a number", 7],
    ["an object", { title: "x" }],
    ["a list with junk items", [null, 3, { title: 5, hint: "h" }, { title: "Kept", hint: "ok" }]],
  ])("a profile whose notes_template is %s opens without breaking the dialog", async (_name, notesTemplate) => {
    store.push({ ...p("odd", { name: "Odd" }), notes_template: notesTemplate as never, prompt: 12 as never, is_active: "yes" as never });
    const made = (body: unknown) => ({ ...p("made"), ...(body as object), notes_template: notesTemplate, sort_order: "1" });
    const plain = serve;
    bridge.on("meetings_api_request", (args) => {
      const answer = plain(args);
      return args.method === "POST" && args.path === "/api/profiles" ? made(args.body) : answer;
    });
    await mount();

    fireEvent.click($("[data-profiles-create]")!);
    await waitFor(() => expect($("[data-profile-page=own]")).not.toBeNull());
    expect($<HTMLInputElement>("[data-profile-name]")!.value).toBe("Новый профиль");

    fireEvent.click($("[data-profile-entry=odd]")!);
    await waitFor(() => expect($<HTMLInputElement>("[data-profile-name]")!.value).toBe("Odd"));
    expect($<HTMLTextAreaElement>("[data-profile-prompt]")!.value).toBe("");
    const titles = [...document.querySelectorAll<HTMLInputElement>("[data-section-title]")].map((i) => i.value);
    expect(titles).toEqual(Array.isArray(notesTemplate) ? ["", "Kept"] : []);
    // A template that was not a list counts as none of its own: adding fills in the defaults.
    if (!Array.isArray(notesTemplate)) {
      fireEvent.click($("[data-section-add]")!);
      expect(document.querySelectorAll("[data-section-row]")).toHaveLength(DEFAULT_SECTIONS.length);
      await advance(600);
      await waitFor(() => expect(of("PATCH").at(-1)?.body).toMatchObject({ notes_template: DEFAULT_SECTIONS.map((s) => ({ ...s })) }));
    }
    await flush();
  });

  it("a creation answered with something that is not a profile shows the dialog's own failure", async () => {
    const plain = serve;
    bridge.on("meetings_api_request", (args) => (args.method === "POST" ? "" : plain(args)));
    await mount();
    fireEvent.click($("[data-profiles-create]")!);
    await waitFor(() => expect($("[data-profiles-error]")!.textContent).toContain("Не удалось создать профиль. Повторите попытку."));
    expect($("[data-profile-page=base]")).not.toBeNull();
  });

  it("opens from a request made before the menu mounted and gives focus back on close", async () => {
    const origin = document.createElement("button");
    document.body.append(origin);
    try {
      openProfilesModal(origin);
      const view = render(
        <LocalizationProvider>
          <ProfileMenu />
        </LocalizationProvider>,
      );
      await waitForCatalogue(view.container);
      await waitFor(() => expect($("[data-profiles-dialog]")).not.toBeNull());
      await waitFor(() => expect($("[data-profiles-skeleton]")).toBeNull());
      fireEvent.click($("[data-profiles-close]")!);
      await waitFor(() => expect($("[data-profiles-dialog]")).toBeNull());
      expect(profilesRequest.wanted).toBe(false);
      await waitFor(() => expect(document.activeElement).toBe(origin));

      // Opened by the event alone, focus goes back to whatever had it.
      const other = document.createElement("button");
      document.body.append(other);
      other.focus();
      act(() => {
        window.dispatchEvent(new CustomEvent("vir:open-profiles"));
      });
      await waitFor(() => expect($("[data-profiles-skeleton]")).toBeNull());
      origin.focus();
      fireEvent.keyDown(window, { key: "Escape" });
      await waitFor(() => expect($("[data-profiles-dialog]")).toBeNull());
      await waitFor(() => expect(document.activeElement).toBe(other));
      other.remove();
    } finally {
      origin.remove();
    }
  });
});
