"""The meeting screens end to end: a signed-in program with a private PulseAudio and the service
stand-in (meetings and speech-to-text relay). One program runs the cases in order:

- the home start flow: the overlay is shown without taking the focus and home is hidden;
- home minimised while the overlay is up: the overlay does not take the focus;
- the overlay's banners for capture issue codes, and its clear and finish sequences;
- a creation that fails is rolled back (the next start works);
- a 409 "meeting_already_active" opens the conflict dialog, which finishes that meeting with 0 s;
- a lost overlay window is built anew by the next start;
- a resumed meeting starts its timer at the resumed offset.
"""

import json
import subprocess
import uuid

from conftest import wait_until
from fixtures_pulse import sound_program
from fixtures_signin import signin_env


def js(program, label, script):
    answer = program.control.eval(label, script)
    assert answer.get("ok"), answer
    return answer.get("value")


def window(program, label):
    return program.control.window(label) or {}


def home_state(program):
    return js(program, "home", "const b = document.querySelector('[data-start-meeting]'); return b ? b.dataset.state : null;")


def click(program, label, selector):
    script = f"const el = document.querySelector({json.dumps(selector)}); if (!el) return false; el.click(); return true;"
    return js(program, label, script)


def current_meeting(program):
    answer = program.control.invoke("home", "current_meeting_id")
    assert answer["ok"], answer
    return answer["value"]


def record(service, meeting):
    return service.control("GET", f"/__control/meetings/{meeting}")


def switches(service, **values):
    service.control("POST", "/__control/meetings/switches", values)


def start_from_home(program):
    wait_until(lambda: home_state(program) == "idle", timeout=20, what="the start button idle")
    assert click(program, "home", "[data-start-meeting]")


def wait_overlay_revealed(program):
    def revealed():
        main, home = window(program, "main"), window(program, "home")
        return main.get("visible") and not home.get("visible")

    wait_until(revealed, timeout=30, what="the overlay shown and home hidden")
    assert window(program, "main")["focused"] is False  # shown without taking the focus
    wait_until(lambda: js(program, "main", "return !!document.querySelector('.vir-rec-pill:not(.is-paused)');"),
               timeout=10, what="the overlay recording")


def finish_from_overlay(program, service, meeting):
    assert click(program, "main", ".vir-end-btn")
    wait_until(lambda: click(program, "main", "[role=dialog] [data-confirm]"), timeout=10, what="the finish dialog")
    wait_until(lambda: record(service, meeting).get("status") == "finished", timeout=30, what="the meeting finished")
    wait_until(lambda: not window(program, "main").get("visible"), timeout=10, what="the overlay closed")
    wait_until(lambda: program.control.invoke("home", "meeting_active").get("value") is False, timeout=10,
               what="no meeting active")


def emit_status(program, **status):
    payload = {"running": True, "mic_ok": True, "loopback_ok": True, "error": None, "issue_code": None}
    payload.update(status)
    script = f"await window.__VIREL_IPC__.invoke('plugin:event|emit', {{event: 'capture-status', payload: {json.dumps(payload)}}}); return true;"
    js(program, "main", script)


def banner(program):
    return js(program, "main", """
        const b = document.querySelector('[data-banner=capture]');
        return b ? {text: b.querySelector('span').textContent, action: !!b.querySelector('button')} : null;""")


def test_meeting_screens(desktop, service, program_root, signed_in, pulse):
    env = signin_env(service)
    program = sound_program(desktop, service, program_root, pulse, env)
    try:
        js_ready = "return !!document.querySelector('[data-home-screen]');"
        wait_until(lambda: program.control.eval("home", js_ready).get("value") is True, timeout=30,
                   what="the home screen")

        # Start from home; the overlay appears without the focus and home goes away.
        start_from_home(program)
        wait_overlay_revealed(program)
        first = current_meeting(program)
        creates = [r for r in service.requests("/api/meetings") if r["method"] == "POST"]
        assert creates and creates[-1]["json"] == {"output_locale": "en"}
        assert record(service, first)["status"] == "active"

        # Minimising home while the overlay is up: home goes, and the overlay does not take the focus.
        assert program.control.value("set_window_visibility", label="home", action="show") is None
        home_id = str(window(program, "home")["native_id"])
        subprocess.run(["xdotool", "windowactivate", "--sync", home_id], env=program.env, timeout=20, check=False)
        wait_until(lambda: window(program, "home").get("focused"), timeout=10, what="home focused")
        assert program.control.invoke("home", "home_minimize") == {"ok": True, "value": None}
        assert window(program, "home")["minimized"]
        assert window(program, "main")["focused"] is False

        # Banners per issue code (statuses emitted as the capture would).
        expected = {  # the interface is in English
            "duration_limit": ("length limit", False),
            "zzz_unknown": ("Could not continue recording", True),
            "stt_persistence_failed": ("was not confirmed", False),
        }
        for code, (text, action) in expected.items():
            emit_status(program, running=False, mic_ok=False, loopback_ok=False, issue_code=code, error="x")
            shown = wait_until(lambda: (b := banner(program)) and text in b["text"] and b, timeout=5,
                               what=f"the banner for {code}")
            assert shown["action"] is action, (code, shown)
        emit_status(program, running=True, mic_ok=True, loopback_ok=False)
        wait_until(lambda: (banner(program) or {}).get("action") is True, timeout=5, what="the one-channel banner")
        emit_status(program)
        wait_until(lambda: banner(program) is None, timeout=5, what="no banner when all is well")

        # Clear: the capture stops and the service is asked to clear.
        assert click(program, "main", "[data-qs-trigger]")
        wait_until(lambda: click(program, "main", ".vir-qs-row.is-danger"), timeout=5, what="the clear row")
        wait_until(lambda: click(program, "main", "[role=dialog] [data-confirm]"), timeout=5, what="the clear dialog")
        wait_until(lambda: service.requests(f"/api/meetings/{first}/clear"), timeout=20, what="the clear request")
        wait_until(lambda: js(program, "main", "return !document.querySelector('[role=dialog]');"), timeout=20,
                   what="the clear dialog closed")

        finish_from_overlay(program, service, first)

        # A creation that fails is rolled back: the error is shown, and the next start works.
        switches(service, create_fails=500)
        start_from_home(program)
        wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-start-error]');"), timeout=20,
                   what="the start error")
        assert program.control.invoke("home", "meeting_active")["value"] is False
        assert not window(program, "main").get("visible")
        switches(service, create_fails=None)

        # 409: the conflict dialog finishes the still-active meeting with 0 s and starts again.
        active = str(uuid.uuid4())
        service.control("POST", "/__control/meetings/seed", {"id": active})
        switches(service, conflict_meeting_id=active)
        start_from_home(program)
        wait_until(lambda: js(program, "home", "return !!document.querySelector('[role=dialog] [data-confirm]');"),
                   timeout=20, what="the conflict dialog")
        assert not js(program, "home", "return !!document.querySelector('[data-start-error]');")
        switches(service, conflict_meeting_id=None)
        assert click(program, "home", "[role=dialog] [data-confirm]")
        wait_overlay_revealed(program)
        finishes = service.requests(f"/api/meetings/{active}/finish")
        assert finishes and finishes[0]["json"] == {"duration_sec": 0}
        second = current_meeting(program)
        assert second not in (first, active)
        finish_from_overlay(program, service, second)

        # A lost overlay window is built anew by the start; its new page takes the pending start
        # at page start (the announcement went out before it listened).
        assert program.control.request("destroy_overlay_window")["ok"]
        wait_until(lambda: program.control.window("main") is None, timeout=10, what="the overlay gone")
        start_from_home(program)
        wait_overlay_revealed(program)
        rebuilt = window(program, "main")
        assert rebuilt["keep_above"] and rebuilt["transparent"] and not rebuilt["decorated"], rebuilt
        assert rebuilt["min_size"] == {"width": 320, "height": 400}, rebuilt
        third = current_meeting(program)
        finish_from_overlay(program, service, third)

        # A resumed meeting: the timer starts at the resumed offset.
        resumed = str(uuid.uuid4())
        service.control("POST", "/__control/meetings/seed", {"id": resumed})
        answer = program.control.invoke("home", "open_overlay",
                                        {"meetingId": resumed, "resume": {"elapsedSec": 125, "capSeconds": 3600}})
        assert answer["ok"], answer
        wait_overlay_revealed(program)
        timer = js(program, "main", "return document.querySelector('.vir-timer').textContent;")
        assert timer.startswith("02:0"), timer
        finish_from_overlay(program, service, resumed)
    except BaseException:
        print(program.log_text()[-8000:])
        raise
    finally:
        program.stop()
