"""The meeting detector and its prompt under Xvfb + openbox, against a private PulseAudio.

"Applications" are copies (not links) of pacat named like meeting programs: `--record -d mic`
captures, playback from /dev/zero renders; host chains are copies of bash running a copy. One
signed-in program serves the module; each test starts from a fresh detection (the availability
switch forgets it) and stops its applications. xmessage holds the focus throughout.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import Program, missing_prerequisite, wait_until
from fixtures_pulse import PulseServer, available
from fixtures_signin import Keyring, seed_signed_in, signin_env

PROMPT = "meeting-prompt"
GUARD = "window is not allowed to control meeting suggestions"


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=20)


def active_window(env):
    return x(env, "xdotool", "getactivewindow").stdout.strip()


def device_position(env, xid):
    out = x(env, "xwininfo", "-id", str(xid)).stdout
    return tuple(int(re.search(name + r":\s+(-?\d+)", out).group(1))
                 for name in ("Absolute upper-left X", "Absolute upper-left Y"))


class Apps:
    """Copies of pacat and bash under meeting-program names, run against the private server."""

    def __init__(self, server):
        self.dir = tempfile.mkdtemp(prefix="virel-apps-", dir="/tmp")
        self.env = dict(os.environ, **server.client_env())
        self.procs = []

    def program(self, name, source="/usr/bin/pacat"):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            shutil.copy(source, path)
        return path

    def record(self, name):
        return self._start([self.program(name), "--record", "-d", "mic"])

    def play(self, name):
        return self._start([self.program(name), "--playback", "-d", "spk"])

    def chain(self, parent, child):
        """A bash copy `parent` whose child `child` (a pacat copy) records."""
        inner = f"'{self.program(child)}' --record -d mic > /dev/null; :"
        return self._start([self.program(parent, "/bin/bash"), "-c", inner])

    def _start(self, argv):
        stdin = open("/dev/zero", "rb")
        proc = subprocess.Popen(argv, env=self.env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stdin.close()
        self.procs.append(proc)
        return proc

    def stop(self):
        for proc in self.procs:
            for pid in _descendants(proc.pid):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            proc.kill()
            proc.wait()
        self.procs = []

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def _descendants(pid):
    from conftest import descendants
    return descendants(pid)


class Detector:
    def __init__(self, program, server, apps, holder_id):
        self.program, self.server, self.apps, self.holder_id = program, server, apps, holder_id
        self.control = program.control
        self.env = program.env

    def state(self):
        return self.control.value("meeting_prompt_state")

    def passes(self, n=2):
        """Waits until `n` more detector passes have finished."""
        start = self.state()["passes"]
        wait_until(lambda: self.state()["passes"] >= start + n, timeout=30, what=f"{n} detector passes")

    def streams(self, count):
        """Waits until the server lists `count` application streams (recordings and playbacks)."""
        def listed():
            out = self.server.pactl("list", "short", "source-outputs") + self.server.pactl("list", "short", "sink-inputs")
            return len([line for line in out.splitlines() if line.strip()]) >= count
        wait_until(listed, timeout=15, what=f"{count} streams")

    def prompt(self):
        w = self.control.window(PROMPT)
        return w if w and w["visible"] else None

    def wait_prompt(self, timeout=15):
        return wait_until(self.prompt, timeout=timeout, what="the meeting prompt")

    def wait_closed(self, timeout=5):
        wait_until(lambda: self.control.window(PROMPT) is None and not self.state()["shown"], timeout=timeout,
                   what="the prompt closed")

    def mounted(self):
        wait_until(lambda: self.control.eval(PROMPT, 'return !!document.querySelector("[data-action=accept]");')
                   .get("value") is True, what="prompt page mounted")

    def home(self, cmd, args=None):
        return self.control.invoke("home", cmd, args)

    def fresh(self):
        """Stops the applications and starts from an empty detection, no prompt."""
        self.apps.stop()
        assert self.home("set_meeting_prompt_available", {"available": False})["ok"]
        self.wait_closed()
        assert self.home("set_meeting_prompt_available", {"available": True})["ok"]
        self.passes(1)
        x(self.env, "xdotool", "windowactivate", "--sync", self.holder_id)


def start_program(desktop, service, server, root, extra_env=None):
    program = Program(desktop, root, service.base_url)
    program.env.update(signin_env(service))
    program.env.update(server.client_env())
    program.env.update(extra_env or {})
    program.start()
    # Signed in: the home page sets both prompt flags.
    wait_until(lambda: program.control.request("meeting_prompt_state").get("ok")
               and program.control.value("meeting_prompt_state")["authenticated"]
               and program.control.value("meeting_prompt_state")["available"], timeout=40, what="signed in")
    return program


@pytest.fixture(scope="module")
def detector(desktop, service):
    if service is None:
        missing_prerequisite("the service stand-in is not available")
    if not available("pulseaudio"):
        missing_prerequisite("pulseaudio is not installed")
    server = PulseServer(kind="pulseaudio").start()
    keyring = Keyring(desktop)
    keyring.clear()
    seed_signed_in(service, keyring)
    root = tempfile.mkdtemp(prefix="virel-md-", dir="/tmp")
    apps = Apps(server)
    holder = subprocess.Popen(["xmessage", "-geometry", "+200+300", "focus holder"], env=dict(os.environ, **desktop.env),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program = None
    try:
        program = start_program(desktop, service, server, root)
        found = wait_until(lambda: x(program.env, "xdotool", "search", "--onlyvisible", "--name", "focus holder|xmessage")
                           .stdout.split(), what="xmessage")
        holder_id = str(int(found[0]))
        x(program.env, "xdotool", "windowactivate", "--sync", holder_id)
        yield Detector(program, server, apps, holder_id)
    finally:
        apps.remove()
        holder.kill()
        holder.wait()
        if program:
            program.stop()
        keyring.clear()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_zoom_recording_shows_the_prompt_unfocused_on_top_then_it_times_out_for_good(detector):
    d = detector
    d.fresh()
    wait_until(lambda: active_window(d.env) == d.holder_id, timeout=5, what="xmessage focused")
    d.apps.record("zoom.exe")
    shown_at = time.monotonic()
    w = d.wait_prompt()
    # Top right of the only monitor (1920 × 1080, no panels), 16 px in; the user keeps the focus.
    wait_until(lambda: device_position(d.env, w["native_id"]) == (1920 - 548 - 16, 16), timeout=5,
               what="prompt placement")
    assert (w["width"], w["height"]) == (548, 72)
    assert w["keep_above"] is True
    assert w["focused"] is False
    assert w["capture_excluded"] is False  # on X11 stealth starts off: nothing to exclude the prompt from
    assert w["skip_taskbar"] is True
    assert "meeting-prompt.html?theme=system" in w["url"]
    assert active_window(d.env) == d.holder_id
    d.mounted()
    # Nobody answers: closed after 15 s, and the same call is not offered again.
    d.wait_closed(timeout=25)
    assert time.monotonic() - shown_at >= 14
    d.passes(2)
    assert d.control.window(PROMPT) is None


def test_messenger_and_browser_rules(detector):
    d = detector
    d.fresh()
    # A messenger capturing alone, a browser only playing: no meeting.
    d.apps.record("telegram.exe")
    d.apps.play("chrome")
    d.streams(3)  # the two and the microphone's own recording of its master
    d.passes(2)
    assert d.control.window(PROMPT) is None
    # The messenger also plays the other side: a call.
    d.apps.play("telegram.exe")
    d.wait_prompt()
    assert d.control.invoke(PROMPT, "dismiss_meeting_prompt")["ok"]
    d.wait_closed()
    # A browser call: capture and render.
    d.fresh()
    d.apps.play("chrome")
    d.apps.record("chrome")
    d.wait_prompt()


def test_a_host_process_counts_for_the_application_that_started_it(detector):
    d = detector
    d.fresh()
    d.apps.chain("ms-teams", "electron")
    d.wait_prompt()


def test_commands_accept_dismiss_take_and_refusals(detector):
    d = detector
    d.fresh()
    d.apps.record("zoom.exe")
    d.wait_prompt()
    before = d.state()
    refusals = [
        ("home", "accept_meeting_prompt", {}, GUARD),
        ("main", "dismiss_meeting_prompt", {}, GUARD),
        (PROMPT, "take_pending_meeting_start", {}, GUARD),
        ("main", "set_meeting_prompt_authenticated", {"authenticated": False}, GUARD),
        ("home", "set_meeting_prompt_authenticated", {},
         "command set_meeting_prompt_authenticated missing required key authenticated"),
        ("home", "set_meeting_prompt_available", {"available": "no"},
         "invalid args `available` for command `set_meeting_prompt_available`"),
    ]
    for label, cmd, args, text in refusals:
        answer = d.control.invoke(label, cmd, args)
        assert not answer["ok"], (cmd, answer)
        assert answer["value"].startswith(text), (cmd, answer)
    # Refusals change nothing.
    assert d.state() == dict(before, passes=d.state()["passes"])
    assert d.prompt()
    # A meeting of the program's own: refused (the detector then closes the prompt on its pass).
    d.control.value("set_meeting_facts", capture_running=True)
    try:
        answer = d.control.invoke(PROMPT, "accept_meeting_prompt")
        assert answer == {"ok": False, "value": "meeting start is not available"}
        assert d.state()["pending_start"] is False
    finally:
        d.control.value("set_meeting_facts", capture_running=False)


def test_sign_out_suggestions_switch_and_theme(detector):
    d = detector
    d.fresh()
    d.apps.record("zoom.exe")
    d.wait_prompt()
    # Sign-out closes the prompt at once; signing in again offers the call still in progress.
    assert d.home("set_meeting_prompt_authenticated", {"authenticated": False}) == {"ok": True, "value": None}
    d.wait_closed(timeout=2)
    d.passes(1)  # a pass while signed out forgets the detection
    assert d.home("set_meeting_prompt_authenticated", {"authenticated": True})["ok"]
    d.wait_prompt()
    # Suggestions switched off in the settings: closed at once; on again with a dark theme.
    assert d.home("patch_quick_settings", {"patch": {"meeting_start_suggestions": False, "theme": "dark"}})["ok"]
    d.wait_closed(timeout=2)
    d.passes(1)
    assert d.control.window(PROMPT) is None
    assert d.home("patch_quick_settings", {"patch": {"meeting_start_suggestions": True}})["ok"]
    w = d.wait_prompt()
    assert "meeting-prompt.html?theme=dark" in w["url"]
    wait_until(lambda: d.control.eval(PROMPT, 'return document.documentElement.classList.contains("dark");')
               .get("value") is True, what="dark prompt page")
    assert d.home("patch_quick_settings", {"patch": {"theme": "system"}})["ok"]


def test_turn_on_hands_the_start_to_the_home_window(detector):
    d = detector
    d.fresh()
    d.apps.record("zoom.exe")
    d.wait_prompt()
    d.mounted()
    assert d.control.eval(PROMPT, 'document.querySelector("[data-action=accept]").click(); return true;')["ok"]
    d.wait_closed()
    # The home window hears meeting-start-requested and takes the start (once: nothing is left for
    # a second taker), then runs its ordinary meeting start.
    wait_until(lambda: not d.state()["pending_start"], timeout=10, what="the start taken by home")
    assert d.home("take_pending_meeting_start") == {"ok": True, "value": False}


def test_scale_two(desktop, service, detector):
    d = detector
    d.fresh()
    d.program.stop()
    root = tempfile.mkdtemp(prefix="virel-md2-", dir="/tmp")
    program = start_program(desktop, service, d.server, root, {"GDK_SCALE": "2"})
    try:
        d.apps.record("zoom.exe")
        w = wait_until(lambda: (program.control.window(PROMPT) or {}).get("visible") and program.control.window(PROMPT),
                       timeout=15, what="prompt at scale 2")
        # Logical (396, 16) is device (792, 32): 548 × 2 wide, 16 × 2 from the edges.
        wait_until(lambda: device_position(program.env, w["native_id"]) == (1920 - 1096 - 32, 32), timeout=5,
                   what="prompt placement at scale 2")
        # The sound server goes away: scans fail, one warning for many failing passes.
        d.apps.stop()
        d.server.stop()
        start = program.control.value("meeting_prompt_state")["passes"]
        wait_until(lambda: program.control.value("meeting_prompt_state")["passes"] >= start + 3, timeout=40,
                   what="failing passes")
        logs = program.control.value("logs", limit=2000)
        warned = [r for r in logs if "meeting detector: audio session scan failed" in str(r)]
        assert len(warned) == 1, warned
    finally:
        program.stop()
        shutil.rmtree(root, ignore_errors=True)
