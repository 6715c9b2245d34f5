"""Sign-in, re-authentication and sign-out end to end: the program against the stand-in's identity
server and service, the session in the private keyring."""

from conftest import wait_until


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
