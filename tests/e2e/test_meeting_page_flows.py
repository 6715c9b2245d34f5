"""The meeting page in the home window, one program for all cases in order:

- the page's own title bar (maximise and restore through it);
- the title and a summary item edited in place and saved to the service;
- 39 confirmed words get no automatic summary and no regeneration button; 40 get exactly one;
- three regenerations a day: after them the button is disabled with the limit text, and a page
  that still believes one is left is refused with the limit text in the dialog;
- a meeting of 10,800 s cannot be continued; one of 10,000 s is resumed and the overlay opens
  with the timer at the elapsed time; one of 10,799 s records for its last second and is stopped
  by the duration limit (what is left of the cap reaches the capture).
"""

import json
import os

from conftest import wait_until
from fixtures_pulse import sound_program
from fixtures_signin import signin_env
from test_signin import home_ready, js

EDITED = "5b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"
SHORT = "6c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"
LIMITED = "7d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a"
CAPPED = "8e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b"
RESUMED = "9f5a6b7c-8d9e-4fa0-9b2c-3d4e5f6a7b8c"
FORTY = "0a6b7c8d-9eaf-4b01-8c3d-4e5f6a7b8c9d"
LAST_SECOND = "1b7c8d9e-af01-4c12-9d4e-5f6a7b8c9d0e"

# Each meeting has its own title, so that waiting for a title waits for that meeting's page.
TITLES = {EDITED: "Планёрка", SHORT: "Короткий созвон", LIMITED: "Обзор спринта", CAPPED: "Длинная сессия",
          RESUMED: "Почти три часа", FORTY: "Ровно сорок", LAST_SECOND: "Последняя секунда"}

SUMMARY = {"overview": "Итог встречи", "highlights": ["Сроки согласованы"], "discussed": ["План", "Бюджет"],
           "decisions": [], "open_questions": [], "tasks": []}


LOCALES = os.path.join(os.path.dirname(__file__), "..", "..", "web", "src", "locales")


def shown(program, text):
    """The text as the page shows it, in the interface language the page runs in."""
    lang = js(program, "home", "return document.documentElement.lang;")
    with open(os.path.join(LOCALES, f"{lang}.json"), encoding="utf-8") as f:
        return json.load(f)[text]


def words(count):
    return " ".join(f"слово{i}" for i in range(count))


def seed(service, meeting, text, **fields):
    record = {"id": meeting, "status": "finished", "duration_sec": 600, "title": TITLES[meeting]}
    record.update({k: v for k, v in fields.items() if k != "summary"})
    service.control("POST", "/__control/meetings/seed", record)
    if "summary" in fields:
        service.control("POST", "/__control/records/meeting", {"id": meeting, "summary": json.dumps(fields["summary"], ensure_ascii=False)})
    service.control("POST", "/__control/records/lines", {"meeting_id": meeting, "lines": [
        {"ts_ms": 1_700_000_000_000, "channel": "K", "text": text, "is_final": True}]})


def query(program, selector, expression="el"):
    return js(program, "home", f"const el = document.querySelector({json.dumps(selector)}); return el ? ({expression}) : null;")


def click(program, selector):
    assert query(program, selector, "(el.click(), true)"), selector


def open_meeting(program, meeting, title=None):
    title = title or TITLES[meeting]
    js(program, "home", f"location.hash = '#/meetings/{meeting}'; return true;")
    wait_until(lambda: query(program, "[data-page=meeting] h1", "el.textContent") == title, what=f"meeting {meeting} shown")


def edit(program, view_selector, text):
    """Opens an in-place editor, types the text and leaves the field."""
    click(program, view_selector)
    wait_until(lambda: query(program, "[data-inline-editor]", "true"), what="editor open")
    js(program, "home", "const f = document.querySelector('[data-inline-editor]');"
                        f" f.value = {json.dumps(text)}; f.dispatchEvent(new KeyboardEvent('keydown',"
                        " {key: 'Enter', bubbles: true})); return true;")
    wait_until(lambda: query(program, "[data-inline-editor]", "true") is None, what="editor closed")


def patches(service, meeting):
    return [r["json"] for r in service.requests(f"/api/meetings/{meeting}") if r["method"] == "PATCH"]


def regenerate(program):
    click(program, "[data-regenerate]")
    wait_until(lambda: query(program, "[data-regenerate-submit]", "true"), what="regenerate dialog")
    click(program, "[data-regenerate-submit]")


def test_meeting_page_edits_limits_and_resume(desktop, service, program_root, signed_in, pulse):
    # A private sound server, so that the resumed meeting really records in the overlay.
    program = sound_program(desktop, service, program_root, pulse, signin_env(service))
    try:
        run_cases(program, service)
    except BaseException:
        print(program.log_text()[-8000:])
        raise
    finally:
        program.stop()


def run_cases(program, service):
    seed(service, EDITED, words(45), summary=SUMMARY, summary_status="ready")
    seed(service, SHORT, words(39))
    seed(service, LIMITED, words(45), summary=SUMMARY, summary_status="ready")
    seed(service, CAPPED, words(45), summary=SUMMARY, summary_status="ready", duration_sec=10_800)
    seed(service, RESUMED, words(45), summary=SUMMARY, summary_status="ready", duration_sec=10_000)
    seed(service, FORTY, words(40))
    seed(service, LAST_SECOND, words(45), summary=SUMMARY, summary_status="ready", duration_sec=10_799)
    home_ready(program)

    # The title bar: maximise and restore the window from it.
    open_meeting(program, EDITED)
    assert query(program, "[data-meeting-title-bar] [data-home-button]", "el.textContent") == shown(program, "На главную")
    assert not program.control.window("home")["maximized"]
    click(program, "[data-home-maximize]")
    wait_until(lambda: program.control.window("home")["maximized"], what="home maximised")
    click(program, "[data-home-maximize]")
    wait_until(lambda: not program.control.window("home")["maximized"], what="home restored")

    # Title and one summary item edited in place and saved.
    edit(program, "[data-page=meeting] h1 [data-editable]", "  Ретро недели ")
    wait_until(lambda: patches(service, EDITED) == [{"title": "Ретро недели"}], what="title saved")
    wait_until(lambda: query(program, "[data-page=meeting] h1", "el.textContent") == "Ретро недели", what="title shown")
    edit(program, "[data-summary-group=discussed] [data-editable]", "Найм")
    wait_until(lambda: len(patches(service, EDITED)) == 2, what="summary saved")
    assert patches(service, EDITED)[1] == {"summary": {**SUMMARY, "discussed": ["Найм", "Бюджет"]}}
    stored = service.control("GET", f"/__control/meetings/{EDITED}")
    assert stored["title"] == "Ретро недели" and json.loads(stored["summary"])["discussed"] == ["Найм", "Бюджет"]
    assert not service.requests(f"/api/meetings/{EDITED}/regenerate-summary")

    # 39 words: no automatic summary and no regeneration.
    open_meeting(program, SHORT)
    wait_until(lambda: query(program, "[data-few-words]", "el.textContent"), what="few-words text")
    assert query(program, "[data-regenerate]", "true") is None
    assert not service.requests(f"/api/meetings/{SHORT}/regenerate-summary")
    open_meeting(program, FORTY)
    wait_until(lambda: "Обсудили план работ." in (query(program, "[data-summary]", "el.textContent") or ""),
               what="automatic summary at 40 words")
    sent = service.requests(f"/api/meetings/{FORTY}/regenerate-summary")
    assert len(sent) == 1 and sent[0]["json"]["initial"] is True, sent

    # Three regenerations a day, then the button is disabled with the limit text.
    open_meeting(program, LIMITED)
    for left in (2, 1, 0):
        regenerate(program)
        wait_until(lambda: query(program, "[role=dialog]", "true") is None, what=f"regeneration leaving {left}")
        assert len(service.requests(f"/api/meetings/{LIMITED}/regenerate-summary")) == 3 - left
    wait_until(lambda: query(program, "[data-regenerate]", "el.disabled"), what="regeneration disabled")
    assert query(program, "[data-regenerate]", "el.title") == shown(program, "Лимит обновлений сводки исчерпан: 3 в день.")

    # A page that still believes one is left is refused by the service with the limit text.
    service.control("POST", "/__control/records/meeting", {"id": LIMITED, "summary_remaining_today": 1})
    open_meeting(program, EDITED, "Ретро недели")
    open_meeting(program, LIMITED)
    wait_until(lambda: query(program, "[data-regenerate]", "!el.disabled"), what="regeneration offered")
    regenerate(program)
    refused = shown(program, "Лимит обновлений сводки: 3 в день")
    wait_until(lambda: query(program, "[role=dialog] [role=alert]", "el.textContent") == refused,
               what="limit refusal")
    sent = service.requests(f"/api/meetings/{LIMITED}/regenerate-summary")
    assert len(sent) == 4 and sent[3]["json"]["initial"] is False, sent

    # The resume cap: 10,800 s cannot be continued.
    open_meeting(program, CAPPED)
    wait_until(lambda: query(program, "[data-resume]", "el.disabled"), what="resume disabled at the cap")
    assert query(program, "[data-resume]", "el.title") == shown(program, "180 минут, это максимум для одной встречи, лимит исчерпан")

    # 10,000 s: resumed, and the overlay opens with its timer at the elapsed time.
    open_meeting(program, RESUMED)
    wait_until(lambda: query(program, "[data-resume]", "!el.disabled"), what="resume offered")
    click(program, "[data-resume]")
    wait_until(lambda: service.requests(f"/api/meetings/{RESUMED}/resume"), what="resume sent")
    wait_until(lambda: (program.control.window("main") or {}).get("visible"), timeout=30, what="overlay shown")
    wait_until(lambda: program.control.invoke("home", "current_meeting_id").get("value") == RESUMED,
               what="the resumed meeting current")
    timer = wait_until(lambda: js(program, "main", "const t = document.querySelector('.vir-timer'); return t ? t.textContent : null;"),
                       timeout=20, what="overlay timer")
    seconds = 0
    for part in timer.strip().split(":"):
        seconds = seconds * 60 + int(part)
    assert 10_000 <= seconds < 10_100, timer

    # Finish it from the overlay, then resume one with a second left: the capture stops at the limit.
    finish_from_overlay(program, service, RESUMED)
    open_meeting(program, LAST_SECOND)
    wait_until(lambda: query(program, "[data-resume]", "!el.disabled"), what="resume offered")
    click(program, "[data-resume]")
    limit = shown(program, "Достигнут лимит длительности встречи.")
    wait_until(lambda: limit in (js(program, "main", "const b = document.querySelector('[data-banner=capture]');"
                                                    " return b ? b.textContent : '';") or ""),
               timeout=30, what="the duration limit banner")


def finish_from_overlay(program, service, meeting):
    js(program, "main", "document.querySelector('.vir-end-btn').click(); return true;")
    wait_until(lambda: js(program, "main", "const b = document.querySelector('[role=dialog] [data-confirm]');"
                                           " return b ? (b.click(), true) : false;"), timeout=10, what="the finish dialog")
    wait_until(lambda: service.control("GET", f"/__control/meetings/{meeting}").get("status") == "finished",
               timeout=30, what="the meeting finished")
    wait_until(lambda: not (program.control.window("main") or {}).get("visible"), timeout=10, what="the overlay closed")
    wait_until(lambda: program.control.invoke("home", "meeting_active").get("value") is False, timeout=10,
               what="no meeting active")
