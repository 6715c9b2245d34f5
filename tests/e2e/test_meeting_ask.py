"""Questions about a meeting in the home window, one program for all cases in order:

- a question whose answer was lost on the way (the service recorded it, then answered 502, and
  the first status read failed too) is asked again: the stored request id is re-used and
  only the status is read, so the service answers the same request once;
- attachment limits in the dialog (a file over 20 MiB and a sixth file are refused), then one
  small text file sent through the native multipart command and shown as a chip on the answer;
- a chat whose pages changed between reads fails the page's details.
"""

import json

from conftest import wait_until
from test_signin import home_ready, js

ASKED = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"
DRIFTED = "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a"
TITLES = {ASKED: "Разбор релиза", DRIFTED: "Длинный чат"}
PENDING = "assistant.ask.pending.v1:"
T0 = 1_700_000_000_000


def query(program, selector, expression="el"):
    return js(program, "home", f"const el = document.querySelector({json.dumps(selector)}); return el ? ({expression}) : null;")


def click(program, selector):
    assert query(program, selector, "(el.click(), true)"), selector


def fill(program, selector, text):
    """Sets a field's value the way typing does, so that the page's state follows."""
    assert js(program, "home", f"const el = document.querySelector({json.dumps(selector)}); if (!el) return false;"
                               " const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
                               f" Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, {json.dumps(text)});"
                               " el.dispatchEvent(new Event('input', {bubbles: true})); return true;"), selector


def choose(program, files):
    """Offers files to the dialog's picker: [(name, size, type, text or None)]; files without a
    text are made of zero bytes of that size."""
    script = ("const dt = new DataTransfer();"
              f" for (const [name, size, type, text] of {json.dumps(files)}) {{"
              "   const body = text === null ? new Uint8Array(size) : text;"
              "   dt.items.add(new File([body], name, {type})); }"
              " const input = document.querySelector('[data-ask-picker]'); input.files = dt.files;"
              " const offered = input.files.length;"
              " input.dispatchEvent(new Event('change', {bubbles: true})); return offered;")
    assert js(program, "home", script) == len(files)


def chosen(program):
    return js(program, "home", "return [...document.querySelectorAll('[data-chosen-file]')].map(el => el.getAttribute('data-chosen-file'));")


def toasts(program):
    return js(program, "home", "return [...document.querySelectorAll('[data-sonner-toast]')].map(el => el.textContent);")


def pending_entries(program, meeting):
    return js(program, "home", f"return Object.keys(localStorage).filter(k => k.startsWith('{PENDING}{meeting}:'))"
                               ".map(k => JSON.parse(localStorage.getItem(k)));")


def switches(service, **values):
    service.control("POST", "/__control/records/switches", values)


def open_meeting(program, meeting):
    js(program, "home", f"location.hash = '#/meetings/{meeting}'; return true;")
    wait_until(lambda: query(program, "[data-page=meeting] h1", "el.textContent") == TITLES[meeting],
               what=f"meeting {meeting} shown")


def seed(service, meeting, turns):
    service.control("POST", "/__control/meetings/seed",
                    {"id": meeting, "status": "finished", "duration_sec": 900, "title": TITLES[meeting]})
    service.control("POST", "/__control/records/meeting", {"id": meeting, "summary_status": "ready"})
    service.control("POST", "/__control/records/lines", {"meeting_id": meeting, "lines": [
        {"ts_ms": T0, "channel": "K", "text": "Релиз переносим на пятницу", "is_final": True}]})
    service.control("POST", "/__control/records/turns", {"meeting_id": meeting, "turns": turns})


def ask_posts(service, meeting):
    return [r["json"] for r in service.requests(f"/api/meetings/{meeting}/ask/full-context") if r["method"] == "POST"]


def status_reads(service, meeting):
    return [r for r in service.requests() if r["path"].startswith(f"/api/meetings/{meeting}/ask/requests/")]


def test_meeting_questions_resume_attachments_and_chat_validation(signed_in_program, service):
    program = signed_in_program
    try:
        run_cases(program, service)
    except BaseException:
        print("DIALOG:", query(program, "[data-ask-dialog]", "el.textContent"))
        print("REQS:", [(r["method"], r["path"]) for r in service.requests() if "/ask" in r["path"]])
        print("LS:", js(program, "home", "return JSON.stringify(localStorage);"))
        print(program.log_text()[-3000:])
        raise
    finally:
        switches(service, ask_fail_after_store=0, ask_status_fail=0, turns_snapshot_drift=False)


def run_cases(program, service):
    seed(service, ASKED, [{"ts_ms": T0 + 60_000, "button": "help", "response": "Уточните сроки"}])
    seed(service, DRIFTED, [{"ts_ms": T0 + i * 1000, "button": "help", "response": f"подсказка {i}"} for i in range(501)])
    home_ready(program)
    open_meeting(program, ASKED)

    # A lost answer: the service records the question, the connection closes, the status read fails.
    switches(service, ask_fail_after_store=1, ask_status_fail=1)
    question = "Что решили по срокам?"
    fill(program, "[data-composer-input]", question)
    click(program, "[data-composer-send]")
    wait_until(lambda: query(program, "[data-ask-dialog]", "true"), what="ask dialog open")
    wait_until(lambda: query(program, "[data-ask-error]", "el.textContent"), what="first attempt fails")
    assert query(program, "[data-ask-input]", "el.value") == question
    posts = ask_posts(service, ASKED)
    assert len(posts) == 1 and posts[0]["question"] == question and posts[0]["context_contract"] == "full-v1", posts
    request_id = posts[0]["client_request_id"]
    entries = pending_entries(program, ASKED)
    assert [e["id"] for e in entries] == [request_id], entries
    assert len(status_reads(service, ASKED)) == 1

    # Asking again re-uses the stored id and only reads the status.
    click(program, "[data-ask-send]")
    answer = f"Ответ на вопрос «{question}»."
    wait_until(lambda: answer in (query(program, "[data-answer]", "el.textContent") or ""), what="resumed answer")
    assert len(ask_posts(service, ASKED)) == 1
    reads = status_reads(service, ASKED)
    assert len(reads) == 2 and all(r["path"].endswith("/" + request_id) for r in reads), reads
    assert pending_entries(program, ASKED) == []
    assert query(program, "[data-ask-error]", "true") is None

    # Attachment limits: a file over 20 MiB, then six small files.
    choose(program, [("big.pdf", 20 * 1024 * 1024 + 1, "application/pdf", None)])
    wait_until(lambda: any("big.pdf" in t for t in toasts(program)), what="size notice")
    assert chosen(program) == []
    choose(program, [(f"note{i}.txt", 0, "text/plain", f"заметка {i}\nвторая строка") for i in range(6)])
    assert chosen(program) == [f"note{i}.txt" for i in range(5)]
    assert query(program, "[data-ask-attach]", "el.disabled") is True
    for i in range(1, 5):
        click(program, f"[data-chosen-file='note{i}.txt'] button")
    wait_until(lambda: chosen(program) == ["note0.txt"], what="four files removed")

    # One small file through the native multipart command, shown as a chip on the answer.
    fill(program, "[data-ask-input]", "Что в заметке?")
    click(program, "[data-ask-send]")
    wait_until(lambda: js(program, "home", "return document.querySelectorAll('[data-ask-messages] [data-attachment-chip]').length;") == 1,
               what="attachment chip on the answered question")
    uploads = service.control("GET", "/__control/records/state")["uploads"]
    upload = [u for u in uploads if u["path"] == f"/api/meetings/{ASKED}/ask-with-attachments/full-context"]
    assert len(upload) == 1, uploads
    parts = upload[0]["parts"]
    assert [p["name"] for p in parts] == ["question", "user_mode", "context_contract", "client_request_id", "files"], parts
    assert parts[4]["filename"] == "note0.txt" and parts[4]["size"] == len("заметка 0\nвторая строка".encode()), parts
    assert chosen(program) == []
    # The chip opens the service's text of the file.
    click(program, "[data-ask-messages] [data-attachment-chip]")
    wait_until(lambda: query(program, "[data-attachment-text]", "el.innerText") == "заметка 0\nвторая строка",
               what="attachment text in the viewer")
    js(program, "home", "document.querySelector('[data-attachment-viewer] button').click(); return true;")
    click(program, "[data-ask-close]")

    # The chat tab lists the seeded turn and both answers.
    click(program, "[data-tab=chat]")
    wait_until(lambda: js(program, "home", "return document.querySelectorAll('[data-turn-id]').length;") == 3,
               what="chat tab with the new answers")

    # A chat whose later page carries another snapshot fails the details.
    switches(service, turns_snapshot_drift=True)
    open_meeting(program, DRIFTED)
    click(program, "[data-tab=chat]")
    wait_until(lambda: query(program, "[data-chat-error]", "true"), what="chat details error")
    assert js(program, "home", "return document.querySelectorAll('[data-turn-id]').length;") == 0
    pages = [r for r in service.requests() if r["path"] == f"/api/meetings/{DRIFTED}/turns/page"]
    assert len(pages) == 2, pages
