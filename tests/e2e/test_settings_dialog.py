"""The home window's settings dialog under Xvfb + openbox, signed in at the stand-in: a shortcut
recorded in the dialog from a real key press (xdotool) and saved reaches the settings file, and the
help links reach the system opener (a recording stand-in for VIREL_OPENER).

One program serves both cases, in order.
"""

import json
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import Program, wait_until
from fixtures_signin import signin_env


def js(program, label, script):
    answer = program.control.eval(label, script)
    assert answer["ok"], answer
    return answer["value"]


def xdotool(program, *args):
    return subprocess.run(["xdotool", *args], env=program.env, capture_output=True, text=True, timeout=20)


@pytest.fixture
def settings_program(desktop, service, signed_in):
    root = tempfile.mkdtemp(prefix="virel-sd-", dir="/tmp")
    opened = os.path.join(root, "opened.txt")
    opener = os.path.join(root, "opener.sh")
    with open(opener, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(opener, stat.S_IRWXU)
    program = Program(desktop, root, service.base_url)
    program.env.update(signin_env(service))
    program.env["VIREL_OPENER"] = opener
    program.start()
    program.opened = opened
    try:
        yield program
    finally:
        program.stop()
        shutil.rmtree(root, ignore_errors=True)


def opened_targets(program):
    if not os.path.exists(program.opened):
        return []
    with open(program.opened) as f:
        return [line.strip() for line in f if line.strip()]


def stored_quick_help(program):
    path = os.path.join(program.env["XDG_CONFIG_HOME"], "com.lumavexion.virel-assistant", "quick_settings.json")
    try:
        with open(path) as f:
            return json.load(f).get("global_shortcuts", {}).get("quick_help", {}).get("accelerator")
    except (OSError, ValueError):
        return None


RECORDER = "document.querySelector('[data-shortcut-row=quick_help] [data-recorder]')"


def test_recorded_shortcut_reaches_the_file_and_help_links_reach_the_opener(settings_program):
    program = settings_program
    wait_until(lambda: (w := program.control.window("home")) and w["visible"], timeout=60, what="home shown")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-profile-button]');"),
               timeout=60, what="signed-in home with the avatar menu")
    home = program.control.window("home")
    xdotool(program, "windowactivate", "--sync", str(home["native_id"]))

    # The avatar menu's "settings" item, then the shortcut section.
    js(program, "home", "document.querySelector('[data-profile-button]').click(); return true;")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-menu-settings]');"), what="menu")
    js(program, "home", "document.querySelector('[data-menu-settings]').click(); return true;")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-settings-dialog]');"), what="dialog")
    js(program, "home", "document.querySelector('[data-settings-entry=shortcuts]').click(); return true;")
    wait_until(lambda: js(program, "home", f"const b = {RECORDER}; return !!b && !b.disabled;"),
               timeout=30, what="first snapshot")

    # Recording: the page reports "capture" (the grabs are suspended) and takes the real key press.
    js(program, "home", f"{RECORDER}.click(); return true;")
    wait_until(lambda: js(program, "home", f"return {RECORDER}.dataset.phase;") == "recording",
               timeout=20, what="recorder recording")
    xdotool(program, "windowactivate", "--sync", str(home["native_id"]))
    xdotool(program, "key", "ctrl+shift+k")
    wait_until(lambda: js(program, "home", f"return {RECORDER}.dataset.phase;") == "idle", timeout=20,
               what="combination taken")
    assert js(program, "home", f"return {RECORDER}.textContent;") == "Ctrl + Shift + K"

    js(program, "home", "document.querySelector('[data-shortcuts-save]').click(); return true;")
    wait_until(lambda: stored_quick_help(program) == "CommandOrControl+Shift+KeyK", timeout=30,
               what="saved shortcut in the settings file")
    snap = program.control.invoke("home", "get_global_shortcuts")["value"]
    assert snap["settings"]["quick_help"] == {"accelerator": "CommandOrControl+Shift+KeyK"}

    # Help links go to the system opener with their build-setting addresses.
    js(program, "home", "document.querySelector('[data-settings-entry=support]').click(); return true;")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-help-link=terms]');"),
               what="support section")
    for link in ("terms", "release-notes", "support-mail"):
        js(program, "home", f"document.querySelector('[data-help-link={link}]').click(); return true;")
    wait_until(lambda: len(opened_targets(program)) >= 3, timeout=20, what="links opened")
    targets = sorted(opened_targets(program))
    assert targets[:2] == ["https://app.lumavexion.com/changelog", "https://app.lumavexion.com/terms"], targets
    assert targets[2].startswith("mailto:") and "@" in targets[2], targets
