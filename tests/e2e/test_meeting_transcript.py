"""The transcript tab of the meeting page, one program for all cases in order:

- a meeting whose paged transcript route answers 404 is shown from its full list, without
  cursors (no older or live reads), and its search still covers every line;
- a running meeting follows the service: appended lines show up, and a replacement from an
  instant drops the shown lines from that instant on;
- a long finished meeting: scrolling to the top loads 60 older lines and keeps the line that was
  at the top where it was; a search finds a line that was never loaded and marks the match.
"""

import json
import os

from conftest import wait_until
from test_signin import home_ready, js

FALLBACK = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
LIVE = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e"
LONG = "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f"
TITLES = {FALLBACK: "Старая запись", LIVE: "Идёт созвон", LONG: "Долгая встреча"}
T0 = 1_700_000_000_000

LOCALES = os.path.join(os.path.dirname(__file__), "..", "..", "web", "src", "locales")


def shown(program, text, **values):
    """The text as the page shows it, in the interface language the page runs in."""
    lang = js(program, "home", "return document.documentElement.lang;")
    with open(os.path.join(LOCALES, f"{lang}.json"), encoding="utf-8") as f:
        text = json.load(f)[text]
    for name, value in values.items():
        text = text.replace("{" + name + "}", str(value))
    return text


def seed(service, meeting, status, lines):
    service.control("POST", "/__control/meetings/seed",
                    {"id": meeting, "status": status, "duration_sec": 600, "title": TITLES[meeting]})
    # A summary is there already, so that no automatic one is written meanwhile.
    service.control("POST", "/__control/records/meeting",
                    {"id": meeting, "summary": json.dumps({"overview": "Итог"}), "summary_status": "ready"})
    add(service, meeting, lines)


def add(service, meeting, lines):
    service.control("POST", "/__control/records/lines", {"meeting_id": meeting, "lines": lines})


def said(at, text, channel="K"):
    return {"ts_ms": T0 + at, "channel": channel, "text": text, "is_final": True}


def query(program, selector, expression="el"):
    return js(program, "home", f"const el = document.querySelector({json.dumps(selector)}); return el ? ({expression}) : null;")


def line_texts(program):
    return js(program, "home", "return [...document.querySelectorAll('[data-line-text]')].map((el) => el.textContent);")


def open_transcript(program, meeting):
    js(program, "home", f"location.hash = '#/meetings/{meeting}'; return true;")
    wait_until(lambda: query(program, "[data-page=meeting] h1", "el.textContent") == TITLES[meeting],
               what=f"meeting {meeting} shown")
    assert query(program, "[role=tab][data-tab=transcript]", "(el.click(), true)")
    wait_until(lambda: query(program, "[data-line-text]", "true"), what="transcript lines")


def search(program, text):
    # React follows the value through the native setter and an input event.
    js(program, "home", "const f = document.querySelector('[data-transcript-search]');"
                        " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, "
                        f"{json.dumps(text)}); f.dispatchEvent(new Event('input', {{bubbles: true}})); return true;")


def page_reads(service, meeting):
    return [r["query"] for r in service.requests(f"/api/meetings/{meeting}/transcript/page")]


def test_transcript_fallback_live_replacement_older_lines_and_search(signed_in_program, service):
    program = signed_in_program
    try:
        run_cases(program, service)
    except BaseException:
        print(program.log_text()[-8000:])
        raise


def run_cases(program, service):
    seed(service, FALLBACK, "active", [said(0, "Первая реплика"), said(5_000, "Вторая реплика про бюджет", "M")])
    seed(service, LIVE, "active", [said(0, "Начинаем"), said(1_000, "Первый пункт")])
    seed(service, LONG, "finished", [said(i * 1_000, f"реплика номер {i}") for i in range(150)])
    add(service, LONG, [said(150_000, "Редкое СЛОВО в конце")])
    service.control("POST", "/__control/records/switches", {"no_transcript_page": [FALLBACK]})
    home_ready(program)

    # The paged route answers 404: the lines come from the full list, with no cursors to follow.
    open_transcript(program, FALLBACK)
    assert line_texts(program) == ["Первая реплика", "Вторая реплика про бюджет"]
    assert len(service.requests(f"/api/meetings/{FALLBACK}/transcript")) == 1
    search(program, "БЮДЖЕТ")
    wait_until(lambda: query(program, "[data-search-counter]", "el.textContent") == shown(program, "найдено: {count}", count=1),
               what="fallback search counter")
    assert query(program, "mark", "el.textContent") == "бюджет"
    reads = page_reads(service, FALLBACK)
    assert not [q for q in reads if "after" in q or "before" in q], reads

    # A running meeting: appended lines arrive with the live sync, then a replacement from an instant.
    open_transcript(program, LIVE)
    assert line_texts(program) == ["Начинаем", "Первый пункт"]
    add(service, LIVE, [said(2_000, "Второй пункт"), said(3_000, "Третий пункт")])
    wait_until(lambda: line_texts(program) == ["Начинаем", "Первый пункт", "Второй пункт", "Третий пункт"],
               what="appended lines")
    service.control("POST", "/__control/records/replace",
                    {"meeting_id": LIVE, "from_ms": T0 + 1_000, "lines": [said(1_000, "Первый пункт, уточнённый")]})
    wait_until(lambda: line_texts(program) == ["Начинаем", "Первый пункт, уточнённый"], what="replaced lines")
    live = [q for q in page_reads(service, LIVE) if "after" in q]
    assert live and all(q["limit"] == "200" and q["include_drafts"] == "true" for q in live), live

    # A long meeting: the first page is the newest 60 lines, scrolled to the newest.
    open_transcript(program, LONG)
    count = "return document.querySelectorAll('[data-line-id]').length;"
    wait_until(lambda: js(program, "home", count) == 60, what="first page")
    assert line_texts(program)[-1] == "Редкое СЛОВО в конце"
    assert query(program, "[data-transcript-scroll]", "el.scrollTop > 600"), "not scrolled to the newest line"

    # Scrolling to the top loads the 60 older lines; the line at the top stays in place.
    top = js(program, "home", "const box = document.querySelector('[data-transcript-scroll]'); box.scrollTop = 0;"
                              " box.dispatchEvent(new Event('scroll'));"
                              " const first = box.querySelector('[data-line-id]');"
                              " return {id: first.dataset.lineId, at: first.getBoundingClientRect().top - box.getBoundingClientRect().top};")
    wait_until(lambda: js(program, "home", count) == 120, what="older lines")
    after = js(program, "home", "const box = document.querySelector('[data-transcript-scroll]');"
                                f" const line = box.querySelector('[data-line-id=\"{top['id']}\"]');"
                                " return line.getBoundingClientRect().top - box.getBoundingClientRect().top;")
    assert abs(after - top["at"]) <= 2, (top, after)
    older = [q for q in page_reads(service, LONG) if "before" in q]
    assert len(older) == 1 and older[0]["limit"] == "60", older

    # Search reads the whole transcript once: a line that was never loaded is found and marked.
    search(program, "номер 7")
    expected = shown(program, "найдено: {count}", count=11)  # 7 and 70-79
    wait_until(lambda: query(program, "[data-search-counter]", "el.textContent") == expected, what="search counter")
    assert line_texts(program)[0] == "реплика номер 7"
    assert query(program, "mark", "el.textContent") == "номер 7"
    search(program, "слово")
    wait_until(lambda: line_texts(program) == ["Редкое СЛОВО в конце"], what="case-insensitive match")
    assert query(program, "mark", "el.textContent") == "СЛОВО"
    search(program, "нет такого")
    wait_until(lambda: query(program, "[data-search-counter]", "el.textContent") == shown(program, "не найдено"),
               what="nothing found")
    snapshots = [q for q in page_reads(service, LONG) if q.get("limit") == "500"]
    assert len(snapshots) == 1, snapshots
