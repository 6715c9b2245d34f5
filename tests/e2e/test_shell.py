"""The shell end to end: windows, the bridge, single instance, the access table and start-up
failure, on the real program under Xvfb."""

import json
import os
import subprocess
import time

from conftest import BINARY, Program, descendants, pss_kib, wait_until


def ready_window(program, label, timeout=30):
    return wait_until(lambda: (w := program.control.window(label)) and w.get("page_ready") and w,
                      timeout=timeout, what=f"{label} page ready")


def test_overlay_exists_hidden_with_its_configured_size(program):
    main = ready_window(program, "main")
    assert main["visible"] is False
    assert (main["width"], main["height"]) == (560, 400)
    # Set-up gives the overlay its working limits: minimum 320 x 400, no maximum.
    assert main["min_size"] == {"width": 320, "height": 400}
    assert main["max_size"] is None
    assert main["decorated"] is False
    assert main["keep_above"] is True
    assert main["transparent"] is True
    assert main["capture_excluded"] is True
    assert main["focused"] is False
    assert main["url"] == "app://localhost/index.html"
    # X11 has no capture exclusion: the flag is recorded on the window as an X property.
    prop = subprocess.run(["xprop", "-id", str(main["native_id"]), "_VIREL_CAPTURE_EXCLUDED"], env=program.env,
                          capture_output=True, text=True)
    assert prop.stdout.strip().endswith("= 1"), prop.stdout + prop.stderr


def test_home_window_is_built_centred_undecorated_and_titled(program):
    home = ready_window(program, "home")
    wait_until(lambda: program.control.window("home")["visible"], what="home visible")
    home = program.control.window("home")
    assert (home["width"], home["height"]) == (1100, 720)
    assert (home["x"], home["y"]) == ((1920 - 1100) // 2, (1080 - 720) // 2)
    assert home["decorated"] is False
    assert home["keep_above"] is False
    assert home["resizable"] is True
    assert home["title"] == "Virel Assistant"  # the product name in the default interface language
    assert home["url"] == "app://localhost/home.html"
    # The home page reports its start-up phases; the first report of each is logged once.
    def phase_lines():
        logs = program.control.value("logs", limit=2000)
        return [r for r in logs if r["target"] == "client_startup"]
    lines = wait_until(phase_lines, what="a start-up phase record")
    assert lines[0]["message"].startswith("startup_phase phase=")


def test_app_version_resolves_through_the_page_bridge(program):
    ready_window(program, "home")
    answer = program.control.eval("home", 'return await window.__VIREL_IPC__.invoke("get_app_version", {});')
    assert answer == {"ok": True, "value": "0.1.567"}
    platform = program.control.eval("home", "return window.__VIREL_PLATFORM__;")["value"]
    assert platform["os"] == "linux"
    assert isinstance(platform["features"], list)
    # An unknown command rejects with the shell's text.
    rejected = program.control.eval(
        "home", 'try { await window.__VIREL_IPC__.invoke("no_such_command", {}); return "resolved"; }'
                ' catch (e) { return e; }')
    assert rejected["value"] == "Command no_such_command not found"


def test_second_launch_ends_and_brings_home_back(program):
    ready_window(program, "home")
    assert program.control.invoke("main", "toggle_home_window")["ok"]
    wait_until(lambda: not program.control.window("home")["visible"], what="home hidden")
    second = program.launch()
    out, _ = second.communicate(timeout=20)
    assert second.returncode == 0, out
    wait_until(lambda: program.control.window("home")["visible"], what="home back")
    assert program.proc.poll() is None


def test_prompt_window_cannot_listen_to_events(program):
    ready_window(program, "home")
    refused = program.control.invoke("meeting-prompt", "plugin:event|listen",
                                     {"event": "quick-settings-changed", "target": "any", "handler": 1})
    assert refused == {"ok": False, "value": "Command plugin:event|listen not allowed by ACL"}
    allowed = program.control.invoke("home", "plugin:event|listen",
                                     {"event": "quick-settings-changed", "target": "any", "handler": 1})
    assert allowed["ok"] is True
    # The overlay's own shell commands are refused to the home window.
    assert program.control.invoke("home", "plugin:window|set_size", {"width": 10, "height": 10})["value"] == \
        "Command plugin:window|set_size not allowed by ACL"


def test_events_reach_listening_pages(program):
    ready_window(program, "home")
    script = """
      const got = new Promise((resolve) => {
        const id = window.__VIREL_IPC__.transformCallback((m) => resolve(m));
        window.__VIREL_IPC__.invoke("plugin:event|listen", {event: "e2e-ping", target: "any", handler: id})
          .then(() => window.__VIREL_IPC__.invoke("plugin:event|emit", {event: "e2e-ping", payload: {n: 7}}));
      });
      const m = await got;
      return m.payload;
    """
    assert program.control.eval("home", script) == {"ok": True, "value": {"n": 7}}


def test_failing_configuration_exits_with_101_and_shows_no_window(desktop, program_root):
    p = Program(desktop, program_root)
    proc = p.launch({"VIREL_TEST_FAIL_CONFIG": "1"})
    out, _ = proc.communicate(timeout=20)
    assert proc.returncode == 101, out
    assert "failed during creation" in out
    found = subprocess.run(["xdotool", "search", "--class", "virel-assistant"], env=p.env,
                           capture_output=True, text=True)
    assert found.stdout.strip() == ""


def test_startup_figures(desktop, service, program_root):
    """Reports the time from launch to both pages ready and the program's memory (PSS of the
    program and its web processes). Figures only; nothing is asserted about their size."""
    p = Program(desktop, program_root, service.base_url if service else None)
    started = time.monotonic()
    p.start()
    try:
        for label in ("main", "home"):
            ready_window(p, label)
        ready_s = time.monotonic() - started
        time.sleep(2)  # let the pages settle before reading memory
        pids = [p.proc.pid] + descendants(p.proc.pid)
        names = {}
        for pid in pids:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    names[pid] = f.read().strip()
            except OSError:
                names[pid] = "?"
        per_process = {f"{names[pid]}[{pid}]": pss_kib(pid) or 0 for pid in pids}
        figures = {"pages_ready_s": round(ready_s, 2), "pss_total_mib": round(sum(per_process.values()) / 1024, 1),
                   "pss_kib": per_process,
                   "web_processes": sum(1 for n in names.values() if n.startswith("WebKitWebProces"))}
        print("startup figures:", json.dumps(figures))
        out = os.environ.get("VIREL_E2E_FIGURES")
        if out:
            with open(out, "w") as f:
                json.dump(figures, f, indent=2)
        assert figures["web_processes"] == 1  # the program's pages share one web process
    finally:
        p.stop()


def test_interface_language_change_retitles_the_windows(program):
    ready_window(program, "home")
    patched = program.control.eval(
        "home", 'return await window.__VIREL_IPC__.invoke("patch_quick_settings", {patch: {ui_locale: "ru"}});')
    assert patched["ok"], patched
    assert patched["value"]["ui_locale"] == "ru"
    wait_until(lambda: program.control.window("home")["title"] == "Вирел Ассистент", what="Russian home title")
    assert program.control.window("main")["title"] == "Вирел Ассистент"


def test_tray_quit_with_nothing_running_exits_with_0(program):
    ready_window(program, "home")
    tray = program.control.value("tray_state")
    assert tray["exists"] is True
    assert tray["visible"] is True  # on X11 stealth starts off at first run, so the tray shows
    program.control.request_ending("tray", kind="menu_item", id="tray_quit")
    assert program.proc.wait(timeout=20) == 0


def test_signed_out_session_is_null_and_reserved_to_home(program):
    ready_window(program, "home")
    answer = program.control.eval("home", 'return await window.__VIREL_IPC__.invoke("auth_session", {});')
    assert answer == {"ok": True, "value": None}
    refused = program.control.eval(
        "main", 'try { await window.__VIREL_IPC__.invoke("auth_session", {}); return "resolved"; }'
                ' catch (e) { return e; }')
    assert refused["value"] == "unauthorized: home window only"


def test_navigation_away_from_the_program_pages_is_blocked(program):
    ready_window(program, "home")
    program.control.eval("home", 'window.location.href = "http://127.0.0.1:18767/elsewhere"; return null;')
    program.control.eval("home", 'window.open("http://127.0.0.1:18767/popup"); return null;')

    def refusals():
        logs = program.control.value("logs", limit=2000)
        return any(r["message"] == "navigation away from the program's pages refused" for r in logs)

    wait_until(refusals, what="the navigation refused")
    assert program.control.window("home")["url"] == "app://localhost/home.html"
    assert sorted(program.control.value("windows")) == ["center-guide", "home", "main"]
