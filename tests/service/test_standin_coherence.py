"""The stand-in as one service a person uses for a day, with no control calls: sign-in, a meeting
whose relay results become its transcript, the full read the overlay's context gate needs, a
summary at finish, coach answers that quote what was said, typed profiles and account answers,
and the state kept across restarts in one file."""

import asyncio
import base64
import glob
import hashlib
import http.client
import json
import os
import struct
import urllib.parse
import uuid

import aiohttp
import pytest

from .standin import StandIn, fetch, standin  # noqa: F401  (standin is a fixture)

TOKEN = "/realms/virel/protocol/openid-connect/token"
USERINFO = "/realms/virel/protocol/openid-connect/userinfo"
FRAME_PCM = b"\0" * 640  # 20 ms of 16 kHz mono 16-bit audio


def call(service, method, path, body=None, token="t"):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
    status, raw = fetch(service.url(path), method, data, headers)
    try:
        return status, (json.loads(raw) if raw else None)
    except ValueError:
        return status, raw


def sign_in(service, host=None):
    """The browser sign-in as the program does it: login page, redirect with a code, exchange."""
    verifier = "v" * 64
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect_uri = "http://127.0.0.1:49152/callback"
    query = urllib.parse.urlencode({"redirect_uri": redirect_uri, "code_challenge": challenge,
                                    "code_challenge_method": "S256", "state": "s1", "desktop": "1"})
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
    connection.request("GET", "/login?" + query)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    assert answer.status == 302
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(answer.getheader("Location")).query)["code"][0]
    body = json.dumps({"code": code, "code_verifier": verifier, "redirect_uri": redirect_uri}).encode()
    headers = {"Content-Type": "application/json"}
    if host:
        headers["Host"] = host
    status, raw = fetch(service.url("/api/v1/auth/desktop/exchange"), "POST", body, headers)
    assert status == 200, raw
    return json.loads(raw)


def refresh(service, refresh_token):
    form = urllib.parse.urlencode({"grant_type": "refresh_token", "client_id": "virel-assistant-desktop",
                                   "refresh_token": refresh_token}).encode()
    status, raw = fetch(service.url(TOKEN), "POST", form, {"Content-Type": "application/x-www-form-urlencoded"})
    return status, json.loads(raw)


def claims_of(id_token):
    payload = id_token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


async def _record(service, meeting_id, speaker, frames, segment_words=None):
    """One relay attempt in the default mode: readiness, frames with capture positions, the end of
    the audio, the terminal answer. Returns what the relay sent."""
    attempt_id = str(uuid.uuid4())
    if segment_words:
        service.control("POST", "/__control/stt/script", {"speaker": speaker, "segment_words": segment_words})
    query = urllib.parse.urlencode({"speaker": speaker, "meeting_id": meeting_id, "languages": "ru",
                                    "timeline": "capture-v2", "attempt_id": attempt_id,
                                    "capture_generation": str(uuid.uuid4())})
    sent = []
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(service.url("/api/stt?" + query).replace("http", "ws", 1),
                                      headers={"Authorization": "Bearer t"}) as ws:
            ready = json.loads((await ws.receive(timeout=10)).data)
            assert ready["timeline"] == "capture-v2"
            for n in range(frames):
                await ws.send_bytes(struct.pack("<Q", 5000 + n * 20) + FRAME_PCM)
            await ws.send_str("InputAudioEnd")
            while True:
                message = json.loads((await ws.receive(timeout=10)).data)
                sent.append(message)
                if message.get("type") == "finished":
                    break
    return sent


def record(service, meeting_id, speaker, frames, segment_words=None):
    return asyncio.run(_record(service, meeting_id, speaker, frames, segment_words))


def wait_for_complete_lines(service, meeting_id, count):
    """The attempt's end is handled as its socket closes: wait (with a deadline) until it shows."""
    answer = service.control("GET", "/__control/stt/wait?count=%d&ended=1&timeout_ms=10000" % count)
    assert answer["ok"], answer
    _, full = call(service, "GET", f"/api/meetings/{meeting_id}/transcript")
    return full


def new_meeting(service, token="t"):
    status, meeting = call(service, "POST", "/api/meetings", {"output_locale": "ru"}, token)
    assert status == 201
    return meeting["id"]


def test_relay_results_become_the_meetings_transcript_with_provenance(standin):
    meeting = new_meeting(standin)
    _, empty = call(standin, "GET", f"/api/meetings/{meeting}/transcript")
    # The overlay's context gate needs a live cursor even before anything was said.
    assert empty["lines"] == [] and empty["live_cursor"] == "a0" and empty["total"] == 0

    sent = record(standin, meeting, "K", frames=60)  # one word per 10 frames, five words a segment
    tokens = [t for m in sent if m.get("type") == "soniox" for t in m["tokens"]]
    full = wait_for_complete_lines(standin, meeting, 1)
    assert set(full) >= {"lines", "total", "base_ts_ms", "older_cursor", "live_cursor", "has_more_older",
                         "has_more_newer", "replace_snapshot", "replace_from_ms"}
    assert [line["text"] for line in full["lines"]] == ["w10 w20 w30 w40 w50", "w60"]
    stream = sent[0]["stream_id"]
    for line in full["lines"]:
        assert line["meeting_id"] == meeting and line["channel"] == "K" and line["is_final"] is True
        assert line["stream_id"] == stream and line["stream_complete"] is True
        assert isinstance(line["ts_ms"], int) and line["ts_ms"] > 10**12
        assert isinstance(line["recording_ms"], int) and line["recording_ms"] >= 5000
    assert [e for line in full["lines"] for e in line["source_event_ids"]] == [t["event_id"] for t in tokens]
    assert full["lines"][0]["segment_id"] == tokens[0]["segment_id"]

    # Nothing new after the live cursor; a second channel's attempt shows up there with provenance.
    live = f"/api/meetings/{meeting}/transcript/page?limit=500&after={full['live_cursor']}&include_drafts=true"
    assert call(standin, "GET", live)[1]["lines"] == []
    record(standin, meeting, "M", frames=20, segment_words=1)
    wait_for_complete_lines(standin, meeting, 2)
    page = call(standin, "GET", live)[1]
    assert [(line["channel"], line["text"]) for line in page["lines"]] == [("M", "w10"), ("M", "w20")]
    assert all(line["source_event_ids"] and line["stream_id"] for line in page["lines"])
    assert page["live_cursor"] != full["live_cursor"]

    # ?limit keeps the first lines and a cursor that still reaches the rest.
    _, first = call(standin, "GET", f"/api/meetings/{meeting}/transcript?limit=1")
    assert len(first["lines"]) == 1 and first["total"] == 4 and first["has_more_newer"] is True
    rest = call(standin, "GET", f"/api/meetings/{meeting}/transcript/page?after={first['live_cursor']}")[1]
    assert len(first["lines"]) + len(rest["lines"]) == 4


def test_finish_makes_a_summary_and_lists_the_meeting(standin):
    meeting = new_meeting(standin)
    silent = new_meeting(standin)
    record(standin, meeting, "K", frames=30, segment_words=2)
    wait_for_complete_lines(standin, meeting, 1)
    for meeting_id in (meeting, silent):
        assert call(standin, "PATCH", f"/api/meetings/{meeting_id}/finish", {"duration_sec": 95})[0] == 200

    _, finished = call(standin, "GET", f"/api/meetings/{meeting}")
    assert finished["status"] == "finished" and finished["summary_status"] == "ready"
    assert finished["duration_sec"] == 95 and finished["ended_at"] and finished["title"].strip()
    summary = json.loads(finished["summary"])
    assert {"overview", "highlights", "discussed", "decisions", "open_questions", "tasks"} <= set(summary)
    assert "w30" in summary["highlights"][0] and summary["discussed"][0] == "Собеседник: «w10 w20»"
    # Nothing was said in the other one: no summary to show.
    _, untouched = call(standin, "GET", f"/api/meetings/{silent}")
    assert untouched["summary_status"] is None and not untouched.get("summary")

    _, listed = call(standin, "GET", "/api/meetings")
    assert [m["id"] for m in listed] == [silent, meeting]


@pytest.mark.parametrize("given, status, notes_template", [
    ({"name": "Продажи", "prompt": "p"}, 201, None),
    ({"name": "Найм", "notes_template": [{"title": "Итоги", "hint": "что решили"}, {"title": "Риски"}]}, 201,
     [{"title": "Итоги", "hint": "что решили"}, {"title": "Риски", "hint": ""}]),
    ({"name": "Пусто", "notes_template": []}, 201, []),
    ({"name": "Строка", "notes_template": ""}, 422, None),
    ({"name": "Текст", "notes_template": "Главное"}, 422, None),
    ({"name": 5}, 422, None),
    ({"name": "Флаг", "is_active": "yes"}, 422, None),
])
def test_profiles_carry_the_types_the_editor_reads(standin, given, status, notes_template):
    got, profile = call(standin, "POST", "/api/profiles", given)
    assert got == status
    if status != 201:
        return
    assert profile["notes_template"] == notes_template
    assert isinstance(profile["name"], str) and isinstance(profile["prompt"], str)
    assert all(isinstance(profile[k], bool) for k in ("is_auto", "is_default", "is_active"))
    assert isinstance(profile["sort_order"], int)
    assert call(standin, "PATCH", f"/api/profiles/{profile['id']}", {"notes_template": "x"})[0] == 422
    _, listed = call(standin, "GET", "/api/profiles")
    for item in listed:
        assert item["notes_template"] is None or isinstance(item["notes_template"], list)
        assert isinstance(item["sort_order"], int) and isinstance(item["is_default"], bool)


def test_account_answers_carry_name_and_email(standin):
    tokens = sign_in(standin)
    _, me = call(standin, "GET", "/api/v1/users/me", token=tokens["access_token"])
    assert (me["name"], me["email"], me["email_verified"]) == ("Ирина Тестова", "irina@example.test", True)
    assert me["phone"] is None and me["timezone"] is None and isinstance(me["has_password"], bool)
    status, changed = call(standin, "PUT", "/api/v1/users/me", {"name": "Ирина П.", "timezone": "Europe/Moscow"},
                           tokens["access_token"])
    assert status == 200 and changed["name"] == "Ирина П." and changed["timezone"] == "Europe/Moscow"
    assert call(standin, "PUT", "/api/v1/users/me", {"phone": 7}, tokens["access_token"])[0] == 422
    status, raw = fetch(standin.url(USERINFO), headers={"Authorization": "Bearer " + tokens["access_token"]})
    assert status == 200 and json.loads(raw)["name"] == "Ирина П."


def test_issuer_follows_the_listening_origin_not_the_host_header(standin):
    tokens = sign_in(standin, host="localhost:8787")
    assert claims_of(tokens["id_token"])["iss"] == standin.base_url + "/realms/virel"


def _streamed_text(raw):
    text = []
    for block in raw.decode().split("\n\n"):
        data = [line[6:] if line.startswith("data: ") else line[5:] for line in block.split("\n")
                if line.startswith("data:")]
        if data and not block.startswith("event:"):
            text.append("\n".join(data))
    return "".join(text)


def test_coach_answers_quote_what_was_said():
    with StandIn(coach_answers="quote") as service:
        meeting = new_meeting(service)
        body = {"button": "help", "client_request_id": "r1", "meeting_id": meeting,
                "transcript": "Собеседник 2: Сколько стоит?\n[Разметка транскрипта: x]\nЯ: Сейчас скажу"}
        status, raw = fetch(service.url("/api/coach"), "POST", json.dumps(body).encode(),
                            {"Authorization": "Bearer t", "Content-Type": "application/json"})
        answer = _streamed_text(raw)
        assert status == 200
        assert answer.startswith("Последнее, что прозвучало: «Собеседник 2: Сколько стоит? / Я: Сейчас скажу»\n\n")
        # The answer is a chat turn of the meeting now.
        turns = call(service, "GET", f"/api/meetings/{meeting}/turns/page")[1]["turns"]
        assert [(t["button"], t["response"]) for t in turns] == [("help", answer)]

        # Without transcript text in the question, the meeting's own lines are quoted.
        record(service, meeting, "M", frames=20, segment_words=1)
        wait_for_complete_lines(service, meeting, 1)
        body.update(transcript="", button="freeform", freeform_text="Что дальше?", client_request_id="r2")
        status, raw = fetch(service.url("/api/coach/full-context"), "POST",
                            json.dumps({**body, "context_contract": "full-v1", "context_complete": True}).encode(),
                            {"Authorization": "Bearer t", "Content-Type": "application/json"})
        assert status == 200 and "«Я: w10 / Я: w20»" in _streamed_text(raw) and "Что дальше?" in _streamed_text(raw)


def test_state_survives_a_restart(tmp_path):
    path = str(tmp_path / "state" / "state.json")
    with StandIn(state_file=path) as first:
        tokens = sign_in(first)
        access = tokens["access_token"]
        meeting = new_meeting(first, access)
        record(first, meeting, "K", frames=20, segment_words=1)
        wait_for_complete_lines(first, meeting, 1)
        assert call(first, "PATCH", f"/api/meetings/{meeting}/finish", {"duration_sec": 60}, access)[0] == 200
        _, profile = call(first, "POST", "/api/profiles", {"name": "Продажи"}, access)
        call(first, "PUT", "/api/v1/users/me", {"phone": "+70000000000"}, access)
        # Stopped at once: what the last requests changed is written on SIGTERM.
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"

    with StandIn(state_file=path) as second:
        status, raw = fetch(second.url(USERINFO), headers={"Authorization": "Bearer " + access})
        assert status == 200 and json.loads(raw)["email"] == "irina@example.test"
        status, refreshed = refresh(second, tokens["refresh_token"])
        assert status == 200 and refreshed["access_token"]
        new_access = refreshed["access_token"]
        _, listed = call(second, "GET", "/api/meetings", token=new_access)
        assert [m["id"] for m in listed] == [meeting] and json.loads(listed[0]["summary"])["overview"]
        _, full = call(second, "GET", f"/api/meetings/{meeting}/transcript", token=new_access)
        assert [line["text"] for line in full["lines"]] == ["w10", "w20"]
        assert all(line["stream_complete"] for line in full["lines"])
        assert profile["id"] in [p["id"] for p in call(second, "GET", "/api/profiles", token=new_access)[1]]
        assert call(second, "GET", "/api/v1/users/me", token=new_access)[1]["phone"] == "+70000000000"
        # New ids go on from where the first run stopped.
        second.control("POST", "/__control/records/lines", {"meeting_id": meeting, "lines": [{"text": "ещё"}]})
        _, again = call(second, "GET", f"/api/meetings/{meeting}/transcript", token=new_access)
        assert len({line["id"] for line in again["lines"]}) == 3

        # A reset empties the file as well.
        second.reset()
    with StandIn(state_file=path) as third:
        assert call(third, "GET", "/api/meetings")[1] == []
        assert fetch(third.url(USERINFO), headers={"Authorization": "Bearer " + access})[0] == 401


def test_a_damaged_state_file_is_set_aside(tmp_path):
    path = str(tmp_path / "state.json")
    with open(path, "w") as f:
        f.write('{"version": 1, "meetings": ')
    with StandIn(state_file=path) as service:
        assert fetch(service.url("/health"))[0] == 200
        assert call(service, "GET", "/api/meetings")[1] == []
        new_meeting(service)
    aside = glob.glob(path + ".bad-*")
    assert len(aside) == 1 and open(aside[0]).read() == '{"version": 1, "meetings": '
    with open(path) as f:
        assert json.load(f)["version"] == 1
