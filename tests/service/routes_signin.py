"""Browser sign-in, sign-out and the account API of the stand-in.

  GET  /login                                    the service's login page: 302 to redirect_uri with a
                                                 code and the state (desktop=1 flow)
  GET  /realms/virel/protocol/openid-connect/auth   the realm's authorization endpoint (re-auth)
  POST /api/v1/auth/desktop/exchange             {code, code_verifier, redirect_uri} -> tokens; checks
                                                 S256 and that redirect_uri is the one of the code
  POST /realms/virel/protocol/openid-connect/logout   records the form, revokes the refresh token
  GET  /api/v1/users/me                          the account of the bearer token (the account that
                                                 signs in next for a token it never issued): {id, sub,
                                                 name, email, email_verified, phone, timezone,
                                                 has_password, avatar_url}
  PUT  /api/v1/users/me                          {name?, phone?, timezone?, email?, current_password?}:
                                                 changes those (texts or null; 422 otherwise) and
                                                 answers the account; name and e-mail reach userinfo
  *    /api/v1/orgs/me, /api/v1/auth/send-verification, /api/v1/assistant/payments…, other methods
       of /api/v1/users/me                       echo {method, path, query, headers, body}
  POST /api/v1/users/me/avatar                   multipart: the account with its new avatar_url, plus
                                                 "parts": each part's name, file name, raw
                                                 Content-Disposition, type and size
  DELETE /api/v1/users/me/avatar                 204; the account has no avatar any more
  GET  /api/v1/localization/catalog/{locale}     a small catalogue

Tokens issued by the exchange are sessions of the identity module (refresh, userinfo work).
The accounts' own changes (name, e-mail, phone, time zone, avatar) are kept in the state file.

Control:
  POST /__control/signin/config  {sub, claims}  the account that signs in next (default "user-e2e-1")
  POST /__control/signin/script  {endpoint: "login"|"auth"|"exchange", replies: [reply, ...]}
       login/auth replies alter the redirect: error, error_description, state ("wrong"|"missing"),
         no_code, two_codes, host, trailing_slash, fragment, no_redirect, sub (that sign-in only)
       exchange replies: status with json/body, or omit [members] / set {members} on the normal answer
  GET  /__control/signin/stats   {codes_issued, exchanges, logouts: [forms], avatar: [records]}
Stalls and plain statuses come from the core fault API. /__control/reset clears this module too.
"""

import base64
import hashlib
import json
import urllib.parse

from aiohttp import web

from tests.service import routes_identity as identity

KEY = "virel_signin_state"


class SignInState:
    def __init__(self):
        self.reset()

    def reset(self):
        self.sub = "user-e2e-1"
        self.claims = {"name": "Ирина Тестова", "email": "irina@example.test", "email_verified": True,
                       "preferred_username": "irina"}
        self.codes = {}  # code -> {challenge, redirect_uri, sub}
        self.scripts = {"login": [], "auth": [], "exchange": []}
        self.codes_issued = 0
        self.exchanges = []
        self.logouts = []
        self.avatar = []
        self.users = {}  # sub -> the account's own changes


def _account(request):
    """(sub, account) of the request's bearer token."""
    state = request.app[KEY]
    ident = request.app[identity.KEY]
    header = request.headers.get("Authorization", "")
    token = header[len("Bearer "):] if header.startswith("Bearer ") else ""
    sub = ident.access.get(token) or state.sub
    claims = ident.claims.get(sub) or state.claims
    account = {
        "id": sub,
        "sub": sub,
        "name": claims.get("name") if isinstance(claims.get("name"), str) else "",
        "email": claims.get("email") if isinstance(claims.get("email"), str) else "",
        "email_verified": claims.get("email_verified") is True,
        "phone": None,
        "timezone": None,
        "has_password": True,
        "avatar_url": None,
    }
    account.update(state.users.get(sub, {}))
    return sub, account


ACCOUNT_CHANGES = ("name", "phone", "timezone", "email")


async def users_me(request):
    if request.method == "GET":
        return web.json_response(_account(request)[1])
    if request.method != "PUT":
        return await echo(request)
    state = request.app[KEY]
    ident = request.app[identity.KEY]
    try:
        body = await request.json()
    except ValueError:
        body = None
    if not isinstance(body, dict):
        return web.json_response({"detail": "a JSON object is expected"}, status=422)
    changes = {k: body[k] for k in ACCOUNT_CHANGES if k in body}
    for key, value in changes.items():
        if value is not None and not isinstance(value, str):
            return web.json_response({"detail": "%s must be text" % key}, status=422)
    sub, _ = _account(request)
    state.users.setdefault(sub, {}).update(changes)
    claims = ident.claims.setdefault(sub, dict(state.claims))
    for key in ("name", "email"):
        if key in changes:
            claims[key] = changes[key]
    return web.json_response(_account(request)[1])


def _s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def _redirect(request, endpoint):
    state = request.app[KEY]
    ident = request.app[identity.KEY]
    q = request.query
    redirect_uri = q.get("redirect_uri", "")
    if not redirect_uri:  # a connection warm-up, not a sign-in: leaves the script alone
        return web.Response(status=200, text="<html><body>sign-in page</body></html>", content_type="text/html")
    script = state.scripts[endpoint]
    reply = script.pop(0) if script else {}
    if reply.get("no_redirect"):
        return web.Response(status=200, text="<html><body>sign-in page</body></html>", content_type="text/html")
    if q.get("code_challenge_method") != "S256":
        return web.Response(status=400, text="code_challenge_method must be S256")
    sub = reply.get("sub", state.sub)
    ident.claims.setdefault(sub, dict(state.claims))
    code = ident.new_token("code")
    state.codes[code] = {"challenge": q.get("code_challenge", ""), "redirect_uri": redirect_uri, "sub": sub}
    state.codes_issued += 1
    params = []
    if "error" in reply:
        params.append(("error", reply["error"]))
        if "error_description" in reply:
            params.append(("error_description", reply["error_description"]))
    elif not reply.get("no_code"):
        if reply.get("two_codes"):
            params.append(("code", "first-code-ignored"))
        params.append(("code", code))
    if reply.get("state") == "wrong":
        params.append(("state", "not-the-state"))
    elif reply.get("state") != "missing":
        params.append(("state", q.get("state", "")))
    target = urllib.parse.urlsplit(redirect_uri)
    host = target.netloc
    if "host" in reply:
        host = f"{reply['host']}:{target.port}"
    path = target.path + ("/" if reply.get("trailing_slash") else "")
    url = urllib.parse.urlunsplit((target.scheme, host, path, urllib.parse.urlencode(params),
                                   "frag" if reply.get("fragment") else ""))
    raise web.HTTPFound(url)


async def login_page(request):
    return _redirect(request, "login")


async def realm_auth(request):
    return _redirect(request, "auth")


async def exchange(request):
    state = request.app[KEY]
    ident = request.app[identity.KEY]
    try:
        body = await request.json()
    except ValueError:
        body = None
    state.exchanges.append(body)
    script = state.scripts["exchange"]
    reply = script.pop(0) if script else {}
    if "json" in reply or "body" in reply:
        status = reply.get("status", 200)
        if "json" in reply:
            return web.json_response(reply["json"], status=status)
        return web.Response(status=status, text=reply["body"], content_type="application/json")
    if not isinstance(body, dict):
        return web.json_response({"error": "invalid_request"}, status=400)
    entry = state.codes.pop(body.get("code"), None)
    if entry is None:
        return web.json_response({"error": "invalid_grant", "error_description": "Code not valid"}, status=400)
    if _s256(body.get("code_verifier", "")) != entry["challenge"]:
        return web.json_response({"error": "invalid_grant", "error_description": "PKCE verification failed"},
                                 status=400)
    if body.get("redirect_uri") != entry["redirect_uri"]:
        return web.json_response({"error": "invalid_grant", "error_description": "Incorrect redirect_uri"},
                                 status=400)
    sub = entry["sub"]
    refresh = ident.new_token("rt")
    access = ident.new_token("at")
    ident.sessions[refresh] = sub
    ident.access[access] = sub
    claims = ident.claims.get(sub, {})
    answer = {
        "access_token": access,
        "refresh_token": refresh,
        "expires_in": ident.expires_in,
        "token_type": "Bearer",
        "id_token": identity.mint_id_token(request, sub, claims, ident.expires_in),
    }
    for member in reply.get("omit", []):
        answer.pop(member, None)
    answer.update(reply.get("set", {}))
    return web.json_response(answer, status=reply.get("status", 200))


async def logout(request):
    state = request.app[KEY]
    ident = request.app[identity.KEY]
    form = await request.post()
    pairs = [[k, v] for k, v in form.items()]
    state.logouts.append(pairs)
    ident.sessions.pop(form.get("refresh_token", ""), None)
    return web.Response(status=204)


async def echo(request):
    raw = await request.read() if request.can_read_body else b""
    body = raw.decode("utf-8", errors="replace") if raw else None
    return web.json_response({
        "method": request.method,
        "path": request.path_qs,
        "headers": {k: v for k, v in request.headers.items()},
        "body": body,
    })


async def avatar_upload(request):
    state = request.app[KEY]
    reader = await request.multipart()
    parts = []
    while True:
        part = await reader.next()
        if part is None:
            break
        data = await part.read(decode=False)
        parts.append({
            "name": part.name,
            "filename": part.filename,
            "content_disposition": part.headers.get("Content-Disposition"),
            "content_type": part.headers.get("Content-Type"),
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
        })
    record = {"authorization": request.headers.get("Authorization"), "parts": parts}
    state.avatar.append(record)
    request["record"]["multipart_parts"] = parts
    sub, _ = _account(request)
    state.users.setdefault(sub, {})["avatar_url"] = "https://cdn.example.test/avatar.png"
    return web.json_response({**_account(request)[1], "parts": parts})


async def avatar_delete(request):
    sub, _ = _account(request)
    request.app[KEY].users.setdefault(sub, {})["avatar_url"] = None
    return web.Response(status=204)


async def catalogue(request):
    locale = request.match_info["locale"]
    return web.json_response({"locale": locale, "messages": {"hello": "hello"}})


async def control_config(request):
    state = request.app[KEY]
    body = await request.json()
    if "sub" in body:
        state.sub = body["sub"]
    if "claims" in body:
        state.claims = body["claims"]
        request.app[identity.KEY].claims[state.sub] = dict(body["claims"])
    return web.json_response({"ok": True})


async def control_script(request):
    state = request.app[KEY]
    body = await request.json()
    endpoint = body.get("endpoint")
    if endpoint not in state.scripts:
        return web.json_response({"error": "endpoint must be login, auth or exchange"}, status=400)
    state.scripts[endpoint].extend(body.get("replies", []))
    return web.json_response({"ok": True})


async def control_stats(request):
    state = request.app[KEY]
    return web.json_response({"codes_issued": state.codes_issued, "exchanges": state.exchanges,
                              "logouts": state.logouts, "avatar": state.avatar})


ACCOUNT_PATHS = ["/api/v1/orgs/me", "/api/v1/auth/send-verification",
                 "/api/v1/assistant/payments", "/api/v1/assistant/payments/{tail:.*}"]


def register(app, shared):
    state = SignInState()
    app[KEY] = state
    shared.on_reset(state.reset)

    def load(saved):
        state.users = {k: v for k, v in (saved.get("users") or {}).items() if isinstance(v, dict)}

    shared.persisted("signin", lambda: {"users": state.users}, load)
    app.router.add_get("/login", login_page)
    app.router.add_get(f"{identity.OIDC}/auth", realm_auth)
    app.router.add_post(f"{identity.OIDC}/logout", logout)
    app.router.add_post("/api/v1/auth/desktop/exchange", exchange)
    app.router.add_post("/api/v1/users/me/avatar", avatar_upload)
    app.router.add_delete("/api/v1/users/me/avatar", avatar_delete)
    app.router.add_get("/api/v1/localization/catalog/{locale}", catalogue)
    app.router.add_route("*", "/api/v1/users/me", users_me)
    for path in ACCOUNT_PATHS:
        app.router.add_route("*", path, echo)
    app.router.add_post("/__control/signin/config", control_config)
    app.router.add_post("/__control/signin/script", control_script)
    app.router.add_get("/__control/signin/stats", control_stats)
