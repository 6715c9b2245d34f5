"""Sign-in, re-authentication and sign-out end to end: the program against the stand-in's identity
server and service, the system browser played by tests/e2e/fake_browser.py, the session in the
private keyring."""

import json
import os

import pytest

from conftest import Program, missing_prerequisite, wait_until
from fixtures_signin import Keyring, signin_env

FAKE_BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_browser.py")


@pytest.fixture
def browser(tmp_path):
    folder = tmp_path / "browser"
    folder.mkdir()
    return folder


def start_program(desktop, service, program_root, browser, extra=None):
    p = Program(desktop, program_root, service.base_url)
    p.env.update(signin_env(service))
    p.env.update({"VIREL_OPENER": FAKE_BROWSER, "VIREL_FAKE_BROWSER_DIR": str(browser)})
    p.env.update(extra or {})
    return p.start()


@pytest.fixture
def signin_program(desktop, service, program_root, browser, keyring):
    if service is None:
        missing_prerequisite("the service stand-in is not available")
    service.reset()
    p = start_program(desktop, service, program_root, browser)
    try:
        yield p
    finally:
        p.stop()


def home_ready(program):
    wait_until(lambda: (w := program.control.window("home")) and w.get("page_ready"), what="home ready")


def stats(service):
    return service.control("GET", "/__control/signin/stats")


def test_seeded_session_comes_up_signed_in(signed_in_program, signed_in):
    program = signed_in_program
    answer = wait_until(lambda: (a := program.control.invoke("home", "auth_session")) and a["ok"] and a,
                        what="auth_session answer")
    user = answer["value"]
    assert user["sub"] == signed_in.sub
    assert list(user) == ["sub", "name", "email", "email_verified", "preferred_username", "picture"]
    assert user["email"] == signed_in.claims["email"]
    # The bundle the program read is the one seeded (nothing was refreshed or rewritten).
    assert signed_in.keyring.read_bundle() == signed_in.bundle


def test_browser_sign_in_stores_the_session_and_survives_a_restart(desktop, service, program_root, browser,
                                                                  keyring, signin_program):
    program = signin_program
    home_ready(program)
    # The login page answers slowly, so the home window is seen minimised while the flow waits.
    service.fault(path="/login", stall_ms=2500, times=1)
    result = {}

    import threading
    worker = threading.Thread(target=lambda: result.update(
        program.control.invoke("home", "keycloak_login", {"uiLocale": "de"})))
    worker.start()
    wait_until(lambda: (program.control.window("home") or {}).get("minimized"), what="home minimised")
    worker.join(timeout=60)
    assert result.get("ok"), result
    user = result["value"]
    assert user["sub"] == "user-e2e-1" and user["email"] == "irina@example.test"
    wait_until(lambda: not (program.control.window("home") or {}).get("minimized"), what="home restored")

    opened = (browser / "opened.txt").read_text().split()
    assert len(opened) == 1 and opened[0].startswith(service.base_url + "/login?desktop=1&redirect_uri=http%3a%2f%2f")
    assert opened[0].endswith("&ui_locale=de")
    page = (browser / "page-1.html").read_text()
    assert '<html lang="de">' in page
    exchanges = stats(service)["exchanges"]
    assert len(exchanges) == 1 and len(exchanges[0]["code_verifier"]) == 96
    assert exchanges[0]["redirect_uri"].startswith("http://127.0.0.1:")
    bundle = keyring.read_bundle()
    assert bundle and bundle["id_token"] and bundle["refresh_token"]
    # Secrets never reach the log.
    log = program.log_text()
    for secret in (bundle["access_token"], bundle["refresh_token"], exchanges[0]["code_verifier"]):
        assert secret not in log

    # A restart comes up with the same session.
    program.stop()
    again = start_program(desktop, service, program_root, browser)
    try:
        answer = wait_until(lambda: (a := again.control.invoke("home", "auth_session")) and a["ok"] and a,
                            what="auth_session after restart")
        assert answer["value"]["sub"] == "user-e2e-1"
    finally:
        again.stop()


def test_identity_error_and_forged_redirects_store_nothing(service, keyring, signin_program):
    program = signin_program
    home_ready(program)
    cases = [
        ({"error": "access_denied"}, "keycloak error: access_denied — unknown error"),
        ({"state": "wrong"}, "state mismatch — possible CSRF"),
        ({"host": "localhost"}, "redirect origin does not match the armed loopback callback"),
        ({"no_code": True}, "no authorization code in redirect"),
    ]
    for reply, error in cases:
        service.control("POST", "/__control/signin/script", {"endpoint": "login", "replies": [reply]})
        answer = program.control.invoke("home", "keycloak_login", {})
        assert not answer["ok"] and answer["value"] == error, (reply, answer)
    # Through the login screen the identity error shows as the page's own message.
    service.control("POST", "/__control/signin/script", {"endpoint": "login", "replies": [{"error": "access_denied"}]})
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-login-button]');"),
               what="login screen")
    js(program, "home", "document.querySelector('[data-login-button]').click(); return true;")
    shown = wait_until(lambda: js(program, "home", "const e = document.querySelector('[data-login-error]');"
                                                   " return e ? e.textContent : '';"), what="login error")
    rejected = "Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку."
    locales = os.path.join(os.path.dirname(__file__), "..", "..", "web", "src", "locales")
    texts = {json.load(open(os.path.join(locales, name), encoding="utf-8"))[rejected]
             for name in os.listdir(locales) if name.endswith(".json")}
    assert shown.strip() in texts, shown
    assert stats(service)["exchanges"] == []
    assert keyring.read_bundle() is None
    refused = program.control.invoke("main", "keycloak_login", {})
    assert not refused["ok"] and "home window only" in refused["value"]


def test_reauthentication_as_another_account_keeps_the_session_and_sign_out_clears_it(
        service, keyring, signin_program):
    program = signin_program
    home_ready(program)
    assert program.control.invoke("home", "keycloak_login", {})["ok"]
    before = keyring.read_bundle()
    service.control("POST", "/__control/signin/script", {"endpoint": "auth", "replies": [{"sub": "someone-else"}]})
    answer = program.control.invoke("home", "keycloak_reauthenticate", {})
    assert not answer["ok"] and answer["value"] == "Подтвердите вход в тот же аккаунт."
    assert keyring.read_bundle() == before
    # The same account passes.
    assert program.control.invoke("home", "keycloak_reauthenticate", {})["ok"]
    current = keyring.read_bundle()
    assert current != before

    assert program.control.invoke("home", "keycloak_logout", {})["ok"]
    logouts = stats(service)["logouts"]
    assert logouts[-1] == [["client_id", "virel-assistant-desktop"], ["refresh_token", current["refresh_token"]]]
    assert keyring.read_bundle() is None
    assert program.control.invoke("home", "auth_session")["value"] is None


def test_account_api_goes_through_the_allow_list(signed_in, signin_program):
    program = signin_program
    home_ready(program)
    answer = program.control.invoke("home", "hv_api_request",
                                    {"method": "get", "path": "/api/v1/assistant/payments/sbp/recurring/bindings/current",
                                     "body": None})
    assert answer["ok"], answer
    echo = answer["value"]
    assert echo["method"] == "GET"
    assert echo["headers"]["Authorization"] == "Bearer " + signed_in.access_token
    assert echo["headers"]["X-Virel-Billing-Contract"] == "2"
    assert "X-App-Secret" not in echo["headers"] and "X-Client-Session" not in echo["headers"]
    off = program.control.invoke("home", "hv_api_request", {"method": "GET", "path": "/api/v1/users/me/", "body": None})
    assert off["value"] == "path not allowed: GET /api/v1/users/me/"
    png = "iVBORw0KGgo="
    uploaded = program.control.invoke("home", "hv_upload_avatar",
                                      {"fileName": 'a"b.png', "mime": "image/png", "dataBase64": png})
    assert uploaded["ok"], uploaded
    part = uploaded["value"]["parts"][0]
    assert part["name"] == "file" and part["size"] == 8 and part["content_type"] == "image/png"
    assert '%22' in part["content_disposition"]
    bad = program.control.invoke("home", "hv_upload_avatar", {"fileName": "a", "mime": "image/gif", "dataBase64": png})
    assert bad["value"] == "Подойдёт PNG, JPG или WebP."
    assert program.control.invoke("home", "hv_delete_avatar")["value"] is None
    catalogue = program.control.invoke("main", "hv_localization_request", {"locale": "pt-BR"})
    assert catalogue["ok"] and catalogue["value"]["locale"] == "pt-BR"


def stored_on_disk(root, text):
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if "localstorage" not in path.lower():
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if text.encode("utf-16-le") in data or text.encode() in data:
                return True
    return False


def js(program, label, script):
    answer = program.control.eval(label, script)
    assert answer["ok"], answer
    return answer["value"]


def test_login_button_signs_in_and_a_stored_deletion_key_brings_up_the_gate_after_a_restart(
        desktop, service, program_root, browser, keyring, signin_program):
    program = signin_program
    home_ready(program)
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-login-button]');"),
               what="login screen")
    js(program, "home", "document.querySelector('[data-login-button]').click(); return true;")
    wait_until(lambda: js(program, "home", "return !!document.querySelector('[data-signed-in]');"),
               what="signed-in shell")
    # The account sits behind the avatar: its menu names the signed-in user.
    js(program, "home", "document.querySelector('[data-profile-button]').click(); return true;")
    wait_until(lambda: "irina@example.test" in js(program, "home", "return document.body.innerText;"),
               what="the account menu naming the user")
    js(program, "home", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                        " return true;")
    assert keyring.read_bundle() is not None
    js(program, "home", "localStorage.setItem('lumavexion.account-deletion.idempotency',"
                        " '11111111-2222-3333-4444-555555555555'); return true;")

    # WebKit writes local storage to disk on its own schedule: wait until the key is there.
    wait_until(lambda: stored_on_disk(program_root, "11111111-2222-3333-4444-555555555555"),
               timeout=30, what="local storage written")
    program.stop()
    # The stored operation's state cannot be confirmed (the service cannot answer the status now):
    # the gate must hold the window until it can.
    service.fault(path="/api/account/deletion/status", status=503, body="unavailable")
    again = start_program(desktop, service, program_root, browser)
    try:
        home_ready(again)
        wait_until(lambda: js(again, "home", "return !!document.querySelector('[data-deletion-gate=check-failed]');"),
                   what="deletion gate")
        assert js(again, "home", "return !!document.querySelector('[data-signed-in]');") is False
        assert js(again, "home", "return localStorage.getItem('lumavexion.account-deletion.idempotency');") == \
            "11111111-2222-3333-4444-555555555555"
    finally:
        again.stop()
        service.control("DELETE", "/__control/faults?path=/api/account/deletion/status")
