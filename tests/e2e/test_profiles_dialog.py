"""The assistant profiles dialog against the stand-in, in one program launch: edits merged into one
save, closing that waits for the save, a failed save that keeps the dialog open until a retry
succeeds, a profile deletion taken back, activation from the dialog, and the profile's knowledge base (a batch upload through
the native upload command with one failing file, an oversized file refused before anything is
sent, a document removal taken back and one left to expire, the document text preview)."""

import json
import os

from conftest import wait_until
from test_signin import home_ready, js

# The interface runs in English; expected texts come from its catalogue.
with open(os.path.join(os.path.dirname(__file__), "..", "..", "web", "src", "locales", "en.json"),
          encoding="utf-8") as _f:
    EN = json.load(_f)
FALLBACK = EN["Не удалось выполнить действие. Повторите попытку."]

DOCS = [
    {"doc_id": "doc-price", "doc_name": "Prices.txt", "chunks": 1, "bytes": 100, "text": "Price: 100\nDiscount 5%"},
    {"doc_id": "doc-script", "doc_name": "Script.md", "chunks": 1, "bytes": 200, "text": "Hello"},
]
# The quota leaves room for small files only: a 2,000-byte file is refused by the service (413).
QUOTA = 1000

PROFILES = [
    {"id": "prof-base", "name": "auto", "prompt": "", "is_active": True, "is_auto": True, "notes_template": None,
     "is_default": True, "sort_order": 0},
    {"id": "prof-sales", "name": "Sales calls", "prompt": "", "is_active": False, "is_auto": False,
     "notes_template": None, "is_default": False, "sort_order": 1},
]

# Types into a React-controlled field the way a user does.
TYPE = """
const el = document.querySelector(%r);
if (!el) return false;
const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, %r);
el.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""


def dialog_open(program):
    return js(program, "home", "return !!document.querySelector('[data-profiles-dialog]');")


def open_sales(program):
    # The picker's manage entry sends "vir:open-profiles" from the page itself.
    wait_until(lambda: js(program, "home", "const b = document.querySelector('[data-profile-picker-button]');"
                                           " if (!b) return false; b.click(); return true;"),
               what="the profile picker")
    wait_until(lambda: js(program, "home", "const b = document.querySelector('[data-picker-manage]');"
                                           " if (!b) return false; b.click(); return true;"),
               what="the manage entry")
    wait_until(lambda: js(program, "home", "const b = document.querySelector('[data-profile-entry=prof-sales]');"
                                           " if (!b) return false; b.click(); return true;"),
               what="the profile entry")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-profile-name]');"),
               what="the profile page")


def escape(program):
    js(program, "home", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")


# Hands files made in the page to the section's file input, as a choice in the file picker does:
# each entry is [name, text] or [name, size] (a file of that many zero bytes).
CHOOSE = """
const input = document.querySelector('[data-kb-input]');
if (!input) return false;
const dt = new DataTransfer();
for (const [name, content] of %s) {
  dt.items.add(new File([typeof content === 'string' ? content : new Uint8Array(content)], name));
}
input.files = dt.files;
input.dispatchEvent(new Event('change', {bubbles: true}));
return true;
"""


def text_of(program, selector):
    return js(program, "home", "const e = document.querySelector(%r); return e ? e.textContent : null;" % selector)


def click(program, selector):
    return js(program, "home", "const e = document.querySelector(%r); if (!e) return false; e.click(); return true;"
              % selector)


def kb_rows(program):
    return js(program, "home", "return [...document.querySelectorAll('[data-kb-doc]')]"
                               ".map(r => r.getAttribute('data-kb-doc'));")


def kb_uploads(service):
    return [u for u in service.control("GET", "/__control/records/state")["uploads"] if u["path"] == "/api/kb/upload"]


def deletes(service, path):
    return [r for r in service.requests(path) if r["method"] == "DELETE"]


def patches(service):
    return [r for r in service.requests("/api/profiles/prof-sales") if r["method"] == "PATCH"]


def test_profiles_dialog_and_knowledge_base(service, signed_in, signed_in_program):
    service.control("POST", "/__control/profiles", PROFILES)
    service.control("POST", "/__control/records/documents", {"profile_id": "prof-sales", "docs": DOCS, "max_bytes": QUOTA})
    program = signed_in_program
    home_ready(program)

    open_sales(program)
    assert js(program, "home", TYPE % ("[data-profile-name]", "Deals"))
    assert js(program, "home", TYPE % ("[data-profile-prompt]", "Be brief"))
    escape(program)
    wait_until(lambda: not dialog_open(program), what="the dialog closed after the save")
    # Both edits went out as one save, sent by the close rather than left to the timer.
    assert [p["json"] for p in patches(service)] == [{"name": "Deals", "prompt": "Be brief"}]

    # A failing save keeps the dialog open with a retry; the retry saves and closing then works.
    service.control("POST", "/__control/records/switches", {"profile_fail": 1})
    open_sales(program)
    assert js(program, "home", TYPE % ("[data-profile-name]", "Deals 2"))
    escape(program)
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-profiles-retry]');"),
               what="the retry button")
    assert dialog_open(program)
    js(program, "home", "document.querySelector('[data-profiles-retry]').click(); return true;")
    wait_until(lambda: js(program, "home", "return !document.querySelector('[data-profiles-error]');"),
               what="the error cleared by the retry")
    escape(program)
    wait_until(lambda: not dialog_open(program), what="the dialog closed")
    names = [p["name"] for p in service.control("GET", "/__control/records/state")["profiles"]
             if p["id"] == "prof-sales"]
    assert names == ["Deals 2"]

    knowledge_base(service, program)
    profile_delete_undone(service, program)
    activation_through_dialog(service, program)


def knowledge_base(service, program):
    open_sales(program)
    wait_until(lambda: kb_rows(program) == ["doc-price", "doc-script"], what="the seeded documents")
    wait_until(lambda: text_of(program, "[data-kb-usage-text]") is not None, what="the usage")

    # A batch goes up file by file through the native command; the service refuses the big one.
    assert js(program, "home", CHOOSE % json.dumps([["a.txt", "alpha"], ["big.txt", "x" * 2000], ["c.md", "gamma"]]))
    summary = "%s 2 %s 3. %s: big.txt: %s" % (EN["Загружено"], EN["из"], EN["Не получилось"], FALLBACK)
    wait_until(lambda: text_of(program, "[data-kb-error]") == summary, what="the batch summary")
    sent = [[(p["name"], p["filename"]) for p in u["parts"]] for u in kb_uploads(service)]
    assert sent == [[("file", "a.txt"), ("profile_id", None)], [("file", "big.txt"), ("profile_id", None)],
                    [("file", "c.md"), ("profile_id", None)]]
    wait_until(lambda: len(kb_rows(program)) == 4, what="the list read again after the batch")
    wait_until(lambda: not js(program, "home", "return document.querySelector('[data-kb-upload]').disabled;"),
               what="the upload button enabled again")

    # A file over 20 MiB stops the whole choice before anything is sent.
    assert js(program, "home", CHOOSE % json.dumps([["small.txt", "tiny"], ["huge.pdf", 21 * 1024 * 1024]]))
    wait_until(lambda: "«huge.pdf»" in (text_of(program, "[data-kb-error]") or ""), what="the size refusal")
    refusal = text_of(program, "[data-kb-error]")
    assert refusal.startswith(EN["Файл"] + " «huge.pdf» " + EN["больше"] + " 20")
    assert refusal.endswith(EN["Уменьшите или разделите файл."])
    wait_until(lambda: js(program, "home", "return [...document.querySelectorAll('[data-sonner-toast]')]"
                                           ".some(t => t.textContent.includes(%r));" % refusal),
               what="the refusal as an error notice")
    assert len(kb_uploads(service)) == 3

    # The preview shows the text the service extracted, line breaks kept.
    click(program, "[data-kb-doc=doc-price] [data-kb-open]")
    wait_until(lambda: text_of(program, "[data-kb-preview-text]") == "Price: 100\nDiscount 5%", what="the preview text")
    click(program, "[data-kb-preview-close]")

    # A removal taken back sends nothing; one left to its time-out is sent once.
    click(program, "[data-kb-doc=doc-price] [data-kb-delete]")
    wait_until(lambda: click(program, "[data-undo-notice=kbdel-doc-price] [data-undo-button]"), what="the undo notice")
    wait_until(lambda: kb_rows(program)[:2] == ["doc-price", "doc-script"], what="the document back in its place")
    click(program, "[data-kb-doc=doc-script] [data-kb-delete]")
    wait_until(lambda: len(deletes(service, "/api/kb/docs/doc-script")) == 1, timeout=20,
               what="the removal sent after the undo window")
    wait_until(lambda: text_of(program, "[data-undo-notice]") is None, what="the notice gone")
    assert deletes(service, "/api/kb/docs/doc-price") == []
    assert len(deletes(service, "/api/kb/docs/doc-script")) == 1
    assert "doc-script" not in kb_rows(program)


def profile_delete_undone(service, program):
    # The dialog is still open on the sales profile.
    click(program, "[data-profile-actions]")
    wait_until(lambda: click(program, "[data-profile-delete]"), what="the delete entry")
    wait_until(lambda: click(program, "[data-undo-notice=profdel-prof-sales] [data-undo-button]"),
               what="the profile undo notice")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-profile-entry=prof-sales]');"),
               what="the profile back in the list")
    escape(program)
    wait_until(lambda: not dialog_open(program), what="the dialog closed")
    assert deletes(service, "/api/profiles/prof-sales") == []
    assert [p["id"] for p in service.control("GET", "/__control/records/state")["profiles"]] == ["prof-base", "prof-sales"]


def activation_through_dialog(service, program):
    # The stand-in lives for the whole session: count only what this activation sends.
    earlier = len(service.requests("/api/profiles/prof-sales/set-active"))
    open_sales(program)
    wait_until(lambda: click(program, "[data-profile-activate]"), what="the activation button")
    wait_until(lambda: js(program, "home", "return !!document.querySelector("
                                           "'[data-profile-entry=prof-sales] [data-profile-active-mark]');"),
               what="the active mark on the chosen profile")
    wait_until(lambda: [r["method"] for r in service.requests("/api/profiles/prof-sales/set-active")][earlier:] == ["POST"],
               what="the activation request")
    assert js(program, "home", "return !document.querySelector("
                               "'[data-profile-entry=prof-base] [data-profile-active-mark]');")
    assert js(program, "home", "return !!document.querySelector('[data-profile-is-active]');")
    active = [p["id"] for p in service.control("GET", "/__control/records/state")["profiles"] if p["is_active"]]
    assert active == ["prof-sales"]
    escape(program)
    wait_until(lambda: not dialog_open(program), what="the dialog closed")
    # The home picker follows the change through the profiles-changed event.
    wait_until(lambda: text_of(program, "[data-profile-picker-button]") == "Deals 2",
               what="the picker showing the new active profile")
