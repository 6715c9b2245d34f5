"""The assistant profiles dialog against the stand-in: edits merged into one save, closing that waits
for the save, and a failed save that keeps the dialog open until a retry succeeds."""

from conftest import wait_until
from test_signin import home_ready, js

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


def patches(service):
    return [r for r in service.requests("/api/profiles/prof-sales") if r["method"] == "PATCH"]


def test_edits_save_once_and_closing_waits_for_a_working_save(service, signed_in, signed_in_program):
    service.control("POST", "/__control/profiles", PROFILES)
    program = signed_in_program
    home_ready(program)

    open_sales(program)
    assert js(program, "home", TYPE % ("[data-profile-name]", "Deals"))
    assert js(program, "home", TYPE % ("[data-profile-prompt]", "Be brief"))
    escape(program)
    wait_until(lambda: not dialog_open(program), what="the dialog closed after the save")
    assert len(patches(service)) == 1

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
