"""The meeting page in the home window: a finished meeting with enough transcript gets one
automatic summary, shows it under its title, and lists its transcript lines."""

from conftest import wait_until
from test_signin import home_ready, js

MEETING = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
TEXT = " ".join(f"слово{i}" for i in range(45))


def test_meeting_page_loads_summary_and_transcript(signed_in_program, service):
    program = signed_in_program
    service.control("POST", "/__control/meetings/seed",
                    {"id": MEETING, "status": "finished", "duration_sec": 600, "title": "Планёрка"})
    service.control("POST", "/__control/records/lines", {"meeting_id": MEETING, "lines": [
        {"ts_ms": 1_700_000_000_000, "channel": "K", "text": TEXT, "is_final": True}]})
    home_ready(program)
    js(program, "home", f"location.hash = '#/meetings/{MEETING}'; return true;")

    wait_until(lambda: js(program, "home", "const h = document.querySelector('[data-page=meeting] h1');"
                                           " return h ? h.textContent : null;") == "Планёрка", what="meeting title")
    wait_until(lambda: "Обсудили план работ." in js(program, "home",
               "const s = document.querySelector('[data-summary]'); return s ? s.textContent : '';"),
               what="automatic summary shown")
    sent = service.requests(f"/api/meetings/{MEETING}/regenerate-summary")
    assert len(sent) == 1 and sent[0]["json"]["initial"] is True, sent

    js(program, "home", "[...document.querySelectorAll('[role=tab]')][1].click(); return true;")
    wait_until(lambda: "слово44" in js(program, "home",
               "const l = document.querySelector('[data-transcript-lines]'); return l ? l.textContent : '';"),
               what="transcript lines")
