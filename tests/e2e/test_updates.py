"""The self-update and the tray in the running program under Xvfb, against the service stand-in.

One launch from the build folder covers what a page sees of update runs, the window and tray icons
read from outside, and the tray's quit paths (a running meeting, a refused claim, the journals
saving until the exit with code 0). A second launch from a temporary updatable folder installs a
signed package made from the build's installed form and restarts into it."""

import hashlib
import os
import struct
import time
import subprocess
import zlib

from conftest import BINARY, REPO_ROOT, wait_until
from fixtures_updates import UpdatingProgram

LISTEN_UPDATES = """
  window.__updates = [];
  window.__updateKeys = [];
  const id = window.__VIREL_IPC__.transformCallback((m) => {
    window.__updates.push(m.payload);
    window.__updateKeys.push(Object.keys(m.payload).join(","));
  });
  await window.__VIREL_IPC__.invoke("plugin:event|listen", {event: "update-status", target: "any", handler: id});
  return true;
"""


def ready(program, label):
    return wait_until(lambda: (w := program.control.window(label)) and w.get("page_ready") and w,
                      timeout=30, what=f"{label} page ready")


def page_updates(program):
    return program.control.eval("home", "return window.__updates;")["value"]


def check_now(program):
    answer = program.control.eval("home", 'return await window.__VIREL_IPC__.invoke("check_for_updates_now", {});')
    assert answer == {"ok": True, "value": None}, answer


def png_rgba(path):
    """RGBA rows of the project's own PNGs (8-bit RGBA, filter 0 on every row)."""
    data = open(path, "rb").read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4 + 1
    assert all(raw[y * stride] == 0 for y in range(height))
    return width, height, b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))


def icon_path(name):
    return os.path.join(REPO_ROOT, "src", "app", "icons", name + ".png")


def window_icon(program):
    """_NET_WM_ICON of the first of the program's windows that has one, as (width, height, RGBA)."""
    ids = subprocess.run(["xdotool", "search", "--pid", str(program.proc.pid)], env=program.env,
                         capture_output=True, text=True).stdout.split()
    for wid in ids:
        out = subprocess.run(["xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                             env=program.env, capture_output=True, text=True).stdout
        if "=" not in out:
            continue
        numbers = [int(n) for n in out.split("=", 1)[1].replace("\n", " ").split(",") if n.strip().isdigit()]
        if len(numbers) < 2:
            continue
        width, height = numbers[0], numbers[1]
        argb = numbers[2:2 + width * height]
        rgba = b"".join(struct.pack("BBBB", (p >> 16) & 255, (p >> 8) & 255, p & 255, (p >> 24) & 255) for p in argb)
        return width, height, rgba
    return None


def same_image(a, b):
    """Same size, same alpha everywhere, same colour where a pixel shows (X keeps no colour of a
    fully transparent pixel)."""
    (wa, ha, pa), (wb, hb, pb) = a, b
    if (wa, ha) != (wb, hb):
        return False
    for i in range(0, len(pa), 4):
        if pa[i + 3] != pb[i + 3] or (pa[i + 3] and pa[i:i + 3] != pb[i:i + 3]):
            return False
    return True


def test_updates_icons_and_tray_quit_paths(desktop, updates_service, program_root):
    program = UpdatingProgram(desktop, program_root, updates_service, BINARY).start()
    try:
        ready(program, "home")
        assert program.control.eval("home", LISTEN_UPDATES)["value"] is True
        # The program's own check a few seconds after start goes first, so that it cannot run in
        # the middle of the checks below on a slow machine; it finds nothing and ends at once.
        wait_until(lambda: updates_service.control("GET", "/__control/updates/state")["manifest_requests"] >= 1,
                   timeout=30, what="the startup update check")
        time.sleep(0.5)

        # Nothing newer.
        check_now(program)
        events = page_updates(program)
        stages = [e["stage"] for e in events]
        assert stages[-2:] == ["checking", "up_to_date"], events
        keys = program.control.eval("home", "return window.__updateKeys;")["value"]
        assert set(keys) == {"stage,current,latest,bytes_downloaded,total_bytes,error,elapsed_ms"}, keys
        assert events[-1]["current"] == "0.1.567"

        # A signed update, but this program was not started from an updatable folder.
        updates_service.control("POST", "/__control/updates/publish", {"version": "0.2.0", "payload_bytes": 300000})
        before = len(page_updates(program))
        check_now(program)
        events = page_updates(program)[before:]
        stages = [e["stage"] for e in events if e["stage"] != "downloading"]
        assert stages == ["checking", "available", "installing", "error"], events
        assert any(e["stage"] == "downloading" for e in events)
        assert events[-1]["error"] == "установка не удалась: the program was not started from an updatable folder"
        assert events[-1]["latest"] == "0.2.0"
        # The page commands of the updater group never install.
        refused = program.control.invoke("main", "plugin:updater|install", {})
        assert refused["ok"] is False and "check_for_updates_now" in refused["value"], refused

        # Icons read from outside: the light window icon on the windows, the light idle tray image.
        wait_until(lambda: window_icon(program), what="window icon")
        assert same_image(window_icon(program), png_rgba(icon_path("window-light")))
        assert not same_image(window_icon(program), png_rgba(icon_path("window-dark")))
        report = program.control.value("tray_report")
        width, height, rgba = png_rgba(icon_path("tray-light-idle"))
        assert report["icon"] == {"width": width, "height": height, "sha256": hashlib.sha256(rgba).hexdigest()}
        assert report["tooltip"] == "Virel Assistant"  # the interface language of a fresh profile
        assert [item["id"] for item in report["menu"]] == ["tray_open", "tray_quit"]

        # A refused claim (a meeting still finishing): logged with its reason, the home window up.
        program.control.value("set_meeting_facts", meeting_finishing=True)
        program.control.invoke("home", "home_close")
        wait_until(lambda: not program.control.window("home")["visible"], what="home hidden")
        program.control.value("tray", kind="menu_item", id="tray_quit")
        wait_until(lambda: any(r.get("message") == "tray exit refused" for r in program.control.value("logs")),
                   what="refusal logged")
        wait_until(lambda: program.control.window("home")["visible"], what="home brought up")
        assert program.proc.poll() is None

        # Journals saving: the quit waits, then exits with code 0 once they are saved.
        program.control.value("set_meeting_facts", meeting_finishing=False)
        program.control.value("force_journals", state="busy")
        program.control.value("tray", kind="menu_item", id="tray_quit")
        program.control.value("tray", kind="menu_item", id="tray_quit")
        assert program.proc.poll() is None
        program.control.value("force_journals", state="idle")
        assert program.proc.wait(timeout=20) == 0
    finally:
        program.stop()

    # A running meeting: the quit reveals the overlay instead of ending the program (the overlay
    # page then finishes the meeting before it completes the exit, which its controller tests cover).
    program = UpdatingProgram(desktop, program_root, updates_service, BINARY).start()
    try:
        ready(program, "home")
        ready(program, "main")
        program.control.value("set_meeting_facts", current_meeting_id="3f2b1c9e-8a7d-4e6f-9b0a-1c2d3e4f5a6b")
        program.control.value("tray", kind="menu_item", id="tray_quit")
        wait_until(lambda: program.control.window("main")["visible"], what="overlay revealed")
        assert program.proc.poll() is None
    finally:
        program.stop()


def test_a_signed_update_installs_and_restarts_into_the_new_version(desktop, updates_service, program_root,
                                                                   updatable_root):
    root, version, form = updatable_root
    new_version = "0.1.568"
    assert version != new_version
    updates_service.control("POST", "/__control/updates/publish",
                            {"version": new_version, "folder": form, "once": True})
    program = UpdatingProgram(desktop, program_root, updates_service,
                              os.path.join(root, "current", "bin", "virel-assistant")).start()
    try:
        exe = f"/proc/{program.proc.pid}/exe"
        assert os.path.realpath(exe) == os.path.join(root, "versions", version, "bin", "virel-assistant")
        # The start-up check (3 s after set-up) installs and restarts: the same process runs the new file.
        wait_until(lambda: os.path.realpath(exe) == os.path.join(root, "versions", new_version, "bin",
                                                                 "virel-assistant"),
                   timeout=90, what="restart into the new version")
        assert os.readlink(os.path.join(root, "current")) == os.path.join("versions", new_version)
        assert sorted(os.listdir(os.path.join(root, "versions"))) == [version, new_version]
        def control_up():
            try:
                return program.control.request("ping")["ok"]
            except OSError:
                return False

        wait_until(control_up, timeout=30, what="control socket after restart")
        ready(program, "home")
        assert program.proc.poll() is None
        assert open(os.path.join(root, "current", "VERSION")).read().strip() == new_version
    finally:
        program.stop()
