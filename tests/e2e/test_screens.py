"""Every screen and dialog of the home window, opened in the real engine with data from the service
stand-in, photographed into $VIREL_BUILD_DIR/screens/ and checked for controls without their look:
each visible button or tab must have a fill, a visible border, an icon or a filled surface of its
own, or be a padded entry of a menu, list or toolbar, or read as a link (in-place editors of a
text are text until clicked and are left out); and no visible text may be one of the names of
the icon font's glyphs (a glyph whose font is missing shows its name as a word).

The screenshots are for a person to look at; the checks are what fails the test. All screens are
visited before the assertion, so one fault does not hide the screenshots of the others.
"""
import json
import os
import subprocess

import pytest

from conftest import BUILD_DIR, wait_until
from test_signin import home_ready, js

SCREENS = os.path.join(BUILD_DIR, "screens")

MEETING = "5c0ffee0-1d2e-4f3a-8b4c-5d6e7f8a9b0c"
RUNNING = "6d1ffee1-2e3f-4a4b-9c5d-6e7f8a9b0c1d"
BASE_MS = 1_700_000_000_000
WORDS = " ".join(f"слово{i}" for i in range(45))

# Glyph names of the icon font used by the overlay's Icon component (the login screen shows the
# overlay as a demo), plus names a screen might print by mistake instead of drawing a glyph.
ICON_NAMES = sorted({
    "lightbulb", "chat_bubble", "help", "summarize", "edit", "arrow_downward", "check", "content_copy",
    "graphic_eq", "photo_camera", "auto_awesome", "mic", "mic_off", "volume_up", "volume_off",
    "open_in_new", "tune", "stop_circle", "send", "visibility_off", "screenshot_monitor", "delete_sweep",
    "close", "more_vert", "more_horiz", "expand_more", "expand_less", "chevron_left", "chevron_right",
    "arrow_back", "refresh", "mail", "attach_file", "delete", "settings", "logout", "person", "search",
    "undo", "redo", "format_bold", "format_italic", "format_underlined", "format_list_bulleted",
    "format_list_numbered", "format_clear", "add", "remove", "play_arrow", "pause", "schedule",
})

# Returns the list of faults on the visible part of the page (an empty list is a pass).
CHECK = r"""
const ICONS = new Set(%s);
const faults = [];
const transparent = (c) => c === "transparent" || /rgba\([^)]*,\s*0\)$/.test(c);
const visible = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1 || r.bottom < 0 || r.right < 0) return false;
  if (r.top > innerHeight || r.left > innerWidth) return false;
  for (let e = el; e; e = e.parentElement) {
    const cs = getComputedStyle(e);
    if (cs.display === "none" || cs.visibility === "hidden" || parseFloat(cs.opacity) === 0) return false;
  }
  return true;
};
const bordered = (cs) => ["Top", "Right", "Bottom", "Left"].some((s) =>
  parseFloat(cs["border" + s + "Width"]) > 0 && cs["border" + s + "Style"] !== "none" && !transparent(cs["border" + s + "Color"]));
const filled = (cs) => !transparent(cs.backgroundColor) || cs.backgroundImage !== "none";
const describe = (el) => {
  const marks = [...el.attributes].filter((a) => a.name.startsWith("data-") || a.name === "role" || a.name === "aria-label")
    .map((a) => a.value ? `${a.name}="${a.value.slice(0, 40)}"` : a.name).join(" ");
  return `<${el.tagName.toLowerCase()} ${marks}> "${(el.textContent || "").trim().slice(0, 50)}"`;
};
for (const el of document.querySelectorAll("button, [role=tab], [role=button], [role=menuitem]")) {
  // In-place editors are text that turns into a field when clicked: they read as text on purpose.
  if (!visible(el) || el.hasAttribute("data-editable")) continue;
  const cs = getComputedStyle(el);
  let ok = filled(cs) || bordered(cs) || !!el.querySelector("svg, img, canvas, .vir-icon");
  // A button drawn by the one surface it holds (an avatar's disc).
  const inner = el.children.length === 1 ? el.firstElementChild : null;
  if (!ok && inner) {
    const a = el.getBoundingClientRect(), b = inner.getBoundingClientRect();
    ok = filled(getComputedStyle(inner)) && b.width * b.height >= 0.6 * a.width * a.height;
  }
  if (!ok && el.getAttribute("role") === "tab") {
    const list = el.closest("[role=tablist]");
    ok = !!list && (filled(getComputedStyle(list)) || bordered(getComputedStyle(list)));
  }
  if (!ok) {
    const padded = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) >= 8;
    const entry = el.closest("[role=menu], [role=listbox], [role=toolbar], nav, ul, [data-meeting-row]");
    const parent = el.parentElement ? getComputedStyle(el.parentElement).color : cs.color;
    const link = cs.textDecorationLine.includes("underline") || cs.color !== parent;
    ok = (padded && !!entry) || link;
  }
  if (!ok) faults.push("unstyled control " + describe(el));
}
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.nodeValue.trim();
  if (!ICONS.has(text) || !node.parentElement || !visible(node.parentElement)) continue;
  const host = node.parentElement;
  if (host.closest(".vir-icon")) {
    // A drawn glyph is about one em wide; the name set in a text font is several.
    const size = parseFloat(getComputedStyle(host).fontSize);
    if (host.getBoundingClientRect().width <= size * 1.6) continue;
  }
  faults.push("icon name shown as text " + describe(host));
}
return faults;
""" % json.dumps(ICON_NAMES)


class Screens:
    def __init__(self, program):
        self.program = program
        self.faults = {}
        os.makedirs(SCREENS, exist_ok=True)

    def js(self, script):
        return js(self.program, "home", script)

    def wait(self, selector, what=None):
        wait_until(lambda: self.js(f"return !!document.querySelector({json.dumps(selector)});"),
                   what=what or selector)

    def click(self, selector, index=0):
        self.wait(selector)
        self.js(f"document.querySelectorAll({json.dumps(selector)})[{index}].click(); return true;")

    def settle(self):
        # Two frames: the screen's last state change has been laid out and painted.
        wait_until(lambda: self.js("return window.__screensFrame === undefined ? (window.__screensFrame = 0,"
                                   " requestAnimationFrame(() => requestAnimationFrame(() => window.__screensFrame = 2)),"
                                   " false) : window.__screensFrame === 2 ? (delete window.__screensFrame, true) : false;"),
                   what="two painted frames")

    def capture(self, name):
        self.settle()
        faults = self.js(CHECK)
        if faults:
            self.faults[name] = faults
        path = os.path.join(SCREENS, name + ".png")
        result = subprocess.run(["import", "-window", "root", path], env=self.program.env,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr


@pytest.fixture
def screens_tools():
    for tool in ("import",):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            pytest.skip(f"{tool} (ImageMagick) is not installed")


def test_login_screen_looks_finished(program, screens_tools):
    shots = Screens(program)
    home_ready(program)
    shots.wait("[data-login-button]", "login screen")
    wait_until(lambda: shots.js("return document.fonts.status === 'loaded';"), what="fonts loaded")
    shots.capture("01-login")
    assert shots.faults == {}, json.dumps(shots.faults, ensure_ascii=False, indent=1)


def test_every_home_window_screen_looks_finished(signed_in_program, service, screens_tools):
    program = signed_in_program
    service.control("POST", "/__control/meetings/seed",
                    {"id": MEETING, "status": "finished", "duration_sec": 1530, "title": "Планёрка по запуску"})
    service.control("POST", "/__control/records/lines", {"meeting_id": MEETING, "lines": [
        {"ts_ms": BASE_MS, "channel": "M", "text": WORDS, "is_final": True},
        {"ts_ms": BASE_MS + 42_000, "channel": "K", "text": "Договорились начать в понедельник.", "is_final": True}]})
    service.control("POST", "/__control/records/turns", {"meeting_id": MEETING, "turns": [
        {"ts_ms": BASE_MS + 60_000, "button": "help", "question": "", "response": "**Уточните** сроки запуска."},
        {"ts_ms": BASE_MS + 90_000, "button": "ask", "question": "Кто готовит смету?",
         "response": "Смету готовит Ирина."}]})
    service.control("POST", "/__control/meetings/seed", {"id": RUNNING, "status": "active", "title": "Созвон с клиентом"})
    shots = Screens(program)
    home_ready(program)

    shots.wait(f"[data-meeting-row='{MEETING}']", "meeting in the list")
    shots.wait(f"[data-meeting-row='{RUNNING}']", "running meeting in the list")
    shots.capture("02-home")
    shots.click(f"[data-meeting-menu-button='{MEETING}']")
    shots.wait(f"[data-meeting-menu='{MEETING}'] [role=menu]", "a meeting's row menu")
    shots.capture("02-home-row-menu")
    shots.click(f"[data-meeting-menu-button='{MEETING}']")

    shots.click("[data-profile-button]")
    shots.wait("[role=menu]", "avatar menu")
    shots.capture("03-avatar-menu")
    shots.click("[data-profile-button]")

    shots.js(f"location.hash = '#/meetings/{MEETING}'; return true;")
    shots.wait("[data-summary]", "summary")
    shots.capture("04-meeting-recap")
    shots.click("[data-tab=transcript]")
    shots.wait("[data-transcript-lines]", "transcript")
    shots.capture("05-meeting-transcript")
    shots.click("[data-tab=chat]")
    wait_until(lambda: "Смету готовит Ирина." in shots.js("return document.querySelector('[role=tabpanel]').textContent;"),
               what="chat turns")
    shots.capture("06-meeting-chat")

    shots.click("[data-tab=summary]")
    shots.click("[data-regenerate]")
    shots.wait("[data-regenerate-dialog]", "regeneration dialog")
    shots.click("[data-regenerate-dialog] button[aria-pressed]", 1)
    shots.capture("07-regenerate")
    shots.js("const b = [...document.querySelectorAll('[data-regenerate-dialog] button')];"
             " b[b.length - 2].click(); return true;")

    shots.click("[data-composer-attach]")
    shots.wait("[data-ask-dialog]", "ask dialog")
    shots.capture("08-ask")
    shots.click("[data-ask-close]")

    shots.click("[data-email-open]")
    shots.wait("[data-email-dialog]", "e-mail dialog")
    shots.capture("09-email")
    shots.click("[data-email-cancel]")

    shots.js("location.hash = '#/'; return true;")
    shots.click("[data-profile-button]")
    shots.click("[role=menu] [role=menuitem]", 0)
    shots.wait("[data-profiles-dialog]", "profiles dialog")
    shots.wait("[data-profile-entry]", "profiles listed")
    shots.capture("10-profiles")
    shots.click("[data-profile-entry]")
    shots.wait("[data-profile-page]", "a profile")
    shots.capture("11-profile")
    shots.click("[data-profiles-close]")

    shots.click("[data-profile-button]")
    shots.click("[data-menu-settings]")
    shots.wait("[data-settings-dialog]", "settings dialog")
    for number, section in enumerate(("general", "profile", "security", "billing", "shortcuts", "support"), 12):
        shots.click(f"[data-settings-entry={section}]")
        shots.wait(f"[data-settings-section={section}]", f"settings section {section}")
        shots.capture(f"{number}-settings-{section}")

    shots.click("[data-settings-entry=profile]")
    shots.click("[data-deletion-section] button")
    shots.wait("[data-deletion-section] [data-deletion-preflight]", "account deletion check")
    shots.capture("18-deletion-preflight")
    # The stand-in's check blocks nothing, so the way on to the confirmation is open.
    wait_until(lambda: shots.js("const b = document.querySelector('[data-deletion-to-confirm]');"
                                " return !!b && !b.disabled;"), what="the way to the confirmation")
    shots.click("[data-deletion-to-confirm]")
    shots.wait("[data-deletion-section] [role=dialog] [data-deletion-start]", "account deletion confirmation")
    shots.capture("19-deletion-confirm")
    # The status screen comes only after the browser sign-in that confirms the account, which this
    # program has no browser for; the confirmation is left without starting anything.

    assert shots.faults == {}, json.dumps(shots.faults, ensure_ascii=False, indent=1)
