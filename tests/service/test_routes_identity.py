"""Checks of the stand-in's identity server: refresh rotation, scripted replies, userinfo, reset."""

import base64
import json
import urllib.parse

from .standin import fetch, standin  # noqa: F401  (standin is a fixture)

TOKEN = "/realms/virel/protocol/openid-connect/token"
USERINFO = "/realms/virel/protocol/openid-connect/userinfo"


def refresh(standin, refresh_token, client_id="virel-assistant-desktop"):
    body = urllib.parse.urlencode(
        {"grant_type": "refresh_token", "client_id": client_id, "refresh_token": refresh_token}
    ).encode()
    status, raw = fetch(standin.url(TOKEN), "POST", body, {"Content-Type": "application/x-www-form-urlencoded"})
    return status, json.loads(raw)


def userinfo(standin, access_token):
    status, raw = fetch(standin.url(USERINFO), headers={"Authorization": f"Bearer {access_token}"})
    return status, json.loads(raw)


def claims_of(id_token):
    payload = id_token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def test_refresh_rotates_and_mints_an_id_token(standin):
    session = standin.control("POST", "/__control/identity/sessions", {"sub": "u1", "claims": {"name": "Ann"}})
    status, answer = refresh(standin, session["refresh_token"])
    assert status == 200
    assert answer["expires_in"] == 300 and answer["refresh_token"] != session["refresh_token"]
    claims = claims_of(answer["id_token"])
    assert claims["iss"] == standin.url("/realms/virel")
    assert (claims["aud"], claims["azp"], claims["sub"], claims["name"]) == (
        "virel-assistant-desktop", "virel-assistant-desktop", "u1", "Ann")
    # The old refresh token is spent; the new access token works at userinfo.
    assert refresh(standin, session["refresh_token"])[0] == 400
    assert userinfo(standin, answer["access_token"]) == (200, {"sub": "u1", "name": "Ann"})
    assert userinfo(standin, "at-unknown")[0] == 401
    assert refresh(standin, answer["refresh_token"], client_id="other")[0] == 401


def test_scripted_replies_apply_in_order(standin):
    session = standin.control("POST", "/__control/identity/sessions", {"sub": "u2"})
    standin.control("POST", "/__control/identity/script", {
        "endpoint": "token",
        "replies": [{"omit": ["refresh_token"], "set": {"expires_in": 0}}, {"status": 200, "body": "<html>"}],
    })
    status, answer = refresh(standin, session["refresh_token"])
    assert status == 200 and "refresh_token" not in answer and answer["expires_in"] == 0
    # Without a new refresh token the old one stays valid.
    status, raw = fetch(standin.url(TOKEN), "POST", urllib.parse.urlencode(
        {"grant_type": "refresh_token", "client_id": "virel-assistant-desktop",
         "refresh_token": session["refresh_token"]}).encode())
    assert (status, raw) == (200, b"<html>")
    assert refresh(standin, session["refresh_token"])[0] == 200
    assert standin.control("GET", "/__control/identity/stats")["token_requests"] == 3


def test_reset_forgets_sessions(standin):
    session = standin.control("POST", "/__control/identity/sessions", {"sub": "u3"})
    standin.reset()
    assert refresh(standin, session["refresh_token"])[0] == 400
    assert userinfo(standin, session["access_token"])[0] == 401
