"""Checks of the meeting-records routes where the stand-in keeps state: transcript cursors and
replacements, chat pages, one answer per request id, the summary limit and the deletion steps."""

import json

from .standin import fetch, standin  # noqa: F401  (standin is a fixture)

MEETING = "0b7c6a52-1d2e-4f3a-9b8c-7d6e5f4a3b2c"
AUTH = {"Authorization": "Bearer t", "Content-Type": "application/json"}


def call(standin, method, path, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    status, raw = fetch(standin.url(path), method, data, {**AUTH, **(headers or {})})
    return status, (json.loads(raw) if raw else None)


def seed(standin, lines=0):
    standin.control("POST", "/__control/meetings/seed", {"id": MEETING})
    if lines:
        standin.control("POST", "/__control/records/lines", {"meeting_id": MEETING, "lines": [
            {"ts_ms": 1000 + i, "channel": "K", "text": "w%d" % i} for i in range(lines)]})


def test_transcript_pages_walk_back_and_follow_live_lines(standin):
    seed(standin, lines=5)
    status, first = call(standin, "GET", f"/api/meetings/{MEETING}/transcript/page?limit=2")
    assert status == 200
    assert [line["text"] for line in first["lines"]] == ["w3", "w4"]
    assert first["total"] == 5 and first["base_ts_ms"] == 1000 and first["has_more_older"]
    _, older = call(standin, "GET", f"/api/meetings/{MEETING}/transcript/page?limit=2&before={first['older_cursor']}")
    assert [line["text"] for line in older["lines"]] == ["w1", "w2"]
    _, oldest = call(standin, "GET", f"/api/meetings/{MEETING}/transcript/page?limit=2&before={older['older_cursor']}")
    assert [line["text"] for line in oldest["lines"]] == ["w0"] and oldest["older_cursor"] is None

    standin.control("POST", "/__control/records/lines", {"meeting_id": MEETING, "lines": [
        {"ts_ms": 2000, "text": "draft", "is_final": False}]})
    live = f"/api/meetings/{MEETING}/transcript/page?after={first['live_cursor']}"
    _, final_only = call(standin, "GET", live)
    assert final_only["lines"] == []
    _, with_drafts = call(standin, "GET", live + "&include_drafts=true")
    assert [line["text"] for line in with_drafts["lines"]] == ["draft"]

    standin.control("POST", "/__control/records/replace", {"meeting_id": MEETING, "from_ms": 1003, "lines": [
        {"ts_ms": 1003, "text": "new"}]})
    _, replaced = call(standin, "GET", live)
    assert replaced["replace_snapshot"] is True and replaced["replace_from_ms"] == 1003
    assert [line["text"] for line in replaced["lines"]] == ["new"]
    _, again = call(standin, "GET", live)
    assert again["replace_snapshot"] is False

    standin.control("POST", "/__control/records/switches", {"no_transcript_page": True})
    assert call(standin, "GET", f"/api/meetings/{MEETING}/transcript/page")[0] == 404
    status, legacy = call(standin, "GET", f"/api/meetings/{MEETING}/transcript?limit=10000&include_drafts=true")
    assert status == 200 and [line["text"] for line in legacy] == ["w0", "w1", "w2", "new"]
    # A list of meetings refuses the pages of those meetings only.
    standin.control("POST", "/__control/records/switches", {"no_transcript_page": ["other-meeting"]})
    assert call(standin, "GET", f"/api/meetings/{MEETING}/transcript/page")[0] == 200
    standin.control("POST", "/__control/records/switches", {"no_transcript_page": [MEETING]})
    assert call(standin, "GET", f"/api/meetings/{MEETING}/transcript/page")[0] == 404


def test_chat_pages_keep_one_snapshot(standin):
    seed(standin)
    standin.control("POST", "/__control/records/turns", {"meeting_id": MEETING, "turns": [
        {"ts_ms": 10 + i, "response": "r%d" % i} for i in range(3)]})
    _, first = call(standin, "GET", f"/api/meetings/{MEETING}/turns/page?limit=2")
    assert [t["response"] for t in first["turns"]] == ["r0", "r1"] and first["next_cursor"]
    _, second = call(standin, "GET", f"/api/meetings/{MEETING}/turns/page?limit=2&after={first['next_cursor']}")
    assert [t["response"] for t in second["turns"]] == ["r2"] and second["next_cursor"] is None
    assert first["snapshot"] == second["snapshot"] and len(first["snapshot"]) == 64
    _, legacy = call(standin, "GET", f"/api/meetings/{MEETING}/turns?limit=1000&offset=1")
    assert [t["response"] for t in legacy] == ["r1", "r2"]


def test_one_answer_per_request_id_and_its_status(standin):
    seed(standin)
    rid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"
    body = {"question": "Что решили?", "client_request_id": rid, "context_contract": "full-v1"}
    standin.control("POST", "/__control/records/switches", {"ask_pending_reads": 1})
    status, answer = call(standin, "POST", f"/api/meetings/{MEETING}/ask/full-context", body)
    assert status == 200 and answer["context"]["version"] == "full-v1"
    assert call(standin, "POST", f"/api/meetings/{MEETING}/ask/full-context", body)[1] == answer
    assert call(standin, "GET", f"/api/meetings/{MEETING}/ask/requests/{rid}")[1]["status"] == "pending"
    status, done = call(standin, "GET", f"/api/meetings/{MEETING}/ask/requests/{rid}")
    assert done["status"] == "completed" and done["result"] == answer and done["context"] == answer["context"]
    assert call(standin, "GET", f"/api/meetings/{MEETING}/ask/requests/{MEETING}")[0] == 404
    _, turns = call(standin, "GET", f"/api/meetings/{MEETING}/turns/page")
    assert len(turns["turns"]) == 1


def test_summary_regeneration_three_a_day(standin):
    seed(standin)
    path = f"/api/meetings/{MEETING}/regenerate-summary"
    assert call(standin, "POST", path, {"initial": True})[1]["remaining_today"] == 3
    left = [call(standin, "POST", path, {"initial": False, "instruction": "короче"})[1]["remaining_today"] for _ in range(3)]
    assert left == [2, 1, 0]
    assert call(standin, "POST", path, {"initial": False})[0] == 429
    _, record = call(standin, "GET", f"/api/meetings/{MEETING}")
    assert json.loads(record["summary"])["overview"].endswith("короче")


def test_deletion_steps(standin):
    assert call(standin, "GET", "/api/account/deletion/status")[0] == 404
    start = "/api/account/deletion/start"
    assert call(standin, "POST", start, {"confirmed": True}, {"Idempotency-Key": "k" * 16})[0] == 403
    status, started = call(standin, "POST", start, {"confirmed": True},
                           {"Idempotency-Key": "k" * 16, "X-Deletion-Reauth-Token": "r"})
    assert status == 200 and started["state"] == "requested"
    states = [call(standin, "GET", "/api/account/deletion/status")[1] for _ in range(2)]
    assert [(s["state"], s["outcome"]) for s in states] == [("running", "running"), ("completed", "completed")]


def test_deletion_preflight_offers_a_start_unless_blocked(standin):
    path = "/api/account/deletion/preflight"
    status, answer = call(standin, "GET", path)
    assert status == 200 and answer["can_start"] is True and answer["preflight_token"]
    assert answer["products"] == [] and answer["in_flight_charge"] is False
    standin.control("POST", "/__control/records/switches", {"deletion_blocked": True})
    assert call(standin, "GET", path)[1]["can_start"] is False


def test_profile_writes_change_the_listed_profiles(standin):
    status, created = call(standin, "POST", "/api/profiles", {"name": "Продажи", "prompt": "p"})
    assert status == 201 and created["name"] == "Продажи" and created["is_active"] is False
    sections = [{"title": "Итоги", "hint": "что решили"}]
    patched = call(standin, "PATCH", f"/api/profiles/{created['id']}", {"notes_template": sections})[1]
    assert patched["notes_template"] == sections
    assert call(standin, "POST", f"/api/profiles/{created['id']}/set-active")[1]["is_active"] is True
    _, listed = call(standin, "GET", "/api/profiles")
    assert [(p["name"], p["is_active"]) for p in listed] == [("Базовый", False), ("Продажи", True)]
    assert call(standin, "DELETE", f"/api/profiles/{created['id']}")[0] == 204
    assert [p["name"] for p in call(standin, "GET", "/api/profiles")[1]] == ["Базовый"]
