"""Global shortcuts under Xvfb + openbox with real keys from xdotool: the toggle hides and brings
back the assistant windows, meeting shortcuts reach the overlay page as events, an accelerator
held by another X client fails a save and keeps the old grabs, a saved shortcut reaches the file
and works.

One program serves the module; the cases run in order and each leaves the state the next expects.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import Program, wait_until

MEETING = str(uuid.uuid4())

LISTEN = """
  window.__shortcutEvents = [];
  for (const name of ["shortcut-overlay-action", "shortcut-action-error"]) {
    const id = window.__VIREL_IPC__.transformCallback((m) => window.__shortcutEvents.push([name, m.payload]));
    await window.__VIREL_IPC__.invoke("plugin:event|listen", {event: name, target: "any", handler: id});
  }
  return true;
"""

# Holds one accelerator with a passive grab, as another program would, until stdin closes.
HOLDER = r"""
import sys
from Xlib import X, XK, display
d = display.Display()
root = d.screen().root
code = d.keysym_to_keycode(XK.string_to_keysym(sys.argv[1]))
for extra in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
    root.grab_key(code, X.ControlMask | extra, False, X.GrabModeAsync, X.GrabModeAsync)
d.sync()
print("held", flush=True)
sys.stdin.read()
"""


def xdotool(program, *args):
    return subprocess.run(["xdotool", *args], env=program.env, capture_output=True, text=True, timeout=20)


def visible(program, label):
    w = program.control.window(label)
    return bool(w and w["visible"] and not w["minimized"])


def snapshot(program):
    answer = program.control.invoke("home", "get_global_shortcuts")
    assert answer["ok"], answer
    return answer["value"]


# openbox binds Shift+Alt+arrows itself (moving windows between desktops): those four accelerated
# resize chords fail with shortcut_unavailable on this desktop, as they would for the user.
HELD_BY_OPENBOX = {"shift+alt+ArrowUp", "shift+alt+ArrowDown", "shift+alt+ArrowLeft", "shift+alt+ArrowRight"}


def wanted(snap):
    """The accelerators wanted right now (every one registered but those another program holds)."""
    out, failed = set(), set()
    for status in snap["registrations"].values():
        failed.update(status["failed_accelerators"])
        if not status["suspended"]:
            out.update(status["accelerators"])
    assert failed <= HELD_BY_OPENBOX, failed
    return out


def wanted_count(snap):
    return len(wanted(snap))


def events(program):
    return program.control.eval("main", "return window.__shortcutEvents;")["value"]


@pytest.fixture(scope="module")
def running(desktop, service):
    root = tempfile.mkdtemp(prefix="virel-sc-", dir="/tmp")
    program = Program(desktop, root, service.base_url if service else None)
    program.start()
    try:
        wait_until(lambda: visible(program, "home"), timeout=60, what="home shown")
        wait_until(lambda: (w := program.control.window("main")) and w.get("page_ready"), timeout=60,
                   what="overlay page ready")
        wait_until(lambda: snapshot(program)["toggle_overlay"]["active"], what="toggle registered")
        # Both pages' first context reports (each takes the overlay actions down once) are behind us
        # once these calls return.
        for label in ("main", "home"):
            assert program.control.invoke(label, "set_shortcut_context",
                                          {"context": "normal", "reducedMotion": False})["ok"]
        yield program
    finally:
        program.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_toggle_hides_and_brings_back_the_home_window(running):
    program = running
    snap = snapshot(program)
    assert snap["toggle_overlay"]["accelerators"] == ["control+Enter"]
    assert wanted(snap) == {"control+Enter"}, "no meeting: only the toggle"
    xdotool(program, "key", "ctrl+Return")
    wait_until(lambda: not visible(program, "home"), timeout=10, what="home hidden by the toggle")
    xdotool(program, "key", "ctrl+KP_Enter")
    wait_until(lambda: visible(program, "home"), timeout=10, what="home back (keypad Enter counts as Enter)")


def test_meeting_shortcuts_reach_the_overlay_page(running):
    program = running
    program.control.value("set_meeting_facts", current_meeting_id=MEETING)
    assert program.control.request("overlay_show")["ok"]
    wait_until(lambda: wanted_count(snapshot(program)) == 30, what="overlay shortcuts registered")
    assert program.control.eval("main", LISTEN)["value"] is True
    xdotool(program, "key", "ctrl+1")
    xdotool(program, "key", "ctrl+2")
    wait_until(lambda: len(events(program)) >= 2, timeout=10, what="overlay actions")
    assert events(program)[:2] == [["shortcut-overlay-action", {"accelerated": False, "action": "help"}],
                                   ["shortcut-overlay-action", {"accelerated": False, "action": "say"}]]
    # Cancel is grabbed only while an answer can be cancelled.
    assert program.control.invoke("main", "set_overlay_shortcut_cancel_enabled", {"enabled": True})["ok"]
    assert wanted_count(snapshot(program)) == 31
    xdotool(program, "key", "Escape")
    wait_until(lambda: len(events(program)) >= 3, timeout=10, what="cancel")
    assert events(program)[2] == ["shortcut-overlay-action", {"accelerated": False, "action": "cancel"}]
    assert program.control.invoke("main", "set_overlay_shortcut_cancel_enabled", {"enabled": False})["ok"]
    assert wanted_count(snapshot(program)) == 30
    # A held move shortcut moves the overlay until the keys go up.
    start = program.control.window("main")
    xdotool(program, "keydown", "ctrl+Down")
    try:
        wait_until(lambda: program.control.window("main")["y"] > start["y"] + 20, timeout=10, what="overlay moving")
    finally:
        xdotool(program, "keyup", "ctrl+Down")

    def settled():
        first = program.control.window("main")["y"]
        time.sleep(0.15)
        return program.control.window("main")["y"] == first

    wait_until(settled, timeout=5, what="overlay stopped once the keys are up")


def test_an_accelerator_held_elsewhere_fails_the_save(running):
    program = running
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, "7"], env=program.env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        before = snapshot(program)
        settings = dict(before["settings"], quick_help={"accelerator": "CommandOrControl+Digit7"})
        answer = program.control.invoke("home", "set_global_shortcuts",
                                        {"settings": settings, "expectedRevision": before["revision"]})
        assert answer == {"ok": False, "value": "shortcut_unavailable:quick_help:control+Digit7"}
        after = snapshot(program)
        assert after["revision"] == before["revision"]
        assert wanted_count(after) == 30, "the old grabs are kept"
        count = len(events(program))
        xdotool(program, "key", "ctrl+1")
        wait_until(lambda: len(events(program)) > count, timeout=10, what="old accelerator still works")
        assert events(program)[-1][1]["action"] == "help"
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)


def test_a_saved_shortcut_reaches_the_file_and_works(running):
    program = running
    before = snapshot(program)
    settings = dict(before["settings"], quick_help={"accelerator": "CommandOrControl+Digit8"})
    answer = program.control.invoke("home", "set_global_shortcuts",
                                    {"settings": settings, "expectedRevision": before["revision"]})
    assert answer["ok"], answer
    assert answer["value"]["revision"] == before["revision"] + 1
    path = os.path.join(program.env["XDG_CONFIG_HOME"], "com.lumavexion.virel-assistant", "quick_settings.json")
    with open(path) as f:
        stored = json.load(f)
    assert stored["global_shortcuts"]["quick_help"] == {"accelerator": "CommandOrControl+Digit8"}
    assert stored["global_shortcuts_schema_version"] == 2
    count = len(events(program))
    xdotool(program, "key", "ctrl+8")
    wait_until(lambda: len(events(program)) > count, timeout=10, what="the new accelerator")
    assert events(program)[-1] == ["shortcut-overlay-action", {"accelerated": False, "action": "help"}]
    # Stale revision and the window rule.
    stale = program.control.invoke("home", "set_global_shortcuts",
                                   {"settings": settings, "expectedRevision": before["revision"]})
    assert stale == {"ok": False, "value": "shortcut_settings_changed"}
    other = program.control.invoke("main", "set_global_shortcuts", {"settings": settings})
    assert other == {"ok": False, "value": "home window only"}


def test_toggle_during_a_meeting_parks_and_restores_the_overlay(running):
    program = running
    assert program.control.value("set_window_visibility", label="home", action="hide") is None
    xdotool(program, "key", "ctrl+Return")
    wait_until(lambda: program.control.value("overlay_motion")["parked"], timeout=10, what="overlay parked")
    wait_until(lambda: wanted(snapshot(program)) == {"control+Enter"}, what="only the toggle while hidden")
    xdotool(program, "key", "ctrl+Return")
    wait_until(lambda: not program.control.value("overlay_motion")["parked"] and visible(program, "main"),
               timeout=10, what="overlay back")
    assert not visible(program, "home"), "home stays hidden"
    wait_until(lambda: wanted_count(snapshot(program)) == 30, what="overlay shortcuts back")


def test_capture_in_front_suspends_everything_and_home_minimise_needs_the_toggle(running):
    """The home page reports "capture" itself while a recorder field (data-shortcut-capture) has the
    focus and its window is in front; that suspends every shortcut, the toggle included."""
    program = running
    assert program.control.value("set_window_visibility", label="home", action="show") is None
    home = program.control.window("home")
    xdotool(program, "windowactivate", "--sync", str(home["native_id"]))
    focused = program.control.eval("home", """
      const field = document.createElement("input");
      field.id = "shortcut-recorder-under-test";
      field.setAttribute("data-shortcut-capture", "");
      document.body.appendChild(field);
      field.focus();
      return document.hasFocus() && document.activeElement === field;
    """)
    assert focused["value"] is True, focused
    wait_until(lambda: not snapshot(program)["toggle_overlay"]["active"], timeout=10, what="capture in front")
    snap = snapshot(program)
    assert wanted(snap) == set() and snap["toggle_overlay"]["suspended"]
    # Only stealth takes the taskbar entry away, so only with stealth on does minimising need the toggle.
    assert program.control.invoke("home", "set_stealth_mode", {"enabled": True})["ok"]
    assert program.control.invoke("home", "home_minimize") == {"ok": False, "value": "shortcut_return_unavailable"}
    program.control.eval("home", 'document.getElementById("shortcut-recorder-under-test").remove(); return true;')
    wait_until(lambda: snapshot(program)["toggle_overlay"]["active"], timeout=10, what="recorder gone")
    assert program.control.invoke("home", "home_minimize") == {"ok": True, "value": None}
    wait_until(lambda: program.control.window("home")["minimized"], timeout=10, what="home minimised")
    assert program.control.invoke("home", "set_stealth_mode", {"enabled": False})["ok"]
