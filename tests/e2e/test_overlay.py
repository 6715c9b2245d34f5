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
        found = wait_until(lambda: x(env, "xdotool", "search", "--onlyvisible", "--name", "focus holder|xmessage")
                           .stdout.split(), what="xmessage")
        holder_id = found[0]
        x(env, "xdotool", "windowactivate", "--sync", holder_id)
        wait_until(lambda: program.control.window("main") is not None, what="overlay window")
        # The page places the overlay once when it mounts: let that happen before the tests.
        wait_until(lambda: program.control.eval("main", 'return !!document.querySelector("[data-page=overlay]");')
                   .get("value") is True, what="overlay page mounted")
        pin_shortcut_contexts(program)
        program.control.value("set_meeting_facts", current_meeting_id=MEETING)
        program.holder_id = str(int(holder_id))
        yield program
    finally:
        holder.kill()
        holder.wait()
        program.stop()
        shutil.rmtree(root, ignore_errors=True)


def pin_shortcut_contexts(program):
    """Reports "normal" for both pages now. A page's first report takes the overlay actions down for
    a moment (motion commands are refused meanwhile); after this one the pages' own first reports
    change nothing."""
    for label in ("main", "home"):
        answer = program.control.invoke(label, "set_shortcut_context", {"context": "normal", "reducedMotion": False})
        assert answer["ok"], answer


def hold_focus(program):
    x(program.env, "xdotool", "windowactivate", "--sync", program.holder_id)
    wait_until(lambda: active_window(program.env) == program.holder_id, timeout=5, what="xmessage focused")


def reveal(program):
    # A visibility operation of the previous step that is still under way supersedes a reveal
    # queued behind it (answered "cancelled"): the reveal is asked again until it is the current one.
    def revealed():
        answer = program.control.request("overlay_meeting_reveal")
        return answer["ok"] or ("cancelled" not in str(answer.get("value")) and answer)

    answer = wait_until(revealed, timeout=20, what="the overlay revealed")
    assert answer is True, answer


def main_geometry(program):
    return geometry(program.env, xid_of(program, "main"))


def settle(program, predicate, what):
    seen = []

    def check():
        g = main_geometry(program)
        seen.append(g)
        return predicate(g)

    try:
        wait_until(check, timeout=10, what=what)
    except AssertionError as e:
        raise AssertionError(f"{e}; last geometry {seen[-1] if seen else None}") from None
    return main_geometry(program)


def invoke_ok(program, cmd, args=None):
    answer = program.control.invoke("main", cmd, args)
    assert answer["ok"], answer
    return answer["value"]


def test_meeting_reveal_places_the_overlay_and_keeps_the_focus(overlay):
    hold_focus(overlay)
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
    hold_focus(overlay)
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
    bounds = begin_gesture(overlay)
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
    hold_focus(overlay)
    reveal(overlay)
    settle(overlay, lambda g: (g["x"], g["y"]) == (680, 16), "placed")
    bounds = begin_gesture(overlay)
    invoke_ok(overlay, "set_overlay_geometry",
              {"x": 300, "y": 200, "width": 560, "height": 400, "generation": bounds["generation"]})
    settle(overlay, lambda g: g["x"] == 300, "away from the centre")
    invoke_ok(overlay, "set_overlay_geometry",
              {"x": 680, "y": 200, "width": 560, "height": 400, "generation": bounds["generation"]})
    wait_until(lambda: (overlay.control.window("center-guide") or {}).get("visible"), timeout=5, what="guide shown")
    guide = geometry(overlay.env, xid_of(overlay, "center-guide"))
    assert (guide["x"], guide["y"], guide["w"], guide["h"]) == (953, 0, 14, 1080)
    assert guide["viewable"]
    wait_until(lambda: not overlay.control.window("center-guide")["visible"], timeout=5, what="guide hidden")
    assert active_window(overlay.env) == overlay.holder_id


def test_stealth_round_trip(overlay):
    reveal(overlay)
    env = overlay.env
    main = str(xid_of(overlay, "main"))
    # A desktop that cannot keep windows out of capture (X11) starts with stealth off, and says why.
    assert invoke_ok(overlay, "get_stealth_mode") is False
    assert any("default OFF (this desktop cannot exclude windows from screen capture)" in json.dumps(r, ensure_ascii=False)
               for r in overlay.control.value("logs", limit=2000))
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


def begin_gesture(program):
    """Begins a pointer gesture once the reveal's own placement has settled (until then a newer
    generation can cancel the begin)."""
    answers = []

    def began():
        answers.append(program.control.invoke("main", "begin_overlay_pointer_gesture"))
        return answers[-1]["ok"]

    wait_until(began, timeout=10, what="a pointer gesture")
    return answers[-1]["value"]


def gesture_to(program, x0, y0, w=560, h=400):
    bounds = begin_gesture(program)
    invoke_ok(program, "set_overlay_geometry", {"x": x0, "y": y0, "width": w, "height": h,
                                                "generation": bounds["generation"]})
    invoke_ok(program, "cancel_overlay_motion", {"generation": bounds["generation"]})
    settle(program, lambda g: (g["x"], g["y"], g["w"], g["h"]) == (x0, y0, w, h), "gesture placement")


def test_real_pointer_drag_snaps_to_the_centre(overlay):
    reveal(overlay)
    gesture_to(overlay, 200, 300)
    env = overlay.env
    # Pressed on the bare desktop (the page would start its own drag): the loop follows the
    # pointer's movement wherever the press is.
    x(env, "xdotool", "mousemove", "--sync", "40", "900")
    x(env, "xdotool", "mousedown", "1")
    result = {}
    try:
        worker = threading.Thread(target=lambda: result.update(overlay.control.invoke("main", "start_overlay_drag")))
        worker.start()
        time.sleep(0.2)
        # 470 px right lands 10 px from the centred x (680): it snaps.
        for step in range(1, 6):
            x(env, "xdotool", "mousemove", "--sync", str(40 + 94 * step), str(900 + 10 * step))
            time.sleep(0.05)
        wait_until(lambda: main_geometry(overlay)["y"] == 350, timeout=5, what="window follows the pointer")
    finally:
        x(env, "xdotool", "mouseup", "1")
    worker.join(timeout=10)
    assert result.get("ok") and result.get("value") is None, result
    g = main_geometry(overlay)
    assert (g["x"], g["y"]) == (680, 350)


def test_drag_ends_with_a_new_generation_and_when_released_early(overlay):
    reveal(overlay)
    gesture_to(overlay, 200, 300)
    # Button up before the drag starts: no loop, resolves null.
    assert overlay.control.invoke("main", "start_overlay_drag") == {"ok": True, "value": None}
    env = overlay.env
    x(env, "xdotool", "mousemove", "--sync", "40", "900")
    x(env, "xdotool", "mousedown", "1")
    result = {}
    try:
        worker = threading.Thread(target=lambda: result.update(overlay.control.invoke("main", "start_overlay_drag")))
        worker.start()
        time.sleep(0.2)
        x(env, "xdotool", "mousemove", "--sync", "90", "900")
        wait_until(lambda: main_geometry(overlay)["x"] == 250, timeout=5, what="drag moving")
        invoke_ok(overlay, "overlay_window_command", {"action": "move-up", "accelerated": False})
        worker.join(timeout=10)
        assert result == {"ok": True, "value": None}
    finally:
        x(env, "xdotool", "mouseup", "1")


def test_put_away_unmaps_and_the_reveal_brings_it_back(overlay):
    hold_focus(overlay)
    reveal(overlay)
    gesture_to(overlay, 300, 200)
    assert overlay.control.request("overlay_put_away")["ok"]
    wait_until(lambda: not main_geometry(overlay)["viewable"], timeout=5, what="unmapped")
    assert overlay.control.value("overlay_motion")["parked"] is True
    answer = overlay.control.request("overlay_show")
    assert answer["ok"], answer
    g = settle(overlay, lambda g: g["viewable"] and (g["x"], g["y"]) == (300, 200), "back where it was")
    assert overlay.control.value("overlay_motion")["parked"] is False
    assert active_window(overlay.env) == overlay.holder_id


def test_scale_two(desktop, service):
    root = tempfile.mkdtemp(prefix="virel-s2-", dir="/tmp")
    program = Program(desktop, root, service.base_url if service else None)
    program.env["GDK_SCALE"] = "2"
    program.start()
    try:
        wait_until(lambda: program.control.window("main") is not None, what="overlay window")
        # As in the shared fixture: the page places the overlay once when it mounts, and that
        # placement would supersede a reveal sent before it (seen on a loaded 2-core machine).
        wait_until(lambda: program.control.eval("main", 'return !!document.querySelector("[data-page=overlay]");')
                   .get("value") is True, what="overlay page mounted")
        pin_shortcut_contexts(program)
        program.control.value("set_meeting_facts", current_meeting_id=MEETING)
        reveal(program)
        g = settle(program, lambda g: g["viewable"] and (g["x"], g["y"]) == (400, 32), "scale-2 placement")
        assert (g["w"], g["h"]) == (1120, 800)
        bounds = begin_gesture(program)
        assert bounds["dpr"] == 2 and (bounds["width"], bounds["height"]) == (1120, 800)
        invoke_ok(program, "cancel_overlay_motion", {"generation": bounds["generation"]})
        wait_until(lambda: program.control.value("ready", label="main"), what="overlay page ready")
        size = program.control.eval("main", 'return await window.__VIREL_IPC__.invoke("plugin:window|outer_size", {});')
        assert size["value"] == {"width": 1120, "height": 800}
    finally:
        program.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_swapped_buttons_drag_with_the_primary_button(overlay):
    reveal(overlay)
    gesture_to(overlay, 200, 300)
    env = overlay.env
    x(env, "xmodmap", "-e", "pointer = 3 2 1")
    try:
        x(env, "xdotool", "mousemove", "--sync", "40", "900")
        x(env, "xdotool", "mousedown", "3")  # the physical right button is now the primary one
        result = {}
        try:
            worker = threading.Thread(
                target=lambda: result.update(overlay.control.invoke("main", "start_overlay_drag")))
            worker.start()
            time.sleep(0.2)
            x(env, "xdotool", "mousemove", "--sync", "140", "920")
            wait_until(lambda: (main_geometry(overlay)["x"], main_geometry(overlay)["y"]) == (300, 320),
                       timeout=5, what="drag with the swapped primary button")
        finally:
            x(env, "xdotool", "mouseup", "3")
        worker.join(timeout=10)
        assert result == {"ok": True, "value": None}
    finally:
        x(env, "xmodmap", "-e", "pointer = 1 2 3")


def test_page_double_click_goes_to_the_top_centre_and_a_handle_resizes(overlay):
    reveal(overlay)
    gesture_to(overlay, 200, 300)
    env = overlay.env
    # A double click on the toolbar's brand (an empty part of the bar).
    x(env, "xdotool", "mousemove", "--sync", "240", "328")
    x(env, "xdotool", "click", "--repeat", "2", "--delay", "120", "1")
    settle(overlay, lambda g: (g["x"], g["y"], g["w"], g["h"]) == (680, 12, 560, 400), "top centre")
    # The east handle: 13 px wide at the right edge.
    x(env, "xdotool", "mousemove", "--sync", str(680 + 560 - 5), "212")
    x(env, "xdotool", "mousedown", "1")
    try:
        for step in range(1, 5):
            x(env, "xdotool", "mousemove", "--sync", str(680 + 560 - 5 + 10 * step), "212")
            time.sleep(0.05)
    finally:
        x(env, "xdotool", "mouseup", "1")
    settle(overlay, lambda g: (g["x"], g["w"], g["h"]) == (680, 600, 400), "east handle resize")


def pointer_window(env, px, py):
    out = x(env, "xdotool", "mousemove", "--sync", str(px), str(py), "getmouselocation", "--shell").stdout
    m = re.search(r"WINDOW=(\d+)", out)
    return int(m.group(1)) if m else None


def toplevel_of(env, xid):
    """The child of the root that holds the window (its window-manager frame, if it has one)."""
    current = int(xid)
    for _ in range(8):
        out = x(env, "xwininfo", "-tree", "-id", str(current)).stdout
        root = int(re.search(r"Root window id: (0x[0-9a-f]+)", out).group(1), 16)
        parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", out).group(1), 16)
        if parent == root:
            return current
        current = parent
    return current


def test_the_guide_does_not_take_the_pointer(overlay):
    hold_focus(overlay)
    reveal(overlay)
    settle(overlay, lambda g: g["viewable"], "overlay shown")
    env = overlay.env
    guide_id = xid_of(overlay, "center-guide")
    bounds = begin_gesture(overlay)
    invoke_ok(overlay, "set_overlay_geometry",
              {"x": 300, "y": 200, "width": 560, "height": 400, "generation": bounds["generation"]})
    settle(overlay, lambda g: g["x"] == 300, "away from the centre")
    seen = []

    def guide_up_and_pointer_below():
        # Re-snap each round: the guide hides itself 0.8 s after the last snap.
        invoke_ok(overlay, "set_overlay_geometry",
                  {"x": 680, "y": 200, "width": 560, "height": 400, "generation": bounds["generation"]})
        if not (overlay.control.window("center-guide") or {}).get("visible"):
            return False
        # On the guide's column over the overlay: the pointer must reach the overlay below the guide.
        seen.append(toplevel_of(env, pointer_window(env, 960, 400)))
        return overlay.control.window("center-guide").get("visible")

    wait_until(guide_up_and_pointer_below, timeout=10, what="guide shown with the pointer on it")
    invoke_ok(overlay, "cancel_overlay_motion", {"generation": bounds["generation"]})
    main_top = toplevel_of(env, xid_of(overlay, "main"))
    # Unmanaged, the guide has no frame that could take the pointer either.
    assert toplevel_of(env, guide_id) == guide_id
    assert seen and seen[-1] == main_top and guide_id not in seen, (seen, main_top, guide_id)
    assert active_window(env) == overlay.holder_id


def page_switch(program):
    script = ('const s = document.querySelector(".vir-qs-pop [role=switch]");'
              'return s ? s.getAttribute("aria-checked") : null;')
    return program.control.eval("main", script).get("value")


def home_state(program):
    return x(program.env, "xprop", "-id", str(xid_of(program, "home")), "_NET_WM_STATE").stdout


def set_home_visible(program, visible):
    if bool(program.control.window("home")["visible"]) != visible:
        assert program.control.invoke("main", "toggle_home_window")["ok"]
    wait_until(lambda: bool(program.control.window("home")["visible"]) == visible, timeout=10,
               what=f"home visible={visible}")


def test_stealth_change_reaches_the_page_and_a_hidden_home_takes_it_when_shown(overlay):
    reveal(overlay)
    invoke_ok(overlay, "set_stealth_mode", {"enabled": True})
    overlay.control.eval("main", 'if (!document.querySelector(".vir-qs-pop"))'
                                 ' document.querySelector("[data-qs-trigger]").click(); return true;')
    wait_until(lambda: page_switch(overlay) == "true", timeout=10, what="page switch on")
    was_visible = bool(overlay.control.window("home")["visible"])
    try:
        set_home_visible(overlay, False)
        answer = overlay.control.invoke("home", "set_stealth_mode", {"enabled": False})
        assert answer["ok"], answer
        wait_until(lambda: page_switch(overlay) == "false", timeout=10, what="page switch follows the event")
        deferred = [r for r in overlay.control.value("logs", limit=400)
                    if "отложено" in json.dumps(r, ensure_ascii=False) and "home" in json.dumps(r)]
        assert deferred, "no deferral record for the hidden home"
        set_home_visible(overlay, True)
        wait_until(lambda: "SKIP_TASKBAR" not in home_state(overlay), timeout=10, what="home on the taskbar")
        set_home_visible(overlay, False)
        invoke_ok(overlay, "set_stealth_mode", {"enabled": True})
        wait_until(lambda: page_switch(overlay) == "true", timeout=10, what="page switch back on")
        set_home_visible(overlay, True)
        wait_until(lambda: "SKIP_TASKBAR" in home_state(overlay), timeout=10, what="home off the taskbar")
    finally:
        invoke_ok(overlay, "set_stealth_mode", {"enabled": True})
        set_home_visible(overlay, was_visible)
        overlay.control.eval("main", 'if (document.querySelector(".vir-qs-pop"))'
                                     ' document.querySelector("[data-qs-trigger]").click(); return true;')


def grab_region(env, box):
    """The screen's pixels in box (x, y, w, h) as raw RGB bytes, read from the root window the way a
    screen recorder sees them."""
    x0, y0, w, h = box
    out = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x0}+{y0}", "-depth", "8", "rgb:-"],
                         env=env, capture_output=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout


def differing_share(a, b):
    if len(a) != len(b):
        return 1.0
    pixels = len(a) // 3
    diff = sum(1 for i in range(0, len(a), 3) if abs(a[i] - b[i]) + abs(a[i + 1] - b[i + 1]) + abs(a[i + 2] - b[i + 2]) > 24)
    return diff / max(pixels, 1)


QS_OPEN = 'return !!document.querySelector(".vir-qs-pop");'
QS_TOGGLE = 'document.querySelector("[data-qs-trigger]").click(); return true;'


def test_a_closed_popover_leaves_no_ghost_behind(overlay):
    """The quick-settings popover's pixels go away within half a second of closing it: the screen
    there is again what it was before the popover opened."""
    reveal(overlay)
    env = overlay.env
    program = overlay
    if program.control.eval("main", QS_OPEN).get("value"):
        program.control.eval("main", QS_TOGGLE)
        wait_until(lambda: not program.control.eval("main", QS_OPEN).get("value"), timeout=10, what="popover closed")
    # Learn where the popover lands without painting it, so the reference is taken clean.
    program.control.eval("main", 'const s = document.createElement("style"); s.id = "e2e-qs-hide";'
                                 's.textContent = ".vir-qs-pop{visibility:hidden !important}";'
                                 'document.head.appendChild(s); return true;')
    program.control.eval("main", QS_TOGGLE)
    wait_until(lambda: program.control.eval("main", QS_OPEN).get("value"), timeout=10, what="hidden popover laid out")
    rect = program.control.eval("main", 'const r = document.querySelector(".vir-qs-pop").getBoundingClientRect();'
                                        'return [r.left, r.top, r.width, r.height, window.devicePixelRatio];')["value"]
    program.control.eval("main", QS_TOGGLE)
    wait_until(lambda: not program.control.eval("main", QS_OPEN).get("value"), timeout=10, what="hidden popover closed")
    program.control.eval("main", 'document.getElementById("e2e-qs-hide").remove(); return true;')
    g = main_geometry(program)
    left, top, width, height, scale = rect
    box = (g["x"] + int(left * scale) + 2, g["y"] + int(top * scale) + 2, max(int(width * scale) - 4, 8),
           max(int(height * scale) - 4, 8))
    # Only the part inside the overlay window: where the popover reaches past its edge, the screen
    # there shows the windows behind (the home window's animated sign-in page), not the popover.
    box = (box[0], box[1], max(min(box[2], g["x"] + g["w"] - box[0]), 8), max(min(box[3], g["y"] + g["h"] - box[1]), 8))
    reference = grab_region(env, box)

    program.control.eval("main", QS_TOGGLE)
    wait_until(lambda: differing_share(grab_region(env, box), reference) > 0.2, timeout=10, what="popover painted")
    program.control.eval("main", QS_TOGGLE)
    closed_at = time.monotonic()
    wait_until(lambda: not program.control.eval("main", QS_OPEN).get("value"), timeout=10, what="popover closed")
    shares = []

    def clean():
        started = time.monotonic() - closed_at
        shares.append((round(started, 2), differing_share(grab_region(env, box), reference)))
        return shares[-1][1] < 0.02

    try:
        wait_until(clean, timeout=5, what="popover region repainted")
    except AssertionError as e:
        raise AssertionError(f"{e}; (seconds after closing, differing share) {shares}") from None
    # The grab that first saw the clean screen began within half a second of the close.
    assert shares[-1][0] <= 0.5, shares



def shown_then_taken_away(program, box, show, take_away, what, tolerance):
    """Runs `show` in the overlay page, waits until it is on screen in box, runs `take_away`, and
    waits until box shows again what it showed before (within `tolerance`, a share of pixels)."""
    env = program.env
    reference = grab_region(env, box)
    program.control.eval("main", show)
    wait_until(lambda: differing_share(grab_region(env, box), reference) > 0.05, timeout=10, what=f"{what} painted")
    program.control.eval("main", take_away)
    shares = []

    def clean():
        shares.append(differing_share(grab_region(env, box), reference))
        return shares[-1] < tolerance

    try:
        wait_until(clean, timeout=5, what=f"the screen as it was before the {what}")
    except AssertionError as e:
        raise AssertionError(f"{e}; last differing shares {shares[-5:]}") from None


GHOST_TEXT_RECT = (
    'let d = document.getElementById("e2e-ghost");'
    'if (!d) { d = document.createElement("div"); d.id = "e2e-ghost"; d.textContent = "ЖЖЖЖЖЖ";'
    '  d.style.cssText = "position:fixed;left:40px;top:140px;font:700 48px sans-serif;color:#fff;'
    'pointer-events:none;visibility:hidden";'
    '  document.querySelector(".vir-win").appendChild(d); }'
    'const r = d.getBoundingClientRect(); return [r.left, r.top, r.width, r.height, window.devicePixelRatio];'
)


def test_text_taken_off_a_surface_leaves_no_ghost_behind(overlay):
    """Text that leaves an overlay surface (a transcript line scrolled on, a timer digit) leaves
    nothing behind: a web view drawn in software lays each repainted area over its old pixels, so
    through a translucent surface the old text would stay under the new one."""
    reveal(overlay)
    left, top, width, height, scale = overlay.control.eval("main", GHOST_TEXT_RECT)["value"]
    g = main_geometry(overlay)
    box = (g["x"] + int(left * scale) + 2, g["y"] + int(top * scale) + 2, max(int(width * scale) - 4, 8),
           max(int(height * scale) - 4, 8))
    shown_then_taken_away(overlay, box, 'document.getElementById("e2e-ghost").style.visibility = "visible"; return true;',
                          'document.getElementById("e2e-ghost").remove(); return true;', "text", 0.02)


BANNERS_ADD = (
    'const box = document.querySelector("[data-meeting-banners]");'
    'for (const id of ["e2e-banner-1", "e2e-banner-2"]) { const b = document.createElement("div"); b.id = id;'
    '  b.className = "vir-banner"; b.textContent = "Микрофон отключился. Перезапустите запись."; box.appendChild(b); }'
    'return true;'
)
BANNERS_REMOVE = 'for (const id of ["e2e-banner-1", "e2e-banner-2"]) document.getElementById(id).remove(); return true;'


def test_banners_that_come_and_go_leave_the_overlay_as_it_was(overlay):
    """Banners above the view push it down and, when they go, let it move back up: the parts of the
    clear window that the moves uncover show nothing old, and the window ends as it began."""
    reveal(overlay)
    g = main_geometry(overlay)
    shown_then_taken_away(overlay, (g["x"], g["y"], g["w"], g["h"]), BANNERS_ADD, BANNERS_REMOVE, "banners", 0.002)
