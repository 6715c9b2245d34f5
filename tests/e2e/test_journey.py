"""A user's whole day against the local service, started the way scripts/run.sh starts it, with no
results seeded through the stand-in's control API: sign in through the browser; the home screen;
Start; speech into the virtual microphone and sound on the default output become transcript lines
of both channels; the settings opened from the overlay; a typed question and a coach button are
answered; Finish; the meeting is listed, its page shows the spoken lines and a summary without a
Refresh; a profile is created and opened; quit from the tray; the service and the program start
again and the user is still signed in with the meeting listed.

Each step saves a screenshot of the screen and its duration in <build>/journey/ (timings.txt).
"""

import json
import os
import subprocess
import time

from conftest import BUILD_DIR, Program, wait_until
from fixtures_signin import signin_env
from pulse_server import make_speech
from tests.service.standin import StandIn

FAKE_BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_browser.py")
OUT = os.path.join(BUILD_DIR, "journey")

# Types into a React-controlled field the way a user's keyboard does (value setter + input event).
TYPE = """
const el = document.querySelector(%s);
if (!el) return false;
el.focus();
const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, %s);
el.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""


class Journey:
    """The steps' screenshots and timings."""

    def __init__(self, program):
        self.program = program
        self.steps = []
        self.started = time.monotonic()
        os.makedirs(OUT, exist_ok=True)
        for name in os.listdir(OUT):
            os.unlink(os.path.join(OUT, name))

    def step(self, name, since):
        seconds = time.monotonic() - since
        self.steps.append((name, seconds))
        # The picture shows what the pages have drawn: let each visible page finish a frame first.
        for label in ("home", "main"):
            if self.program.proc.poll() is None and window(self.program, label).get("visible"):
                self.program.control.eval(label, "await new Promise((r) => requestAnimationFrame(() =>"
                                                 " requestAnimationFrame(r))); return true;")
        shot = os.path.join(OUT, f"{len(self.steps):02d}-{name}.png")
        subprocess.run(["import", "-window", "root", shot], env=self.program.env, capture_output=True, timeout=60)
        with open(os.path.join(OUT, "timings.txt"), "w") as f:
            for i, (step, took) in enumerate(self.steps, 1):
                f.write(f"{i:2d} {step:<28} {took:7.2f} s\n")
            f.write(f"   {'total':<28} {time.monotonic() - self.started:7.2f} s\n")
        return time.monotonic()


def js(program, label, script):
    answer = program.control.eval(label, script)
    assert answer.get("ok"), answer
    return answer.get("value")


def js_maybe(program, label, script):
    """The script's value, or None while the window or its page is not there yet."""
    answer = program.control.eval(label, script)
    return answer.get("value") if answer.get("ok") else None


def click(program, label, selector):
    return js_maybe(program, label, f"const el = document.querySelector({json.dumps(selector)});"
                              " if (!el || el.disabled) return false; el.click(); return true;")


def click_text(program, label, selector, text):
    """Clicks the first element of `selector` whose text contains `text`."""
    return js(program, label, f"""
        const el = [...document.querySelectorAll({json.dumps(selector)})]
            .find((e) => e.textContent.includes({json.dumps(text)}));
        if (!el || el.disabled) return false;
        el.click();
        return true;""")


def text_of(program, label, selector):
    return js(program, label, f"return [...document.querySelectorAll({json.dumps(selector)})]"
                              ".map((e) => e.textContent).join('\\n');")


def window(program, label):
    return program.control.window(label) or {}


def start_program(desktop, service, root, pulse, browser):
    program = Program(desktop, root, service.base_url)
    program.env.update(signin_env(service))
    program.env.update(pulse.client_env())
    program.env.update({"VIREL_OPENER": FAKE_BROWSER, "VIREL_FAKE_BROWSER_DIR": str(browser)})
    return program.start()


def answers(program):
    return js(program, "main", "return [...document.querySelectorAll('.vir-sitem .body')]"
                               ".map((e) => e.textContent);")


def wait_answered(program, count, what):
    """Waits until the chat has `count` answers and the last one is complete text (not the
    waiting dots, not an error)."""
    def settled():
        got = answers(program)
        if len(got) < count:
            return None
        last = got[count - 1].strip()
        busy = js(program, "main", "return !!document.querySelector('.vir-sitem .vir-typing-dot');")
        return last if last and not busy else None

    return wait_until(settled, timeout=60, what=what)


def test_a_users_day(desktop, service, program_root, pulse, keyring, tmp_path):
    # The stand-in the way run.sh starts it: its own process, its state in one file.
    state_file = str(tmp_path / "standin-state.json")
    browser = tmp_path / "browser"
    browser.mkdir()
    stand_in = StandIn(state_file=state_file, coach_answers="quote").start()
    program = None
    try:
        program = start_program(desktop, stand_in, program_root, pulse, browser)
        day = Journey(program)
        t = time.monotonic()

        # Sign in through the browser.
        wait_until(lambda: click(program, "home", "[data-login-button]"), timeout=30, what="the login button")
        wait_until(lambda: js_maybe(program, "home", "return !!document.querySelector('[data-home-screen]');"),
                   timeout=60, what="the home screen after sign-in")
        assert (browser / "opened.txt").read_text().startswith(stand_in.base_url + "/login")
        t = day.step("signed-in-home", t)

        # Start a meeting from home: the overlay shows up recording.
        wait_until(lambda: js_maybe(program, "home", "const b = document.querySelector('[data-start-meeting]');"
                                               " return b ? b.dataset.state : null;") == "idle",
                   timeout=30, what="the start button idle")
        assert click(program, "home", "[data-start-meeting]")
        wait_until(lambda: window(program, "main").get("visible"), timeout=30, what="the overlay shown")
        wait_until(lambda: js_maybe(program, "main", "return !!document.querySelector('.vir-rec-pill:not(.is-paused)');"),
                   timeout=30, what="the overlay recording")
        meeting = program.control.invoke("home", "current_meeting_id")["value"]
        assert meeting
        t = day.step("overlay-recording", t)

        # Speech in the microphone and sound on the default output become lines of both channels.
        click(program, "main", "#vir-tab-transcript")
        mine = make_speech(str(tmp_path / "mine.wav"), text="Good morning everyone, let us review the plan for today.")
        theirs = make_speech(str(tmp_path / "theirs.wav"), text="Thank you, the numbers for the quarter look good.")
        players = [pulse.client(["paplay", "-d", "micfeed", mine]), pulse.client(["paplay", theirs])]
        for player in players:
            player.wait(timeout=60)
        for side in ("is-me", "is-oth"):
            wait_until(lambda: js_maybe(program, "main", f"return document.querySelectorAll('.vir-tline.{side}').length;"),
                       timeout=60, what=f"transcript lines ({side}) on the overlay")
        spoken = text_of(program, "main", ".vir-tline .vir-bubble")
        assert spoken.strip()
        t = day.step("transcript-both-channels", t)

        # The overlay's quick settings open the full settings, above the overlay.
        assert click(program, "main", "[data-qs-trigger]")
        wait_until(lambda: js_maybe(program, "main", "return !!document.querySelector('.vir-qs-pop');"), what="quick settings")
        t = day.step("overlay-quick-settings", t)
        assert click_text(program, "main", ".vir-qs-pop button, .vir-qs-pop [role=button]", "All settings")
        wait_until(lambda: window(program, "home").get("visible"), timeout=20, what="home shown for the settings")
        wait_until(lambda: js_maybe(program, "home", "return !!document.querySelector('[data-settings-dialog]');"),
                   timeout=20, what="the settings dialog")
        t = day.step("settings-from-overlay", t)
        js(program, "home", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")
        wait_until(lambda: not js_maybe(program, "home", "return !!document.querySelector('[data-settings-dialog]');"),
                   timeout=20, what="the settings dialog closed")

        # A typed question and a coach button are answered, quoting what was said.
        click(program, "main", "#vir-tab-suggestions")
        assert js(program, "main", TYPE % (json.dumps(".vir-input-wrap textarea"),
                                           json.dumps("What did we agree on?")))
        wait_until(lambda: click(program, "main", ".vir-send.armed"), what="the send button armed")
        first = wait_answered(program, 1, "the typed question's answer")
        assert "Could not get a hint" not in first, first
        # The answer quotes the latest lines; speech may still have been arriving since the look above.
        spoken = text_of(program, "main", ".vir-tline .vir-bubble")
        assert any(word in first for word in spoken.split()), (first, spoken)
        assert click_text(program, "main", ".vir-actions .vir-btn", "Help")
        second = wait_answered(program, 2, "the Help button's answer")
        assert "Could not get a hint" not in second, second
        t = day.step("coach-answers", t)

        # Finish from the overlay.
        assert click(program, "main", ".vir-end-btn")
        wait_until(lambda: click(program, "main", "[role=dialog] [data-confirm]"), timeout=20,
                   what="the finish dialog")
        wait_until(lambda: not window(program, "main").get("visible"), timeout=60, what="the overlay closed")
        wait_until(lambda: program.control.invoke("home", "meeting_active").get("value") is False, timeout=60,
                   what="no meeting active")
        wait_until(lambda: window(program, "home").get("visible"), timeout=30, what="home back")
        row = f"[data-meeting-row='{meeting}'], [data-meeting-row=\"{meeting}\"]"
        wait_until(lambda: js_maybe(program, "home", f"return !!document.querySelector({json.dumps(row)})"
                                               " || !!document.querySelector('[data-page=meeting]');"),
                   timeout=60, what="the meeting listed (or its page opened)")
        t = day.step("finished-listed", t)

        # The meeting page: the spoken lines in its transcript, a summary without a Refresh.
        if not js(program, "home", "return !!document.querySelector('[data-page=meeting]');"):
            assert click(program, "home", row)
        wait_until(lambda: js_maybe(program, "home", "return !!document.querySelector('[data-page=meeting]');"),
                   timeout=30, what="the meeting page")
        wait_until(lambda: text_of(program, "home", "[data-summary]").strip(), timeout=90, what="the summary")
        t = day.step("meeting-summary", t)
        wait_until(lambda: click(program, "home", "[role=tab][data-tab=transcript]"), what="the transcript tab")
        lines = wait_until(lambda: text_of(program, "home", "[data-transcript-lines]").strip(), timeout=30,
                           what="the transcript lines")
        assert any(word in lines for word in spoken.split()), (lines, spoken)
        t = day.step("meeting-transcript", t)

        # A new profile, created and opened.
        js(program, "home", "location.hash = '#/'; return true;")
        wait_until(lambda: click(program, "home", "[data-profile-picker-button]"), timeout=20, what="the profile picker")
        wait_until(lambda: click(program, "home", "[data-picker-manage]"), timeout=20, what="the manage entry")
        wait_until(lambda: click(program, "home", "[data-profiles-create]"), timeout=20, what="create profile")
        wait_until(lambda: js_maybe(program, "home", "const n = document.querySelector('[data-profile-name]');"
                                               " return n ? n.value : null;"), timeout=20, what="the new profile open")
        created = [p for p in stand_in.control("GET", "/__control/records/state")["profiles"]
                   if not p.get("is_auto")]
        assert created, "no profile created at the service"
        assert not js(program, "home", "return document.body.textContent.includes('Something went wrong');")
        t = day.step("profile-created", t)
        js(program, "home", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")
        wait_until(lambda: not js_maybe(program, "home", "return !!document.querySelector('[data-profiles-dialog]');"),
                   timeout=20, what="the profiles dialog closed")
        wait_until(lambda: click(program, "home", "[data-profile-picker-button]"), timeout=20, what="the picker again")
        wait_until(lambda: click(program, "home", "[data-picker-manage]"), timeout=20, what="the manage entry again")
        wait_until(lambda: click(program, "home", f"[data-profile-entry='{created[0]['id']}']"), timeout=20,
                   what="the new profile's entry")
        wait_until(lambda: js_maybe(program, "home", "return !!document.querySelector('[data-profile-name]');"),
                   timeout=20, what="the profile reopened")
        assert not js(program, "home", "return document.body.textContent.includes('Something went wrong');")
        t = day.step("profile-reopened", t)

        # Quit from the tray.
        program.control.request_ending("tray", kind="menu_item", id="tray_quit")
        assert program.proc.wait(timeout=60) == 0
        program.stop()
        t = day.step("quit", t)

        # The next morning: a new service process on the same state, a new program process.
        port = stand_in.port
        stand_in.stop()
        stand_in = StandIn(state_file=state_file, port=port, coach_answers="quote").start()
        program = start_program(desktop, stand_in, program_root, pulse, browser)
        day.program = program
        wait_until(lambda: js_maybe(program, "home", "return !!document.querySelector('[data-home-screen]');"),
                   timeout=60, what="the home screen, still signed in")
        wait_until(lambda: js_maybe(program, "home", f"return !!document.querySelector({json.dumps(row)});"),
                   timeout=30, what="the meeting still listed")
        day.step("relaunched-signed-in", t)
    finally:
        if program is not None:
            program.stop()
        stand_in.stop()
