import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AnswerMarkdown } from "@/lib/coach/AnswerMarkdown";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { flush, installFakeBridge, waitForCatalogue, type FakeBridge } from "@/test/fake-bridge";
import { ChatList, cleanAnswerForCopy, formatElapsedSeconds, TranscriptList, type OverlayAnswer, type OverlayTranscriptLine } from "./lists";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.on("get_quick_settings", () => ({ ui_locale: "ru" }));
});
afterEach(() => bridge.uninstall());

async function show(node: React.ReactNode) {
  const utils = render(<LocalizationProvider>{node}</LocalizationProvider>);
  await act(() => flush(20));
  await waitForCatalogue(utils.container);
  return utils;
}

function md(text: string, revealWords = false) {
  return render(<AnswerMarkdown text={text} revealWords={revealWords} />).container;
}

describe("answer Markdown mapping", () => {
  it.each([
    ["a paragraph", "Просто текст", ".vir-md-p"],
    ["a paragraph of only bold text is a heading line", "**Итог**", "p.vir-md-h"],
    ["headings of every level", "### Шаги", "p.vir-md-h"],
    ["lists", "- a\n- b", "ul.vir-md-ul"],
    ["ordered lists", "1. a\n2. b", "ol.vir-md-ol"],
    ["quotes", "> q", "blockquote.vir-md-quote"],
    ["rules", "a\n\n---\n\nb", "hr.vir-md-hr"],
    ["inline code", "run `ls`", "code.vir-md-code"],
    ["code blocks", "```\nx = 1\n```", "pre.vir-md-pre"],
    ["tables", "| a | b |\n|---|---|\n| 1 | 2 |", ".vir-md-table-wrap > table.vir-md-table"],
    ["images as their text", "![схема](https://example.invalid/x.png)", "span.vir-md-img"],
    ["inline math", "so $x^2$ grows", ".katex"],
  ])("%s", (_name, text, selector) => {
    expect(md(text).querySelector(selector)).not.toBeNull();
  });

  it("a bold run inside a sentence stays a paragraph", () => {
    expect(md("Это **важно** знать").querySelector(".vir-md-h")).toBeNull();
  });

  it("a link cannot be clicked: it is plain text", () => {
    const c = md("see [docs](https://example.invalid/a) and https://example.invalid/b");
    expect(c.querySelector("a")).toBeNull();
    expect(c.querySelector(".vir-md-a")?.textContent).toBe("docs");
  });

  it("raw HTML is shown as text, never as elements", () => {
    const c = md('<img src=x onerror="alert(1)"> <b>bold</b>');
    expect(c.querySelector("img")).toBeNull();
    expect(c.querySelector("b")).toBeNull();
    expect(c.textContent).toContain("<b>");
  });

  it("task boxes and a code block's language class", () => {
    const c = md("- [x] done\n- [ ] open\n\n```ts\nlet a\n```");
    expect([...c.querySelectorAll(".vir-md-task")].map((e) => e.textContent)).toEqual(["☑ ", "☐ "]);
    const code = c.querySelector("pre code");
    expect(code?.className).toBe("language-ts");
  });

  it("math errors are shown, and commands that need trust are refused", () => {
    const c = md("$\\frac{1$ and $\\href{javascript:alert(1)}{x}$");
    expect(c.querySelector("a")).toBeNull();
    expect(c.textContent).not.toContain("undefined");
  });

  it("the reveal wraps words outside code and math", () => {
    const c = md("one two `code here` $x$", true);
    expect([...c.querySelectorAll("span.w")].map((e) => e.textContent)).toEqual(["one", "two"]);
  });
});

const line = (id: number, extra: Partial<OverlayTranscriptLine> = {}): OverlayTranscriptLine => ({
  id: `l${id}`,
  who: "K",
  t: "00:01",
  text: `line ${id}`,
  ...extra,
});

describe("transcript list", () => {
  const scrollRef = { current: null };

  it("shows the placeholder when empty", async () => {
    await show(<TranscriptList lines={[]} atBottom scrollRef={scrollRef} />);
    expect(screen.getByText("живой транскрипт.")).toBeTruthy();
  });

  it("renders only the newest 120 lines and a sentinel for the older ones", async () => {
    const lines = Array.from({ length: 130 }, (_, i) => line(i));
    const { container } = await show(<TranscriptList lines={lines} atBottom scrollRef={scrollRef} />);
    const rows = container.querySelectorAll(".vir-tline");
    expect(rows.length).toBe(120);
    expect(rows[0].getAttribute("data-transcript-id")).toBe("l10");
    expect(container.querySelector(".vir-sentinel")).not.toBeNull();
  });

  it("a reader scrolled up keeps the lines in place as new ones arrive", async () => {
    const lines = Array.from({ length: 130 }, (_, i) => line(i));
    const { container, rerender } = await show(<TranscriptList lines={lines} atBottom={false} scrollRef={scrollRef} />);
    const more = [...lines, line(130), line(131)];
    rerender(
      <LocalizationProvider>
        <TranscriptList lines={more} atBottom={false} scrollRef={scrollRef} />
      </LocalizationProvider>,
    );
    expect(container.querySelectorAll(".vir-tline")[0].getAttribute("data-transcript-id")).toBe("l10");
  });

  it("labels, classes, the confirmed beginning of a partial line and the draft label", async () => {
    const { container } = await show(
      <TranscriptList
        lines={[
          line(1, { who: "M", text: "Я думаю так", confirmedText: "Я думаю", partial: true }),
          line(2, { who: "K", speaker: "2", text: "новое", confirmedText: "старое", partial: true }),
          line(3, { who: "K", text: "черновая", draft: true, partial: true }),
        ]}
        atBottom
        scrollRef={scrollRef}
      />,
    );
    const rows = container.querySelectorAll(".vir-tline");
    expect(rows[0].className).toBe("vir-tline is-me is-partial");
    expect(rows[0].querySelector(".vir-conf")?.textContent).toBe("Я думаю");
    expect(rows[0].querySelector(".vir-prov")?.textContent).toBe(" так");
    expect(rows[1].querySelector(".who")?.textContent).toBe("Собеседник 2");
    expect(rows[1].querySelector(".vir-conf")).toBeNull();
    expect(rows[1].querySelector(".vir-bubble")?.textContent).toBe("новое");
    expect(rows[2].querySelector(".draft")?.textContent).toBe("Черновик");
  });

  it("copies a draft line with its label first", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await show(<TranscriptList lines={[line(1, { text: "текст", draft: true })]} atBottom scrollRef={scrollRef} />);
    fireEvent.click(screen.getByRole("button", { name: "Скопировать" }));
    await act(() => flush(5));
    expect(writeText).toHaveBeenCalledWith("Черновик: текст");
    expect(screen.getByRole("button", { name: "Скопировано" })).toBeTruthy();
  });
});

const answer = (extra: Partial<OverlayAnswer> = {}): OverlayAnswer => ({
  id: "a1",
  kind: "help",
  when: "00:10",
  body: "Ответ",
  ...extra,
});

describe("chat list", () => {
  it("shows kind, time, query box, and marks the last answer as the pin anchor", async () => {
    const { container } = await show(
      <ChatList
        pin
        items={[answer(), answer({ id: "a2", kind: "freeform", query: "Сколько?", smart: true }), answer({ id: "a3", kind: "other" })]}
      />,
    );
    const items = container.querySelectorAll(".vir-sitem");
    expect(items[0].querySelector(".tag")?.textContent).toContain("Помощь");
    expect(items[1].querySelector(".tag.is-smart")?.textContent).toContain("Запрос");
    expect(items[1].querySelector(".vir-ask")?.textContent).toBe("Сколько?");
    expect(items[2].querySelector(".tag")?.textContent).toBe("auto_awesomeother");
    expect(items[2].getAttribute("data-pin-key")).toBe("a3");
    expect(container.querySelectorAll("[data-pin-anchor]").length).toBe(1);
    expect(container.querySelector("[data-pin-spacer]")).not.toBeNull();
  });

  it("a finished answer shows its elapsed seconds in the interface language; a streaming one does not", async () => {
    const { container } = await show(
      <ChatList pin={false} items={[answer({ elapsedSec: 1.9 }), answer({ id: "a2", elapsedSec: 0.4, streaming: true }), answer({ id: "a3" })]} />,
    );
    const shown = [...container.querySelectorAll(".vir-sitem")].map((el) => el.querySelector("[data-answer-elapsed]")?.textContent ?? null);
    expect(shown).toEqual([formatElapsedSeconds(1.9, "ru"), null, null]);
    expect(formatElapsedSeconds(1.9, "ru")).toMatch(/^1,9\s?с/);
    expect(formatElapsedSeconds(12, "en")).toMatch(/^12\.0\s?sec/);
  });

  it("a streaming answer without text shows the typing dot; with text the reveal container", async () => {
    const { container, rerender } = await show(<ChatList pin items={[answer({ body: " ", streaming: true })]} />);
    expect(screen.getByRole("status", { name: "Ждём ответ" })).toBeTruthy();
    rerender(
      <LocalizationProvider>
        <ChatList pin items={[answer({ body: "Первые слова", streaming: true })]} />
      </LocalizationProvider>,
    );
    expect(container.querySelector(".vir-md-static.vir-md-reveal")).not.toBeNull();
  });

  it("copies an answer without its bold markers and prompt tags", () => {
    expect(cleanAnswerForCopy("**Итог**: да<transcript_0a1b2c3d>")).toBe("Итог: да");
  });
});
