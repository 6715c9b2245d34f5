"""The overlay under Xvfb + openbox: placement, the motion commands and their refusals, pointer
gestures, the centre guide, a real-pointer drag, stealth mode, focus kept by another client.

One program serves the whole module (launch once); each test leaves the overlay shown for a
meeting. Geometry is read from outside with xwininfo/xprop; xmessage holds the focus.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import uuid

import pytest

from conftest import Program, wait_until

MEETING = str(uuid.uuid4())


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=20)


def xid_of(program, label):
    w = program.control.window(label)
    assert w, label
    return w["native_id"]


def geometry(env, xid):
    out = x(env, "xwininfo", "-id", str(xid)).stdout
    vals = {}
    for key, name in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"), ("w", "Width"),
                      ("h", "Height")):
        m = re.search(name + r":\s+(-?\d+)", out)
        vals[key] = int(m.group(1)) if m else None
    vals["viewable"] = "IsViewable" in out
    return vals


def active_window(env):
    return x(env, "xdotool", "getactivewindow").stdout.strip()


@pytest.fixture(scope="module")
def overlay(desktop, service):
    root = tempfile.mkdtemp(prefix="virel-ov-", dir="/tmp")
    program = Program(desktop, root, service.base_url if service else None)
    program.start()
    env = program.env
    holder = subprocess.Popen(["xmessage", "-geometry", "+1500+900", "focus holder"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: x(env, "xdotool", "search", "--name", "xmessage").stdout.strip(), what="xmessage")
        holder_id = x(env, "xdotool", "search", "--name", "xmessage").stdout.split()[0]
        x(env, "xdotool", "windowactivate", "--sync", holder_id)
        wait_until(lambda: program.control.window("main") is not None, what="overlay window")
        program.control.value("set_meeting_facts", current_meeting_id=MEETING)
        program.holder_id = str(int(holder_id))
        yield program
    finally:
        holder.kill()
        holder.wait()
        program.stop()
        shutil.rmtree(root, ignore_errors=True)


def reveal(program):
    answer = program.control.request("overlay_meeting_reveal")
    assert answer["ok"], answer


def main_geometry(program):
    return geometry(program.env, xid_of(program, "main"))


def settle(program, predicate, what):
    wait_until(lambda: predicate(main_geometry(program)), timeout=10, what=what)
    return main_geometry(program)


def invoke_ok(program, cmd, args=None):
    answer = program.control.invoke("main", cmd, args)
    assert answer["ok"], answer
    return answer["value"]


def test_meeting_reveal_places_the_overlay_and_keeps_the_focus(overlay):
    reveal(overlay)
    g = settle(overlay, lambda g: g["viewable"] and (g["x"], g["y"]) == (680, 16), "new-meeting placement")
    assert (g["w"], g["h"]) == (560, 400)
    assert active_window(overlay.env) == overlay.holder_id
    state = overlay.control.window("main")
    assert state["keep_above"] is True


def test_commands_refuse_bad_input_and_other_windows(overlay):
    reveal(overlay)
    before = overlay.control.value("overlay_motion")["generation"]
    cases = [
        ("main", "set_overlay_geometry", {"x": 0, "y": 0, "width": 0.5, "height": 10, "generation": 1},
         "invalid overlay physical geometry"),
        ("main", "set_overlay_geometry", {"x": 10000001, "y": 0, "width": 400, "height": 400, "generation": 1},
         "invalid overlay physical geometry"),
        ("main", "set_overlay_height", {"height": 0.99, "growOnly": False}, "invalid overlay logical height"),
        ("main", "set_overlay_height", {"height": 100000.5, "growOnly": True}, "invalid overlay logical height"),
        ("main", "overlay_window_command", {"action": "Move-Up", "accelerated": False},
         "unknown overlay window action"),
        ("main", "overlay_window_command", {"action": "monitor-left", "accelerated": False},
         "unknown overlay window action"),
        ("home", "begin_overlay_pointer_gesture", {}, "overlay window only"),
        ("home", "cancel_overlay_motion", {}, "overlay window only"),
    ]
    for label, cmd, args, text in cases:
        answer = overlay.control.invoke(label, cmd, args)
        assert not answer["ok"] and text in json.dumps(answer["value"], ensure_ascii=False), (cmd, answer)
    assert overlay.control.value("overlay_motion")["generation"] == before


def test_window_commands_step_and_reset(overlay):
    reveal(overlay)
    settle(overlay, lambda g: (g["x"], g["y"]) == (680, 16), "placed")
    invoke_ok(overlay, "overlay_window_command", {"action": "move-down", "accelerated": True})
    settle(overlay, lambda g: g["y"] == 16 + 72, "accelerated step down")
    invoke_ok(overlay, "overlay_window_command", {"action": "resize-right", "accelerated": False})
    settle(overlay, lambda g: g["w"] == 576, "resize step")
    invoke_ok(overlay, "overlay_window_command", {"action": "reset", "accelerated": False})
    g = settle(overlay, lambda g: (g["w"], g["h"]) == (560, 400) and g["x"] == 680, "reset")
    assert active_window(overlay.env) == overlay.holder_id


def test_gesture_bounds_apply_cancel_and_stale(overlay):
    reveal(overlay)
    settle(overlay, lambda g: (g["x"], g["y"]) == (680, 16), "placed")
    bounds = invoke_ok(overlay, "begin_overlay_pointer_gesture")
    assert list(bounds) == ["minX", "minY", "maxX", "maxY", "x", "y", "width", "height", "dpr", "generation"]
    assert (bounds["minX"], bounds["minY"], bounds["maxX"]) == (0, 0, 1920)
    assert (bounds["x"], bounds["y"], bounds["width"], bounds["height"], bounds["dpr"]) == (680, 16, 560, 400, 1)
    gen = bounds["generation"]
    invoke_ok(overlay, "set_overlay_geometry", {"x": 300, "y": 200, "width": 640, "height": 480, "generation": gen})
    settle(overlay, lambda g: (g["x"], g["y"], g["w"], g["h"]) == (300, 200, 640, 480), "gesture geometry")
    invoke_ok(overlay, "cancel_overlay_motion", {"generation": gen})
    assert invoke_ok(overlay, "set_overlay_geometry",
                     {"x": 10, "y": 10, "width": 640, "height": 480, "generation": gen}) is None
    time.sleep(0.3)  # a stale geometry must not arrive late
    assert (main_geometry(overlay)["x"], main_geometry(overlay)["y"]) == (300, 200)


def test_guide_shows_at_the_centre_and_lets_clicks_through(overlay):
    reveal(overlay)
    settle(overlay, lambda g: (g["x"], g["y"]) == (680, 16), "placed")
    bounds = invoke_ok(overlay, "begin_overlay_pointer_gesture")
    invoke_ok(overlay, "set_overlay_geometry",
              {"x": 300, "y": 200, "width": 560, "height": 400, "generation": bounds["generation"]})
    settle(overlay, lambda g: g["x"] == 300, "away from the centre")
    invoke_ok(overlay, "set_overlay_geometry",
              {"x": 680, "y": 200, "width": 560, "height": 400, "generation": bounds["generation"]})
    wait_until(lambda: (overlay.control.window("center-guide") or {}).get("visible"), timeout=5, what="guide shown")
    guide = geometry(overlay.env, xid_of(overlay, "center-guide"))
    assert (guide["x"], guide["y"], guide["w"], guide["h"]) == (953, 0, 14, 1080)
    shape = x(overlay.env, "xprop", "-id", str(xid_of(overlay, "center-guide")), "WM_STATE").stdout
    assert "Normal" in shape
    wait_until(lambda: not overlay.control.window("center-guide")["visible"], timeout=5, what="guide hidden")
    assert active_window(overlay.env) == overlay.holder_id


def test_stealth_round_trip(overlay):
    reveal(overlay)
    env = overlay.env
    main = str(xid_of(overlay, "main"))
    assert invoke_ok(overlay, "get_stealth_mode") is True
    cfg = os.path.join(env["XDG_CONFIG_HOME"], "com.lumavexion.virel-assistant", "stealth.json")
    invoke_ok(overlay, "set_stealth_mode", {"enabled": False})
    with open(cfg, "rb") as f:
        assert f.read() == b'{"enabled":false}'
    props = x(env, "xprop", "-id", main, "_VIREL_CAPTURE_EXCLUDED", "_NET_WM_STATE").stdout
    assert "_VIREL_CAPTURE_EXCLUDED(CARDINAL) = 0" in props
    assert "SKIP_TASKBAR" not in props
    assert overlay.control.value("tray_state")["visible"] is True
    invoke_ok(overlay, "set_stealth_mode", {"enabled": True})
    with open(cfg, "rb") as f:
        assert f.read() == b'{"enabled":true}'
    props = x(env, "xprop", "-id", main, "_VIREL_CAPTURE_EXCLUDED", "_NET_WM_STATE").stdout
    assert "_VIREL_CAPTURE_EXCLUDED(CARDINAL) = 1" in props
    assert "SKIP_TASKBAR" in props and "SKIP_PAGER" in props
    assert overlay.control.value("tray_state")["visible"] is False
