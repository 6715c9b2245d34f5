import { createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { flush, installFakeBridge } from "@/test/fake-bridge";
import { forgetPageCatalogue, LocalizationProvider } from "@/lib/i18n/provider";
import { mergeClassNames } from "@/lib/utils";
import { ErrorBoundary } from "./ErrorBoundary";
import { Button } from "./ui/button";
import { Card, CardHeader } from "./ui/card";

function Boom(): never {
  throw new Error("render exploded");
}

describe("ErrorBoundary", () => {
  it("shows the fallback with the three texts and logs the error with the component stack", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Boom />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Что-то пошло не так");
    expect(screen.getByText("Ошибка загрузки. Перезапустите приложение или нажмите кнопку ниже.")).toBeTruthy();
    const button = screen.getByRole("button", { name: "Перезапустить" });
    expect(button.getAttribute("type")).toBe("button");
    const call = error.mock.calls.find((c) => c[0] === "[ErrorBoundary] поймана ошибка рендера:");
    expect(call?.[1]).toBeInstanceOf(Error);
    expect(String(call?.[2])).toContain("Boom");
  });

  it("the button reloads the page", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const reload = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload } as Location);
    render(
      <ErrorBoundary>
        <Boom />
      </ErrorBoundary>,
    );
    fireEvent.click(screen.getByRole("button"));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  // As on the pages: the boundary encloses the provider, which is gone once the crash is caught.
  it.each([
    ["en", "Something went wrong", "Loading failed. Restart the app or click the button below.", "Restart"],
    ["ru", "Что-то пошло не так", "Ошибка загрузки. Перезапустите приложение или нажмите кнопку ниже.", "Перезапустить"],
  ])("around the provider, shows its texts in the interface language %s", async (locale, heading, text, button) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installFakeBridge();
    bridge.on("get_quick_settings", () => ({ ui_locale: locale }));
    try {
      render(
        <ErrorBoundary>
          <LocalizationProvider>
            <Boom />
          </LocalizationProvider>
        </ErrorBoundary>,
      );
      const h1 = await screen.findByRole("heading", { level: 1 });
      expect(h1.textContent).toBe(heading);
      expect(screen.getByText(text)).toBeTruthy();
      expect(screen.getByRole("button", { name: button })).toBeTruthy();
    } finally {
      forgetPageCatalogue();
    }
  });

  it("translates its texts when a provider encloses it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = installFakeBridge();
    bridge.on("get_quick_settings", () => ({ ui_locale: "en" }));
    render(
      <LocalizationProvider>
        <ErrorBoundary>
          <Boom />
        </ErrorBoundary>
      </LocalizationProvider>,
    );
    await act(() => flush(20));
    expect(await screen.findByText("Something went wrong")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Restart" })).toBeTruthy();
  });
});

describe("Button and class names", () => {
  it("carries its slot, variant and size, and the caller's size class replaces its own", () => {
    render(<Button size="icon" className="size-12">x</Button>);
    const el = screen.getByRole("button");
    expect(el.dataset).toMatchObject({ slot: "button", variant: "default", size: "icon" });
    expect(el.className.split(" ")).toContain("size-12");
    expect(el.className.split(" ")).not.toContain("size-9");
  });

  it("with asChild puts its classes and handlers onto the child, the child's handler first", () => {
    const order: string[] = [];
    const ref = createRef<HTMLAnchorElement>();
    render(
      <Button asChild variant="link" onClick={() => order.push("button")} ref={ref as never}>
        <a href="#x" className="own" onClick={() => order.push("child")}>
          link
        </a>
      </Button>,
    );
    const link = screen.getByRole("link");
    expect(link.tagName).toBe("A");
    expect(link.dataset.variant).toBe("link");
    const classes = link.className.split(" ");
    expect(classes.at(-1)).toBe("own");
    expect(classes).toContain("underline-offset-4");
    fireEvent.click(link);
    expect(order).toEqual(["child", "button"]);
    expect(ref.current).toBe(link);
  });

  it("forwards a ref and other properties to the button element", () => {
    const ref = createRef<HTMLButtonElement>();
    render(<Button ref={ref} disabled variant="outline" size="sm" aria-label="go" />);
    expect(ref.current?.disabled).toBe(true);
    expect(ref.current?.dataset.size).toBe("sm");
    expect(Button.displayName).toBe("Button");
  });

  it.each([
    [["px-2 py-1", "px-4"], "py-1 px-4"],
    [["text-sm", false, null, undefined, ["font-medium", { hidden: true, flex: false }]], "text-sm font-medium hidden"],
    [["bg-card", "bg-primary/80"], "bg-primary/80"],
    [["hover:bg-accent", "bg-accent"], "hover:bg-accent bg-accent"],
    [["h-9", 0, "h-10"], "h-10"],
  ])("mergeClassNames(%j) gives %s", (inputs, out) => {
    expect(mergeClassNames(...(inputs as never[]))).toBe(out);
  });

  it("cards merge the caller's classes after their own", () => {
    render(<Card data-testid="card" className="py-2"><CardHeader className="border-b" /></Card>);
    const card = screen.getByTestId("card");
    expect(card.dataset.slot).toBe("card");
    expect(card.className).toContain("py-2");
    expect(card.className).not.toContain("py-6");
  });
});
