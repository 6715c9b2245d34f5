// The sign-in card's looks per layout letter, and the animations behind them: every animation the
// card uses must have its keyframes in a sheet the page loads, and the ones that never stop must
// move in discrete steps (pages are drawn in software here).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { render, waitFor } from "@testing-library/react";
import { installFakeBridge } from "@/test/fake-bridge";
import { LocalizationProvider } from "@/lib/i18n/provider";
import { AuthProvider } from "./auth";
import { LoginScreen } from "./LoginScreen";

const here = __dirname;
const read = (path: string) => readFileSync(path, "utf8");

/** The style sheets a module imports, followed through its own relative imports of .tsx/.css. */
function sheetsOf(file: string, seen = new Set<string>()): string[] {
  if (seen.has(file)) return [];
  seen.add(file);
  const out: string[] = [];
  for (const m of read(file).matchAll(/^import\s+(?:[^"']*\s+from\s+)?["']([^"']+)["'];?$/gm)) {
    const specifier = m[1]!;
    if (!specifier.startsWith(".")) continue;
    const target = join(file, "..", specifier);
    if (specifier.endsWith(".css")) out.push(target);
    else if (/^\.\/[A-Za-z-]+$/.test(specifier)) {
      for (const ext of [".tsx", ".ts"]) {
        try {
          read(target + ext);
          out.push(...sheetsOf(target + ext, seen));
          break;
        } catch {
          /* not this extension */
        }
      }
    }
  }
  return out;
}

const pageSheets = [...new Set(sheetsOf(join(here, "LoginScreen.tsx")))];
const css = pageSheets.map(read).join("\n");
const keyframes = new Set([...css.matchAll(/@keyframes\s+([\w-]+)/g)].map((m) => m[1]));

function rule(selector: string): string {
  const m = css.match(new RegExp(`(^|\\n)\\s*\\${selector}\\s*\\{([^}]*)\\}`));
  return m ? m[2]! : "";
}

describe("login card animations", () => {
  it("the login screen loads its own sheet", () => {
    expect(pageSheets.map((p) => p.slice(here.length + 1))).toContain("login.css");
  });

  it.each([
    [".login-shine", "login-shine"],
    [".login-caret", "login-caret"],
  ])("%s is styled and its keyframes exist", (selector, name) => {
    const body = rule(selector);
    expect(body, selector).toMatch(new RegExp(`animation:\\s*${name}\\b`));
    expect(keyframes.has(name), name).toBe(true);
  });

  it("every endless animation of the card repaints in steps", () => {
    const own = read(join(here, "login.css"));
    const endless = [...own.matchAll(/animation:\s*([^;]+);/g)].map((m) => m[1]!).filter((a) => /infinite/.test(a));
    expect(endless.length).toBeGreaterThanOrEqual(2);
    for (const a of endless) expect(a, a).toMatch(/steps\(\d+/);
    // The shine takes about 3.2 s a pass; the caret blinks twice a second at most.
    expect(rule(".login-shine")).toMatch(/3\.2s/);
    expect(rule(".login-caret")).toMatch(/steps\(1\b/);
  });

  it("the shine is the brand blue with a 100° highlight", () => {
    expect(rule(".login-shine")).toMatch(/#0247b9/i);
    expect(rule(".login-shine")).toMatch(/100deg/);
  });
});

function renderLayout(letter: string) {
  const fake = installFakeBridge();
  fake.on("get_quick_settings", () => ({ ui_locale: "ru" }));
  fake.on("auth_session", () => null);
  fake.on("report_startup_phase", () => null);
  fake.on("home_set_resizable", () => null);
  fake.on("plugin:window|set_maximizable", () => null);
  return render(
    <LocalizationProvider>
      <AuthProvider>
        <LoginScreen search={`?d=${letter}&bg=gradient`} />
      </AuthProvider>
    </LocalizationProvider>,
  );
}

describe("login card layouts", () => {
  // letter, logo above, icons in the card, white card, gradient button, shining title, typing caret
  const table: [string, boolean, number, boolean, boolean, boolean, boolean][] = [
    ["a", true, 0, false, false, true, false],
    ["b", true, 0, false, false, true, true],
    ["c", true, 0, false, false, true, false],
    ["d", false, 3, false, false, true, false],
    ["e", true, 0, false, false, true, false],
    ["f", false, 0, true, false, true, false],
    ["g", false, 3, false, false, true, false],
    ["h", true, 0, false, false, false, false],
    ["i", true, 0, false, true, false, false],
  ];
  it.each(table)("layout %s", async (letter, logo, icons, whiteCard, gradient, shining, caret) => {
    const view = renderLayout(letter);
    await waitFor(() => expect(document.querySelector(`[data-layout='${letter}']`)).toBeTruthy(), { timeout: 15000 });
    const card = document.querySelector("[data-login-card]") as HTMLElement;
    expect(card.querySelectorAll("[data-login-logo]").length, "logo").toBe(logo ? 1 : 0);
    if (logo) expect((card.querySelector("[data-login-logo]") as HTMLImageElement).getAttribute("src")).toBeTruthy();
    expect(card.querySelectorAll("[data-login-icon]").length, "icons").toBe(icons);
    expect(card.classList.contains("login-card-f"), "white card").toBe(whiteCard);
    expect(card.querySelector("[data-login-button]")!.classList.contains("login-button-gradient"), "gradient").toBe(gradient);
    expect(card.querySelector(".login-shine") !== null, "shine").toBe(shining);
    expect(card.querySelector(".login-caret") !== null, "caret").toBe(caret);
    if (letter === "g") expect(document.querySelectorAll(".login-glow").length).toBe(2);
    view.unmount();
  });
});
