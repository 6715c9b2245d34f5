"""The home screen's meeting-profile picker against the stand-in: the active profile's name on the
button, and a switch that reaches the service."""

from conftest import wait_until
from test_signin import home_ready, js

PROFILES = [
    {"id": "prof-base", "name": "auto", "prompt": "", "is_active": True, "is_auto": True, "notes_template": None,
     "is_default": True, "sort_order": 0},
    {"id": "prof-sales", "name": "Sales calls", "prompt": "", "is_active": False, "is_auto": False,
     "notes_template": None, "is_default": False, "sort_order": 1},
]


def label(program):
    return js(program, "home", "const b = document.querySelector('[data-profile-picker-button]'); return b && b.textContent;")


def choose(program, pid):
    js(program, "home", "document.querySelector('[data-profile-picker-button]').click(); return true;")
    wait_until(lambda: js(program, "home", f"const b = document.querySelector('[data-picker-profile={pid}]');"
                                           " if (!b) return false; b.click(); return true;"),
               what=f"the picker entry {pid}")


def test_picker_switches_the_active_profile(service, signed_in, signed_in_program):
    service.control("POST", "/__control/profiles", PROFILES)
    program = signed_in_program
    home_ready(program)
    # The base profile shows under its translated name (the interface is in English).
    wait_until(lambda: label(program) == "Basic", what="the active profile on the picker")

    # The stand-in lives for the whole session: count only what this switch sends.
    earlier = len(service.requests("/api/profiles/prof-sales/set-active"))
    choose(program, "prof-sales")
    wait_until(lambda: [r["method"] for r in service.requests("/api/profiles/prof-sales/set-active")][earlier:] == ["POST"],
               what="the set-active request")
    wait_until(lambda: label(program) == "Sales calls", what="the picker showing the new profile")
