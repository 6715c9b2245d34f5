"""The front end inside the program: the four pages load from the embedded assets under the
content security policy, a quick-settings change made in one window reaches the other, and a
render error shows the fallback instead of a blank window."""

import pytest

from conftest import wait_until


def ready(program, label, timeout=30):
    return wait_until(lambda: (w := program.control.window(label)) and w.get("page_ready") and w,
                      timeout=timeout, what=f"{label} page ready")


def hooks(program, label):
    """Waits for the page's test hooks (installed once the page's application has rendered)."""
    wait_until(lambda: js(program, label, "return typeof window.__VIREL_TEST_HOOKS__;") == "object",
               what=f"{label} test hooks")


def js(program, label, script):
    answer = program.control.eval(label, script)
    assert answer["ok"], answer
    return answer["value"]


@pytest.mark.parametrize("label,page", [("meeting-prompt", "meeting-prompt.html"),
                                        ("center-guide", "center-guide.html")])
def test_the_other_pages_load_under_the_policy(program, label, page):
    ready(program, "home")
    if page == "center-guide.html":
        # The overlay motion worker creates the guide window itself at start.
        wait_until(lambda: program.control.window(label) is not None, what="guide window")
    else:
        # Signed out, the home shell marks the prompt unavailable and the detector then closes any
        # prompt window: once home has settled, mark it offerable so the page may stay open.
        wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-login-button]');"),
                   what="home signed out")
        for cmd, arg in (("set_meeting_prompt_authenticated", "authenticated"),
                         ("set_meeting_prompt_available", "available")):
            assert program.control.invoke("home", cmd, {arg: True})["ok"]
        assert program.control.value("open_page", label=label, page=page) is True
    if page == "center-guide.html":
        # A page without scripts never reports ready: wait for its drawing instead.
        wait_until(lambda: js(program, label, "return location.href + ' ' + document.readyState;")
                   == f"app://localhost/{page} complete", what="guide loaded")
        assert js(program, label, "return document.querySelectorAll('svg, line, path').length;") > 0
    else:
        ready(program, label)
        assert js(program, label, "return document.getElementById('root').childElementCount;") > 0


@pytest.mark.parametrize("label,page", [("home", "home.html"), ("main", "index.html")])
def test_pages_render_with_their_styles_and_the_policy_is_enforced(program, label, page):
    ready(program, label)
    assert js(program, label, "return location.href;") == f"app://localhost/{page}"
    assert js(program, label, "return document.getElementById('root').childElementCount;") > 0
    # The bundled style sheets applied (a page without them would keep the browser's 8px margin).
    assert js(program, label, "return getComputedStyle(document.body).margin;") == "0px"
    # The served policy forbids evaluating strings as code in the page.
    blocked = js(program, label, """
        try { (0, eval)("1 + 1"); return "allowed"; } catch (e) { return e.name; }
    """)
    assert blocked == "EvalError"
    headers = js(program, label, f"""
        const r = await fetch("app://localhost/{page}");
        return [r.status, r.headers.get("content-type"), r.headers.get("content-security-policy")];
    """)
    assert headers[0] == 200
    assert headers[1].startswith("text/html")
    assert "script-src" in headers[2]


def test_quick_settings_change_in_home_reaches_the_overlay(program):
    ready(program, "home")
    ready(program, "main")
    lang = "return document.documentElement.lang;"
    wait_until(lambda: js(program, "main", lang), what="overlay language applied")
    assert js(program, "main", lang) != "de"
    hooks(program, "home")
    stored = js(program, "home", "return await window.__VIREL_TEST_HOOKS__.patchQuickSettings({ui_locale: 'de'});")
    assert stored["ui_locale"] == "de"
    wait_until(lambda: js(program, "main", lang) == "de", what="overlay switched to German")
    # The change is persisted: a fresh read from the overlay sees it.
    answer = program.control.invoke("main", "get_quick_settings")
    assert answer["ok"] and answer["value"]["ui_locale"] == "de"


@pytest.mark.parametrize("label", ["home", "main"])
def test_render_error_shows_the_fallback(program, label):
    ready(program, label)
    hooks(program, label)
    js(program, label, "window.__VIREL_TEST_HOOKS__.crashRender(); return true;")
    # The fallback speaks the page's language: the test program's interface is English.
    wait_until(lambda: "Something went wrong" in js(program, label, "return document.body.innerText;"),
               what="fallback text")
