"""Signed-in start for end-to-end tests: a session of the stand-in's identity server plus its token
bundle in the private keyring, seeded before the program starts, so the program comes up signed in.

    def test_something(signed_in_program, signed_in):
        program = signed_in_program          # started, home page signed in as signed_in.sub
        program.control.invoke("home", "auth_session")["value"]["sub"] == signed_in.sub

`signed_in` alone seeds the session (keyring + stand-in) without starting anything, for tests that
start the program themselves: use `signin_env(service)` for the environment a signed-in program
needs (the stand-in's realm, service origin and account API) and `Program(..., extra_env)`.
The keyring entries are removed when the test ends, so other tests start signed out.

The keyring entries follow the program's own layout: service "virel-assistant", entry "kc-tokens"
with the part count and "kc-tokens-<i>" with the bundle's JSON in parts of 1000 characters, under
the program's Secret Service schema.
"""

import base64
import json
import os
import subprocess
import time

import pytest

from conftest import Program, missing_prerequisite

__all__ = ["keyring", "signed_in", "signed_in_program"]

SCHEMA = "com.lumavexion.virel-assistant.Credential"
SERVICE = "virel-assistant"
COUNT_ENTRY = "kc-tokens"
PART_CHARS = 1000
CLIENT_ID = "virel-assistant-desktop"
REALM_PATH = "/realms/virel"

DEFAULT_CLAIMS = {
    "name": "Ирина Тестова",
    "email": "irina@example.test",
    "email_verified": True,
    "preferred_username": "irina",
}


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def realm_url(service):
    return service.base_url + REALM_PATH


def signin_env(service):
    """Environment of a program that talks to the stand-in for everything session-related."""
    return {
        "VIREL_TEST_IDENTITY_REALM_URL": realm_url(service),
        "VIREL_TEST_SERVICE_ORIGIN": service.base_url,
        "VIREL_HV_API_BASE": service.base_url,
    }


def mint_id_token(service, sub, claims=None, lifetime=3600):
    now = int(time.time())
    payload = {"iss": realm_url(service), "aud": CLIENT_ID, "azp": CLIENT_ID, "sub": sub,
               "iat": now, "exp": now + lifetime}
    payload.update(claims or {})
    header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    return f"{header}.{_b64url(json.dumps(payload).encode())}.stand-in"


class Keyring:
    """The program's credential-store entries in the desktop's private keyring (secret-tool)."""

    def __init__(self, desktop):
        self.env = dict(os.environ, **desktop.env)

    def _run(self, args, secret=None):
        return subprocess.run(["secret-tool", *args], env=self.env, input=secret, capture_output=True,
                              text=True, timeout=30)

    def write(self, account, secret):
        r = self._run(["store", f"--label={SERVICE} {account}", "xdg:schema", SCHEMA, "service", SERVICE,
                       "account", account], secret)
        assert r.returncode == 0, r.stderr

    def read(self, account):
        r = self._run(["lookup", "xdg:schema", SCHEMA, "service", SERVICE, "account", account])
        return r.stdout if r.returncode == 0 else None

    def remove(self, account):
        self._run(["clear", "xdg:schema", SCHEMA, "service", SERVICE, "account", account])

    def write_bundle(self, bundle):
        text = json.dumps(bundle, ensure_ascii=False, separators=(",", ":"))
        parts = [text[i:i + PART_CHARS] for i in range(0, len(text), PART_CHARS)] or [""]
        self.write(COUNT_ENTRY, "0")
        for i, part in enumerate(parts):
            self.write(f"{COUNT_ENTRY}-{i}", part)
        self.write(COUNT_ENTRY, str(len(parts)))

    def read_bundle(self):
        """The stored bundle as a dict, or None when no complete bundle is stored."""
        count = self.read(COUNT_ENTRY)
        if not count or not count.strip().isdigit() or int(count) == 0:
            return None
        parts = [self.read(f"{COUNT_ENTRY}-{i}") for i in range(int(count))]
        if any(p is None for p in parts):
            return None
        return json.loads("".join(parts))

    def clear(self):
        self.remove(COUNT_ENTRY)
        for i in range(64):
            if self.read(f"{COUNT_ENTRY}-{i}") is None:
                break
            self.remove(f"{COUNT_ENTRY}-{i}")


class SignedIn:
    def __init__(self, service, keyring, sub, claims, session, id_token, expires_at):
        self.service = service
        self.keyring = keyring
        self.sub = sub
        self.claims = claims
        self.access_token = session["access_token"]
        self.refresh_token = session["refresh_token"]
        self.id_token = id_token
        self.expires_at = expires_at

    @property
    def bundle(self):
        return {"access_token": self.access_token, "refresh_token": self.refresh_token,
                "expires_at": self.expires_at, "id_token": self.id_token}


def seed_signed_in(service, keyring, sub="user-e2e-1", claims=None, expires_in=3600):
    """Creates the session at the stand-in and stores its bundle; returns the SignedIn record."""
    claims = dict(DEFAULT_CLAIMS if claims is None else claims)
    session = service.control("POST", "/__control/identity/sessions", {"sub": sub, "claims": claims})
    expires_at = int(time.time()) + expires_in
    id_token = mint_id_token(service, sub, claims)
    record = SignedIn(service, keyring, sub, claims, session, id_token, expires_at)
    keyring.write_bundle(record.bundle)
    return record


@pytest.fixture
def keyring(desktop):
    k = Keyring(desktop)
    k.clear()
    try:
        yield k
    finally:
        k.clear()


@pytest.fixture
def signed_in(service, keyring):
    if service is None:
        missing_prerequisite("the service stand-in is not available")
    return seed_signed_in(service, keyring)


@pytest.fixture
def signed_in_program(desktop, service, program_root, signed_in):
    p = Program(desktop, program_root, service.base_url)
    p.env.update(signin_env(service))
    p.start()
    try:
        yield p
    finally:
        p.stop()
