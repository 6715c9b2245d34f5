"""Identity server of the stand-in: the realm's token endpoint (refresh grant) and userinfo.

Realm URL (the ID token issuer): <stand-in origin>/realms/virel. Client: virel-assistant-desktop.
  POST /realms/virel/protocol/openid-connect/token     refresh grant (form body)
  GET  /realms/virel/protocol/openid-connect/userinfo  claims for a bearer token it issued

Sessions are created by tests through the control API; the token endpoint then refreshes them
(rotating the refresh token and minting an unsigned ID token unless configured otherwise) and
userinfo answers for every access token it issued; anything else gets Keycloak's error answers
(400 invalid_grant, 401 invalid_token).

Stalls, dropped connections, broken bodies and plain error statuses are scripted with the core
fault API (/__control/faults, routes_core.py) on the two paths above; requests are recorded there
too (/__control/requests?path=..., /__control/wait). This module adds:

  POST /__control/identity/config   {expires_in, rotate_refresh_token, issue_id_token}
  POST /__control/identity/sessions {sub, claims?, refresh_token?, access_token?}
                                    -> {sub, refresh_token, access_token}
  POST /__control/identity/script   {endpoint: "token"|"userinfo", replies: [reply, ...]}
        one reply per request, in order, applied to the normal answer:
          omit    members to leave out (e.g. ["refresh_token"], ["sub"])
          set     members to add or replace (e.g. {"expires_in": 0}, {"email_verified": "yes"})
          status  answer with this status instead
          json / body   answer with this JSON value / raw text instead (status default 200)
  GET  /__control/identity/stats    -> {token_requests, userinfo_requests, pending}
/__control/reset also resets this module (sessions, scripts, counters, configuration).
Sessions (refresh and access tokens) and the users' claims are kept in the state file, so a
signed-in user stays signed in across restarts of the stand-in.
A token request consumes (rotates) the refresh token only when the normal 200 answer goes out
and carries a new refresh token.
"""

import base64
import itertools
import json
import os
import time

from aiohttp import web

REALM = "virel"
CLIENT_ID = "virel-assistant-desktop"
OIDC = f"/realms/{REALM}/protocol/openid-connect"
KEY = "virel_identity_state"


class IdentityState:
    def __init__(self):
        self.reset()

    def reset(self):
        self.sessions = {}  # refresh token -> sub
        self.access = {}  # access token -> sub
        self.claims = {}  # sub -> extra userinfo / ID token claims
        self.scripts = {"token": [], "userinfo": []}
        self.token_requests = 0
        self.userinfo_requests = 0
        self.expires_in = 300
        self.rotate_refresh_token = True
        self.issue_id_token = True
        self.counter = itertools.count(1)

    def dump(self):
        return {"sessions": self.sessions, "access": self.access, "claims": self.claims}

    def load(self, data):
        self.sessions = dict(data.get("sessions") or {})
        self.access = dict(data.get("access") or {})
        self.claims = dict(data.get("claims") or {})

    def new_token(self, kind):
        return f"{kind}-{next(self.counter)}-{base64.urlsafe_b64encode(os.urandom(9)).decode()}"


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def issuer(request):
    # The origin the stand-in listens on, whatever Host the client wrote.
    origin = request.app["standin_state"].origin or f"{request.scheme}://{request.host}"
    return f"{origin}/realms/{REALM}"


def mint_id_token(request, sub, claims, expires_in):
    now = int(time.time())
    payload = {
        "iss": issuer(request),
        "aud": CLIENT_ID,
        "azp": CLIENT_ID,
        "sub": sub,
        "iat": now,
        "exp": now + max(int(expires_in), 60),
    }
    payload.update(claims)
    header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    return f"{header}.{_b64url(json.dumps(payload).encode())}.stand-in"


def _scripted(state, endpoint, normal):
    """Applies the next scripted reply of `endpoint` to the normal answer (status, body).

    Returns the response and, when the answer sent is the normal one (possibly with members
    omitted or set), its final body; otherwise None."""
    script = state.scripts[endpoint]
    reply = script.pop(0) if script else {}
    status, body = normal
    if "json" in reply or "body" in reply:
        status = reply.get("status", 200)
        if "json" in reply:
            return web.json_response(reply["json"], status=status), None
        return web.Response(status=status, text=reply["body"], content_type="application/json"), None
    body = dict(body)
    for member in reply.get("omit", []):
        body.pop(member, None)
    body.update(reply.get("set", {}))
    final = body if reply.get("status", status) == status else None
    return web.json_response(body, status=reply.get("status", status)), final


async def token(request):
    state = request.app[KEY]
    state.token_requests += 1
    form = dict(await request.post())
    refresh = form.get("refresh_token", "")
    if form.get("grant_type") != "refresh_token":
        normal = (400, {"error": "unsupported_grant_type"})
    elif form.get("client_id") != CLIENT_ID:
        normal = (401, {"error": "invalid_client"})
    elif refresh not in state.sessions:
        normal = (400, {"error": "invalid_grant", "error_description": "Token is not active"})
    else:
        sub = state.sessions[refresh]
        answer = {
            "access_token": state.new_token("at"),
            "expires_in": state.expires_in,
            "refresh_expires_in": 1800,
            "refresh_token": state.new_token("rt") if state.rotate_refresh_token else refresh,
            "token_type": "Bearer",
            "scope": "openid offline_access",
        }
        if state.issue_id_token:
            answer["id_token"] = mint_id_token(request, sub, state.claims.get(sub, {}), state.expires_in)
        normal = (200, answer)
    response, final = _scripted(state, "token", normal)
    if normal[0] == 200 and final is not None:
        sub = state.sessions[refresh]
        if isinstance(final.get("access_token"), str):
            state.access[final["access_token"]] = sub
        new_refresh = final.get("refresh_token")
        # A reply without a refresh token leaves the old one valid (no rotation happened).
        if isinstance(new_refresh, str) and new_refresh != refresh:
            del state.sessions[refresh]
            state.sessions[new_refresh] = sub
    return response


async def userinfo(request):
    state = request.app[KEY]
    state.userinfo_requests += 1
    authorization = request.headers.get("Authorization", "")
    token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""
    sub = state.access.get(token)
    if sub is None:
        normal = (401, {"error": "invalid_token", "error_description": "Token verification failed"})
    else:
        normal = (200, {"sub": sub, **state.claims.get(sub, {})})
    response, _ = _scripted(state, "userinfo", normal)
    return response


async def control_reset(request):
    request.app[KEY].reset()
    return web.json_response({"ok": True})


async def control_config(request):
    state = request.app[KEY]
    body = await request.json()
    for key in ("expires_in", "rotate_refresh_token", "issue_id_token"):
        if key in body:
            setattr(state, key, body[key])
    return web.json_response({"ok": True})


async def control_sessions(request):
    state = request.app[KEY]
    body = await request.json()
    sub = body["sub"]
    refresh = body.get("refresh_token") or state.new_token("rt")
    access = body.get("access_token") or state.new_token("at")
    state.sessions[refresh] = sub
    state.access[access] = sub
    state.claims[sub] = body.get("claims", {})
    return web.json_response({"sub": sub, "refresh_token": refresh, "access_token": access})


async def control_script(request):
    state = request.app[KEY]
    body = await request.json()
    endpoint = body.get("endpoint")
    if endpoint not in state.scripts:
        return web.json_response({"error": "endpoint must be token or userinfo"}, status=400)
    state.scripts[endpoint].extend(body.get("replies", []))
    return web.json_response({"ok": True, "pending": len(state.scripts[endpoint])})


async def control_stats(request):
    state = request.app[KEY]
    return web.json_response(
        {
            "token_requests": state.token_requests,
            "userinfo_requests": state.userinfo_requests,
            "pending": {k: len(v) for k, v in state.scripts.items()},
        }
    )


def register(app, state):
    identity = IdentityState()
    app[KEY] = identity
    state.on_reset(identity.reset)
    state.persisted("identity", identity.dump, identity.load)
    app.router.add_post(f"{OIDC}/token", token)
    app.router.add_get(f"{OIDC}/userinfo", userinfo)
    app.router.add_post("/__control/identity/reset", control_reset)
    app.router.add_post("/__control/identity/config", control_config)
    app.router.add_post("/__control/identity/sessions", control_sessions)
    app.router.add_post("/__control/identity/script", control_script)
    app.router.add_get("/__control/identity/stats", control_stats)
