"""The coach's screenshot under Xvfb: a helper X client paints four coloured quadrants on the root
window, the overlay is shown over it, and capture_screen_base64 answers a JPEG of the 1920x1080
screen at 1536x864 with the quadrants' colours, the overlay's frame black, and the windows' capture
flag back to what stealth mode asks afterwards. One program serves every case.
"""
import base64
import shutil
import subprocess
import tempfile
import uuid

import pytest
from conftest import Program, wait_until

QUADRANTS = r"""
import sys
from Xlib import X, display
d = display.Display()
screen = d.screen()
root = screen.root
w, h = screen.width_in_pixels, screen.height_in_pixels
pm = root.create_pixmap(w, h, screen.root_depth)
cmap = screen.default_colormap
for (x, y, rgb) in ((0, 0, (255, 0, 0)), (w // 2, 0, (0, 255, 0)), (0, h // 2, (0, 0, 255)), (w // 2, h // 2, (255, 255, 255))):
    pixel = cmap.alloc_color(rgb[0] * 257, rgb[1] * 257, rgb[2] * 257).pixel
    gc = pm.create_gc(foreground=pixel)
    pm.fill_rectangle(gc, x, y, w - w // 2 if x else w // 2, h - h // 2 if y else h // 2)
root.change_attributes(background_pixmap=pm)
root.clear_area(0, 0, w, h)
d.sync()
print("painted", flush=True)
sys.stdin.read()
"""


def x(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=20)


@pytest.fixture(scope="module")
def shot(desktop):
    root = tempfile.mkdtemp(prefix="virel-shot-", dir="/tmp")
    program = Program(desktop, root, None)
    painter = subprocess.Popen(["/usr/bin/python3", "-c", QUADRANTS], env=program.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        assert painter.stdout.readline().strip() == "painted"
        program.start()
        wait_until(lambda: program.control.window("main") is not None, what="overlay window")
        wait_until(lambda: program.control.eval("main", 'return !!document.querySelector("[data-page=overlay]");')
                   .get("value") is True, what="overlay page mounted")
        # A page's first shortcut-context report takes the overlay actions down for a moment; after
        # these the pages' own first reports change nothing.
        for label in ("main", "home"):
            answer = program.control.invoke(label, "set_shortcut_context", {"context": "normal", "reducedMotion": False})
            assert answer["ok"], answer
        program.control.value("set_meeting_facts", current_meeting_id=str(uuid.uuid4()))
        yield program
    finally:
        program.stop()
        painter.stdin.close()
        painter.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def decode(jpeg):
    """The JPEG as (width, height, rgb bytes) through ImageMagick's PPM output."""
    ppm = subprocess.run(["/usr/bin/convert", "jpeg:-", "ppm:-"], input=jpeg, capture_output=True, timeout=20,
                         check=True).stdout
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255"
    return int(fields[1]), int(fields[2]), ppm[pos + 1:]


def pixel(img, px, py):
    w, _, data = img
    i = (py * w + px) * 3
    return tuple(data[i:i + 3])


def near(got, want, tolerance=10):
    return all(abs(a - b) <= tolerance for a, b in zip(got, want))


def main_frame(program):
    out = x(program.env, "xwininfo", "-frame", "-id", str(program.control.window("main")["native_id"])).stdout
    vals = {}
    for key, name in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"), ("w", "Width"), ("h", "Height")):
        line = next(l for l in out.splitlines() if l.strip().startswith(name + ":"))
        vals[key] = int(line.split(":")[1])
    return vals


def excluded_flag(program):
    xid = str(program.control.window("main")["native_id"])
    return x(program.env, "xprop", "-id", xid, "_VIREL_CAPTURE_EXCLUDED").stdout.strip()


def capture(program):
    answer = program.control.invoke("main", "capture_screen_base64")
    assert answer["ok"], answer
    return decode(base64.b64decode(answer["value"], validate=True))


@pytest.mark.parametrize("stealth", [False, True])
def test_the_known_picture_without_the_program_windows(shot, stealth):
    answer = shot.control.invoke("main", "set_stealth_mode", {"enabled": stealth})
    assert answer["ok"], answer
    wait_until(lambda: shot.control.request("overlay_meeting_reveal")["ok"], timeout=10, what="overlay reveal")
    wait_until(lambda: (shot.control.window("main") or {}).get("visible"), what="overlay shown")
    frame = main_frame(shot)

    img = capture(shot)
    assert img[:2] == (1536, 864)
    scale = 1536 / 1920
    # Quadrant centres away from the overlay (which sits at the top centre).
    assert near(pixel(img, 150, 150), (255, 0, 0)), pixel(img, 150, 150)
    assert near(pixel(img, 1386, 150), (0, 255, 0)), pixel(img, 1386, 150)
    assert near(pixel(img, 150, 714), (0, 0, 255)), pixel(img, 150, 714)
    assert near(pixel(img, 1386, 714), (255, 255, 255)), pixel(img, 1386, 714)
    # The overlay's frame is black, well inside its edges.
    cx = int((frame["x"] + frame["w"] / 2) * scale)
    cy = int((frame["y"] + frame["h"] / 2) * scale)
    for px, py in ((cx, cy), (int((frame["x"] + 8) * scale), int((frame["y"] + 8) * scale))):
        assert near(pixel(img, px, py), (0, 0, 0), 12), (px, py, pixel(img, px, py), frame)

    flag = excluded_flag(shot)
    assert flag.endswith("= %d" % (1 if stealth else 0)), flag
