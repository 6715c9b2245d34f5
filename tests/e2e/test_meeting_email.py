"""Sending a meeting's materials by e-mail from the meeting page, against the stand-in: the account's
address is the first recipient, typed addresses are added in lower case, the chosen materials go out
as plain text and HTML under one idempotency key, and a partial failure leaves only the failed
address, which the next send mails under a new key."""

import json
import os

from conftest import wait_until
from test_signin import home_ready, js

MEETING = "5d2c8e4a-1b3f-4c6d-9e8f-0a1b2c3d4e5f"
SUMMARY = {"overview": "Обсудили план выпуска.", "highlights": [], "discussed": [], "decisions": [],
           "open_questions": [], "tasks": []}
WORDS = " ".join(f"слово{i}" for i in range(45))
BODY_KEYS = ["recipients", "sections", "subject", "composed_message", "composed_html", "idempotency_key"]

# Sets a React-controlled field the way typing does, then sends a key to it.
TYPE_AND_KEY = """
const el = document.querySelector('[data-email-recipient-input]');
if (!el) return false;
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, %s);
el.dispatchEvent(new Event('input', {bubbles: true}));
el.dispatchEvent(new KeyboardEvent('keydown', {key: %s, bubbles: true, cancelable: true}));
return true;
"""

CHIPS = ("return [...document.querySelectorAll('[data-email-recipient]')]"
         ".map((el) => el.getAttribute('data-email-recipient'));")


def click(program, selector):
    return js(program, "home", f"const el = document.querySelector({json.dumps(selector)});"
                               " if (!el || el.disabled) return false; el.click(); return true;")


def text_of(program, selector):
    return js(program, "home", f"const el = document.querySelector({json.dumps(selector)});"
                               " return el ? el.textContent : null;")


LOCALES = os.path.join(os.path.dirname(__file__), "..", "..", "web", "src", "locales")


def translator(program):
    """The page's catalogue: expected texts in whatever interface language the program runs in."""
    lang = js(program, "home", "return document.documentElement.lang;")
    path = os.path.join(LOCALES, f"{lang}.json")
    catalogue = json.load(open(path, encoding="utf-8")) if os.path.exists(path) else {}
    return lambda text: catalogue.get(text, text)


def sent(service):
    state = service.control("GET", "/__control/records/state")
    return [e["body"] for e in state["emails"] if e["meeting_id"] == MEETING]


def test_email_recipients_keys_and_partial_failure(signed_in_program, service):
    program = signed_in_program
    service.control("POST", "/__control/meetings/seed",
                    {"id": MEETING, "status": "finished", "duration_sec": 600, "title": "Планёрка"})
    service.control("POST", "/__control/records/meeting",
                    {"id": MEETING, "summary": json.dumps(SUMMARY, ensure_ascii=False)})
    service.control("POST", "/__control/records/lines", {"meeting_id": MEETING, "lines": [
        {"ts_ms": 1_700_000_000_000, "channel": "K", "text": WORDS, "is_final": True}]})
    service.control("POST", "/__control/records/switches", {"email_fail": ["bob@example.test"]})
    try:
        home_ready(program)
        js(program, "home", f"location.hash = '#/meetings/{MEETING}'; return true;")
        wait_until(lambda: click(program, "[data-email-open]"), what="the e-mail button")
        wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-email-dialog]');"),
                   what="the e-mail dialog")
        t = translator(program)
        assert js(program, "home", CHIPS) == ["irina@example.test"]
        assert js(program, "home", "return document.querySelector('[data-email-subject]').value;") \
            == t("Итоги встречи") + ": Планёрка"

        # Pasting keeps only the plain text, in the real engine.
        js(program, "home", """
            const editor = document.querySelector('[data-email-editor]');
            editor.focus();
            const range = document.createRange();
            range.selectNodeContents(editor);
            range.collapse(false);
            getSelection().removeAllRanges();
            getSelection().addRange(range);
            const data = new DataTransfer();
            data.setData('text/html', '<b id=pasted>жирно</b>');
            data.setData('text/plain', ' Вставлено.');
            editor.dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
            return true;""")
        assert js(program, "home", "return !document.querySelector('[data-email-editor] b#pasted');")
        assert "Вставлено." in text_of(program, "[data-email-editor]")

        assert js(program, "home", TYPE_AND_KEY % (json.dumps("Anna@Example.TEST; bob@example.test"), "'Enter'"))
        wait_until(lambda: js(program, "home", CHIPS) == ["irina@example.test", "anna@example.test",
                                                          "bob@example.test"], what="typed recipients")
        assert js(program, "home", TYPE_AND_KEY % (json.dumps("carol@localhost"), "','"))
        wait_until(lambda: text_of(program, "[data-email-recipient-error]") == t("Проверьте email получателя"),
                   what="the malformed address refused")
        assert js(program, "home", TYPE_AND_KEY % ("''", "'a'"))

        assert click(program, '[data-email-section="transcript"]')
        wait_until(lambda: click(program, "[data-email-send]"), what="the send button")
        wait_until(lambda: (text_of(program, "[data-email-message-error]") or "").startswith(t("Не отправлено")),
                   what="the partial failure")
        assert text_of(program, "[data-email-message-error]") == \
            f"{t('Не отправлено')}: bob@example.test. {t('Остальным получателям письмо отправлено.')}"
        assert js(program, "home", CHIPS) == ["bob@example.test"]

        first = sent(service)
        assert len(first) == 1, first
        body = first[0]
        assert list(body) == BODY_KEYS
        assert body["recipients"] == ["irina@example.test", "anna@example.test", "bob@example.test"]
        assert body["sections"] == ["summary", "transcript"]
        assert body["subject"] == t("Итоги встречи") + ": Планёрка"
        # The plain text is the editor's own reading of its blocks: paragraphs apart, materials labelled.
        greeting = t("Здравствуйте!\n\nОтправляю материалы встречи.")
        assert body["composed_message"].startswith(
            f"{greeting}\n\n{t('Сводка')}\n\nОбсудили план выпуска. Вставлено.\n\n{t('Транскрипт')}\n\n"), \
            body["composed_message"]
        assert "слово44" in body["composed_message"]
        assert '<section data-meeting-email-section="transcript">' in body["composed_html"]
        assert "pasted" not in body["composed_html"] and "<b>" not in body["composed_html"]

        service.control("POST", "/__control/records/switches", {"email_fail": []})
        assert click(program, "[data-email-send]")
        wait_until(lambda: not js(program, "home", "return !!document.querySelector('[data-email-dialog]');"),
                   what="the dialog closed after sending")
        second = sent(service)
        assert len(second) == 2, second
        assert second[1]["recipients"] == ["bob@example.test"]
        assert second[1]["idempotency_key"] != body["idempotency_key"]
        assert list(second[1]) == BODY_KEYS
    finally:
        service.control("POST", "/__control/records/switches", {"email_fail": []})
