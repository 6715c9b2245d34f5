"""Meeting records through the running program: the meetings proxy's window rule and hand-off,
questions with attachments and their content, the knowledge base and the account-deletion proxy,
each invoked as the page of a given window against the service stand-in (one launch for all)."""

import base64
import uuid

MEETING = "5e0c1a52-7d2e-4f3a-9b8c-7d6e5f4a3b2c"


def invoke(program, label, cmd, args=None):
    return program.control.invoke(label, cmd, args or {})


def test_records_commands_through_the_program(signed_in_program, service):
    program = signed_in_program
    service.control("POST", "/__control/meetings/seed", {"id": MEETING, "status": "finished"})
    service.control("POST", "/__control/records/documents", {"profile_id": "profile-1", "docs": []})
    service.control("POST", "/__control/records/lines", {"meeting_id": MEETING, "lines": [
        {"ts_ms": 1_700_000_000_000, "channel": "K", "text": "Начнём в понедельник"}]})

    # The proxy: home reads meetings; profiles from any window; other windows nothing else.
    listed = invoke(program, "home", "meetings_api_request", {"method": "get", "path": "/api/meetings?limit=50"})
    assert listed["ok"], listed
    assert any(m["id"] == MEETING for m in listed["value"])
    profiles = invoke(program, "main", "meetings_api_request", {"method": "GET", "path": "/api/profiles", "body": None})
    assert profiles["ok"] and any(p["is_active"] for p in profiles["value"]), profiles
    refused = invoke(program, "main", "meetings_api_request", {"method": "GET", "path": f"/api/meetings/{MEETING}"})
    assert refused == {"ok": False, "value": "unauthorized: home window only"}
    traversal = invoke(program, "main", "meetings_api_request", {"method": "GET", "path": "/api/meetings/%2e%2e/x"})
    assert traversal == {"ok": False, "value": "path traversal not allowed: /api/meetings/%2e%2e/x"}
    page = invoke(program, "home", "meetings_api_request",
                  {"method": "GET", "path": f"/api/meetings/{MEETING}/transcript/page?limit=60&include_drafts=true"})
    assert page["ok"], page
    assert [line["text"] for line in page["value"]["lines"]] == ["Начнём в понедельник"]
    missing = invoke(program, "home", "meetings_api_request", {"method": "GET", "path": f"/api/meetings/{uuid.uuid4()}"})
    assert missing == {"ok": False, "value": 'HTTP 404: {"detail": "Meeting not found"}'}
    sent = service.requests(f"/api/meetings/{MEETING}/transcript/page")[-1]
    assert sent["headers"]["Authorization"].startswith("Bearer ")
    assert sent["headers"]["X-Client-Session"]
    assert "X-App-Secret" not in sent["headers"]

    # A question on the full-context contract goes to the full-context route and needs a receipt.
    rid = str(uuid.uuid4())
    body = {"question": "Что решили?", "client_request_id": rid, "context_contract": "full-v1"}
    answered = invoke(program, "home", "meetings_api_request",
                      {"method": "POST", "path": f"/api/meetings/{MEETING}/ask", "body": body})
    assert answered["ok"], answered
    assert answered["value"]["context"]["complete"] is True
    assert service.requests(f"/api/meetings/{MEETING}/ask/full-context")[-1]["json"] == body
    service.control("POST", "/__control/records/switches", {"ask_no_receipt": True})
    try:
        body["client_request_id"] = str(uuid.uuid4())
        unproven = invoke(program, "home", "meetings_api_request",
                          {"method": "POST", "path": f"/api/meetings/{MEETING}/ask/full-context", "body": body})
        assert unproven == {"ok": False, "value": "coach_service_unavailable"}
    finally:
        service.control("POST", "/__control/records/switches", {"ask_no_receipt": False})

    # The hand-off before a start has nothing to wait for here.
    assert invoke(program, "home", "prepare_next_meeting") == {"ok": True, "value": None}
    assert invoke(program, "main", "prepare_next_meeting") == {"ok": False, "value": "unauthorized: home window only"}

    # A plain question with a file, then the file's content back.
    data = base64.b64encode("итоги: всё хорошо".encode()).decode()
    asked = invoke(program, "home", "meeting_ask_with_attachments", {
        "meetingId": MEETING, "question": "Что в файле?", "userMode": "",
        "files": [{"name": "итоги.txt", "dataBase64": data, "mediaType": "text/plain"}],
        "contextContract": None, "clientRequestId": None})
    assert asked["ok"], asked
    attachment = asked["value"]["attachments"][0]
    content = invoke(program, "home", "meeting_attachment_content", {"meetingId": MEETING, "attachmentId": attachment["id"]})
    assert content == {"ok": True, "value": data}
    text = invoke(program, "home", "meeting_attachment_text", {"meetingId": MEETING, "attachmentId": attachment["id"]})
    assert text["ok"] and text["value"]["text"] == "итоги: всё хорошо"
    six = invoke(program, "home", "meeting_ask_with_attachments", {
        "meetingId": MEETING, "question": "?", "userMode": "",
        "files": [{"name": "a", "dataBase64": "", "mediaType": "text/plain"}] * 6})
    assert six == {"ok": False, "value": "Выберите от одного до пяти файлов"}

    # The knowledge base of a profile.
    up = invoke(program, "home", "kb_upload", {"name": "notes.md", "dataBase64": data, "profileId": "profile-1"})
    assert up["ok"], up
    listed = invoke(program, "home", "kb_list", {"profileId": "profile-1"})
    assert listed["ok"] and [d["doc_name"] for d in listed["value"]["docs"]] == ["notes.md"]
    assert invoke(program, "home", "kb_list", {"profileId": "../x"}) == {"ok": False, "value": "Некорректный профиль."}

    # Account deletion: no operation yet, and a start without a re-authentication.
    status = invoke(program, "home", "account_deletion_api_request",
                    {"method": "GET", "path": "/api/account/deletion/status", "body": None, "idempotencyKey": None})
    assert status["ok"] is False and status["value"].startswith("HTTP 404: ")
    start = invoke(program, "home", "account_deletion_api_request",
                   {"method": "POST", "path": "/api/account/deletion/start", "body": {"confirmed": True},
                    "idempotencyKey": "k" * 20})
    assert start == {"ok": False, "value": "fresh reauthentication required"}
