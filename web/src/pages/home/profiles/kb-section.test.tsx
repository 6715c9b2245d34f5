import { Blob as NodeBlob } from "node:buffer";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { deferred, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import type { KbDoc } from "@/lib/native";
import { KnowledgeBaseSection } from "./KnowledgeBaseSection";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: vi.fn() } }));

const FALLBACK = "Не удалось выполнить действие. Повторите попытку.";
const doc = (id: string, bytes = 2048): KbDoc => ({ doc_id: id, doc_name: `${id}.txt`, chunks: 1, bytes });

// jsdom's Blob cannot hand its bytes back; Node's can, and the section only needs name, size and bytes.
const file = (name: string, text = "hi") => Object.assign(new NodeBlob([text]), { name }) as unknown as File;
const sized = (name: string, size: number) => ({ name, size, arrayBuffer: () => Promise.reject(new Error("not read")) }) as unknown as File;

let bridge: FakeBridge;
let docs: Record<string, KbDoc[]>;
let usage: Record<string, { used_bytes: number; max_bytes: number }>;

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  toastError.mockReset();
  docs = { p1: [doc("a"), doc("b"), doc("c")] };
  usage = { p1: { used_bytes: 3 * 2048, max_bytes: 50 * 1024 * 1024 } };
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru", output_locale: "ru" }));
  bridge.on("kb_list", (a) => ({ docs: (docs[String(a.profileId)] ?? []).map((d) => ({ ...d })) }));
  bridge.on("kb_usage", (a) => usage[String(a.profileId)] ?? { used_bytes: 0, max_bytes: 0 });
  bridge.on("kb_delete", (a) => {
    const id = String(a.profileId);
    docs[id] = (docs[id] ?? []).filter((d) => d.doc_id !== a.docId);
    return null;
  });
  bridge.on("kb_upload", (a) => {
    const made = { doc_id: `up-${String(a.name)}`, doc_name: String(a.name), chunks: 1, bytes: 10 };
    docs[String(a.profileId)]!.push(made);
    return made;
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const rows = () => [...document.querySelectorAll("[data-kb-doc]")].map((r) => r.getAttribute("data-kb-doc"));
const advance = async (ms: number) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};

const ui = (profileId: string) => (
  <LocalizationProvider>
    <KnowledgeBaseSection profileId={profileId} />
  </LocalizationProvider>
);
async function mount(profileId = "p1") {
  const view = render(ui(profileId));
  await waitForCatalogue(view.container);
  return view;
}
async function mountLoaded(profileId = "p1") {
  const view = await mount(profileId);
  await waitFor(() => expect($("[data-kb-skeleton]")).toBeNull());
  await waitFor(() => expect($("[data-kb-usage]")).not.toBeNull());
  return view;
}
const choose = (files: File[]) => fireEvent.change($("[data-kb-input]")!, { target: { files } });

describe("knowledge-base section: loading", () => {
  it("shows two skeleton rows, then the documents with sizes and the usage", async () => {
    const list = deferred<unknown>();
    bridge.on("kb_list", () => list.promise);
    await mount();
    expect(document.querySelectorAll("[data-kb-skeleton] > div")).toHaveLength(2);
    list.resolve({ docs: [doc("a", 500), doc("b", 3 * 1024 * 1024)] });
    await waitFor(() => expect(rows()).toEqual(["a", "b"]));
    expect([...document.querySelectorAll("[data-kb-size]")].map((s) => s.textContent)).toEqual(["< 1 кБ", "3,0 МБ"]);
    expect($("[data-kb-open]")!.getAttribute("title")).toBe("Посмотреть, что видит ассистент");
    await waitFor(() => expect($("[data-kb-usage-text]")!.textContent).toBe("6 кБ из 50,0 МБ"));
  });

  it.each([
    ["0 of 0 draws an empty bar", 0, 0, "0%", "accent"],
    ["1 byte of 1,000,000 draws 2 %", 1, 1_000_000, "2%", "accent"],
    ["850 of 1000 turns amber", 850, 1000, "85%", "warning"],
    ["960 of 1000 turns red", 960, 1000, "96%", "danger"],
  ])("usage %s", async (_case, used, max, width, tone) => {
    usage.p1 = { used_bytes: used, max_bytes: max };
    await mountLoaded();
    expect($("[data-kb-usage-bar]")!.style.width).toBe(width);
    expect($("[data-kb-usage-bar]")!.getAttribute("data-tone")).toBe(tone);
  });

  it("a failed list shows the empty list with the fallback; a failed usage read only hides the bar", async () => {
    bridge.on("kb_list", () => Promise.reject("Нет связи с сервером. Проверьте интернет и повторите попытку."));
    bridge.on("kb_usage", () => Promise.reject("Сервис вернул неожиданный ответ. Повторите попытку."));
    await mount();
    await waitFor(() => expect($("[data-kb-error]")!.textContent).toBe(FALLBACK));
    expect($("[data-kb-empty]")!.textContent).toBe("Пока пусто: загрузите файлы, и ассистент будет опираться на них.");
    expect($("[data-kb-usage]")).toBeNull();
  });

  it("drops answers for a profile that is no longer shown", async () => {
    const slowList = deferred<unknown>();
    const slowUsage = deferred<unknown>();
    bridge.on("kb_list", (a) => (a.profileId === "p1" ? slowList.promise : { docs: [doc("z")] }));
    bridge.on("kb_usage", (a) => (a.profileId === "p1" ? slowUsage.promise : { used_bytes: 0, max_bytes: 100 }));
    const view = await mount("p1");
    view.rerender(ui("p2"));
    await waitFor(() => expect(rows()).toEqual(["z"]));
    await waitFor(() => expect($("[data-kb-usage-text]")!.textContent).toBe("0 кБ из < 1 кБ"));
    await act(async () => {
      slowList.resolve({ docs: [doc("a"), doc("b")] });
      slowUsage.resolve({ used_bytes: 99, max_bytes: 100 });
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(rows()).toEqual(["z"]);
    expect($("[data-kb-usage-bar]")!.style.width).toBe("0%");
  });
});

describe("knowledge-base section: upload", () => {
  it("five files of which four fail: sent one by one, the summary, then list and usage read again", async () => {
    const first = deferred<unknown>();
    let n = 0;
    bridge.on("kb_upload", (a) => {
      n++;
      if (n === 1) return first.promise;
      return Promise.reject(`HTTP 500: ${String(a.name)}`);
    });
    await mountLoaded();
    const lists = bridge.callsOf("kb_list").length;
    const usages = bridge.callsOf("kb_usage").length;
    choose(["1.txt", "2.txt", "3.txt", "4.txt", "5.txt"].map((name) => file(name, `text of ${name}`)));
    await waitFor(() => expect($("[data-kb-progress]")!.textContent).toBe("Загружаю 1 из 5: 1.txt"));
    expect($<HTMLButtonElement>("[data-kb-upload]")!.disabled).toBe(true);
    expect(bridge.callsOf("kb_upload")).toHaveLength(1);
    first.resolve(doc("new"));
    await waitFor(() => expect($("[data-kb-progress]")).toBeNull());
    expect(bridge.callsOf("kb_upload").map((a) => a.name)).toEqual(["1.txt", "2.txt", "3.txt", "4.txt", "5.txt"]);
    expect(bridge.callsOf("kb_upload")[0]).toEqual({ name: "1.txt", dataBase64: btoa("text of 1.txt"), profileId: "p1" });
    expect($("[data-kb-error]")!.textContent).toBe(
      `Загружено 1 из 5. Не получилось: 2.txt: ${FALLBACK}; 3.txt: ${FALLBACK}; 4.txt: ${FALLBACK} и ещё 1 файлов`,
    );
    expect(bridge.callsOf("kb_list").length).toBe(lists + 1);
    expect(bridge.callsOf("kb_usage").length).toBe(usages + 1);
    expect($<HTMLButtonElement>("[data-kb-upload]")!.disabled).toBe(false);
    expect($<HTMLInputElement>("[data-kb-input]")!.value).toBe("");
  });

  it("a single file shows its own progress text, and a full success leaves no text", async () => {
    const answer = deferred<unknown>();
    bridge.on("kb_upload", () => answer.promise);
    await mountLoaded();
    choose([file("Прайс.md")]);
    await waitFor(() => expect($("[data-kb-progress]")!.textContent).toBe("Загружаю «Прайс.md»…"));
    docs.p1!.push(doc("d"));
    answer.resolve(doc("d"));
    await waitFor(() => expect(rows()).toEqual(["a", "b", "c", "d"]));
    expect($("[data-kb-error]")).toBeNull();
  });

  it("a 25 MB file with a small one uploads nothing and says why, in the section and as a notice", async () => {
    await mountLoaded();
    choose([file("small.txt"), sized("big.pdf", 25 * 1000 * 1000)]);
    const text = "Файл «big.pdf» больше 20,0 МБ. Уменьшите или разделите файл.";
    await waitFor(() => expect($("[data-kb-error]")!.textContent).toBe(text));
    expect(toastError).toHaveBeenCalledWith(text);
    expect(bridge.callsOf("kb_upload")).toHaveLength(0);
    expect($<HTMLButtonElement>("[data-kb-upload]")!.disabled).toBe(false);
  });
});

describe("knowledge-base section: delete", () => {
  it("undo within the window puts the file back in its place and sends nothing", async () => {
    await mountLoaded();
    fireEvent.click($("[data-kb-doc=b] [data-kb-delete]")!);
    expect(rows()).toEqual(["a", "c"]);
    expect($("[data-undo-notice=kbdel-b]")!.textContent).toContain("Файл «b.txt» удалён");
    await advance(5000);
    fireEvent.click($("[data-undo-notice=kbdel-b] [data-undo-button]")!);
    expect(rows()).toEqual(["a", "b", "c"]);
    await advance(3000);
    expect(bridge.callsOf("kb_delete")).toHaveLength(0);
    expect($("[data-undo-notice]")).toBeNull();
  });

  it("an expired notice deletes once and reads the usage again", async () => {
    await mountLoaded();
    const usages = bridge.callsOf("kb_usage").length;
    // The clock stands still from here, so only the advances below move the countdown.
    vi.useRealTimers();
    vi.useFakeTimers();
    fireEvent.click($("[data-kb-doc=a] [data-kb-delete]")!);
    await advance(1000);
    expect($("[data-undo-seconds]")!.textContent).toBe("5 с");
    await advance(4999);
    expect(bridge.callsOf("kb_delete")).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf("kb_delete")).toEqual([{ docId: "a", profileId: "p1" }]);
    expect($("[data-undo-notice]")).toBeNull();
    await advance(10_000);
    expect(bridge.callsOf("kb_delete")).toHaveLength(1);
    expect(bridge.callsOf("kb_usage").length).toBe(usages + 1);
  });

  it("a failed delete shows the fallback and puts the file back at the end", async () => {
    bridge.on("kb_delete", () => Promise.reject("HTTP 502: bad"));
    await mountLoaded();
    fireEvent.click($("[data-kb-doc=a] [data-kb-delete]")!);
    fireEvent.click($("[data-undo-notice=kbdel-a] button[aria-label='Закрыть']")!);
    await waitFor(() => expect(rows()).toEqual(["b", "c", "a"]));
    expect($("[data-kb-error]")!.textContent).toBe(FALLBACK);
    expect(bridge.callsOf("kb_delete")).toHaveLength(1);
  });

  it("a list read while a removal waits for its window does not bring the file back", async () => {
    await mountLoaded();
    fireEvent.click($("[data-kb-doc=a] [data-kb-delete]")!);
    choose([file("n.txt")]);
    await waitFor(() => expect(rows()).toEqual(["b", "c", "up-n.txt"]));
    fireEvent.click($("[data-undo-notice=kbdel-a] [data-undo-button]")!);
    expect(rows()).toEqual(["a", "b", "c", "up-n.txt"]);
    expect(bridge.callsOf("kb_delete")).toHaveLength(0);
  });

  it("a removal still waiting goes ahead when another profile is shown", async () => {
    const view = await mountLoaded();
    fireEvent.click($("[data-kb-doc=c] [data-kb-delete]")!);
    view.rerender(ui("p2"));
    await waitFor(() => expect(bridge.callsOf("kb_delete")).toEqual([{ docId: "c", profileId: "p1" }]));
    expect($("[data-undo-notice]")).toBeNull();
  });
});

describe("knowledge-base section: preview", () => {
  it("opens at once with the row's name, then shows the text as text with its line breaks", async () => {
    const answer = deferred<unknown>();
    bridge.on("kb_doc_text", () => answer.promise);
    await mountLoaded();
    fireEvent.click($("[data-kb-doc=a] [data-kb-open]")!);
    expect($("[data-kb-preview-title]")!.textContent).toBe("a.txt");
    expect($("[data-kb-preview-skeleton]")).not.toBeNull();
    expect(bridge.callsOf("kb_doc_text")).toEqual([{ docId: "a", profileId: "p1" }]);
    answer.resolve({ doc_name: "Прайс 2026.txt", text: "<b>bold</b>\nline two" });
    await waitFor(() => expect($("[data-kb-preview-text]")).not.toBeNull());
    expect($("[data-kb-preview-title]")!.textContent).toBe("Прайс 2026.txt");
    expect($("[data-kb-preview-text]")!.textContent).toBe("<b>bold</b>\nline two");
    expect($("[data-kb-preview-text] b")).toBeNull();
    fireEvent.keyDown($("[data-kb-preview-close]")!, { key: "Escape" });
    expect($("[data-kb-preview]")).toBeNull();
  });

  it.each([
    ["blank text", () => ({ doc_name: "", text: "  \n " }), "a.txt", null],
    ["a failed read", () => Promise.reject("Некорректный файл."), "a.txt", FALLBACK],
  ])("%s shows the empty-text message", async (_case, answer, title, error) => {
    bridge.on("kb_doc_text", answer);
    await mountLoaded();
    fireEvent.click($("[data-kb-doc=a] [data-kb-open]")!);
    await waitFor(() => expect($("[data-kb-preview-empty]")!.textContent).toBe("Здесь пусто: из файла не удалось извлечь текст."));
    expect($("[data-kb-preview-title]")!.textContent).toBe(title);
    expect($("[data-kb-error]")?.textContent ?? null).toBe(error);
  });
});
