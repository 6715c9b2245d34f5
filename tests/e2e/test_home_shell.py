"""The signed-in home window's own controls: the minimise button with its stealth hint."""

from conftest import wait_until
from test_signin import home_ready, js


def test_minimise_in_stealth_shows_the_return_hint_then_minimises(signed_in_program):
    program = signed_in_program
    home_ready(program)
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-signed-in] [data-home-minimize]');"),
               what="signed-in shell")
    stealth = program.control.invoke("home", "get_stealth_mode")
    assert stealth["ok"], stealth
    if not stealth["value"]:
        assert program.control.invoke("home", "set_stealth_mode", {"enabled": True})["ok"]
    # The hint needs the return shortcut registered: wait until the worker reports it.
    wait_until(lambda: (s := program.control.invoke("home", "get_global_shortcuts")) and s["ok"]
               and s["value"]["toggle_overlay"]["active"], what="return shortcut registered")

    js(program, "home", "document.querySelector('[data-home-minimize]').click(); return true;")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-stealth-hint]');"),
               what="stealth hint")
    assert not (program.control.window("home") or {}).get("minimized")
    shortcut = js(program, "home", "return document.querySelector('[data-return-shortcut]').textContent;")
    assert "Enter" in shortcut
    js(program, "home", "document.querySelector('[data-stealth-hint] input[type=checkbox]').click(); return true;")
    wait_until(lambda: js(program, "home",
                          "return !document.querySelector('[data-stealth-hint-confirm]').disabled;"),
               what="minimise enabled")
    js(program, "home", "document.querySelector('[data-stealth-hint-confirm]').click(); return true;")
    wait_until(lambda: (program.control.window("home") or {}).get("minimized"), what="home minimised")
    wait_until(lambda: js(program, "home",
                          "return localStorage.getItem('virel-assistant.stealth-hide-hint-dismissed');") == "1",
               what="hint dismissed")
