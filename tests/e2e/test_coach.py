"""Coach questions end to end: the program signed in against the stand-in, a question asked from
the overlay page through the bridge with its own channel, the answer streamed back into that
channel. One program runs every case: a refusal without a meeting, the default answer with the
recorded body and headers, a CR LF stream cut into odd pieces, a break before the first chunk
recovered from the request record, refused answers' codes, a cancel while the answer is still
coming, and a full-context question. (The overlay's own coach client is covered by
test_overlay_coach.py.)
"""

import json
import uuid

from conftest import Program, wait_until
from fixtures_signin import signin_env

ASK = """
    const ipc = window.__VIREL_IPC__;
    window.__coach = window.__coach || {};
    const call = {messages: [], result: null};
    window.__coach[%(id)s] = call;
    const handler = ipc.transformCallback((m) => { call.messages.push(m); });
    ipc.invoke("coach_stream", Object.assign(%(args)s, {onEvent: "__CHANNEL__:" + handler})).then(
        (value) => { call.result = {ok: true, value}; },
        (error) => { call.result = {ok: false, error: String(error)}; });
    return true;
"""


def ask(control, request_id, **extra):
    args = {
        "button": "help",
        "transcript": "K: как дела?\nM: хорошо",
        "userMode": "коротко",
        "clientRequestId": request_id,
        "sttLanguageHints": ["ru"],
        "chatHistory": None,
    }
    args.update(extra)
    script = ASK % {"id": json.dumps(request_id), "args": json.dumps(args)}
    answer = control.eval("main", script)
    assert answer.get("ok"), answer


def call_state(control, request_id):
    answer = control.eval("main", "return window.__coach[%s];" % json.dumps(request_id))
    assert answer.get("ok"), answer
    return answer["value"]


def finished(control, request_id, timeout=20.0):
    wait_until(lambda: call_state(control, request_id)["result"] is not None, timeout=timeout,
               what="the coach call to end")
    return call_state(control, request_id)


def sse(text):
    return {"text": text}


def posts(service, path, request_id):
    return [r for r in service.requests(path) if (r.get("json") or {}).get("client_request_id") == request_id]


def test_questions_from_the_overlay_stream_into_their_channel(desktop, service, program_root, signed_in):
    meeting = str(uuid.uuid4())
    program = Program(desktop, program_root, service.base_url)
    program.env.update(signin_env(service))
    program.start()
    try:
        control = program.control
        wait_until(lambda: control.value("ready", label="main"), what="overlay page")

        # No meeting yet: refused before anything is sent.
        rid = str(uuid.uuid4())
        ask(control, rid)
        state = finished(control, rid)
        assert state["result"] == {"ok": False, "error": "coach_meeting_required"}
        assert state["messages"] == []
        assert posts(service, "/api/coach", rid) == []

        assert control.request("set_meeting_facts", current_meeting_id=meeting)["ok"]

        # The default answer, with the body and headers the service received.
        rid = str(uuid.uuid4())
        ask(control, rid, profileId="prof.1")
        state = finished(control, rid)
        assert state["result"] == {"ok": True, "value": None}
        assert state["messages"] == [{"kind": "chunk", "text": "Ответ"}, {"kind": "chunk", "text": ": help"},
                                     {"kind": "done"}]
        [post] = posts(service, "/api/coach", rid)
        assert post["headers"]["Authorization"].startswith("Bearer ")
        assert post["headers"]["X-Client-Session"]
        assert post["headers"]["X-App-Secret"]
        body = post["json"]
        assert list(body) == sorted(body)
        assert body["meeting_id"] == meeting
        assert body["client_request_id"] == rid
        assert body["chat_history"] == [] and body["stt_language_hints"] == ["ru"]
        assert body["profile_id"] is None and body["smart"] is False
        assert body["capture_state"] == {"loopback_ok": False, "mic_ok": False, "running": False}
        assert post["body"].startswith('{"button":"help","capture_state":')

        # CR LF line ends, boundaries split across pieces.
        service.control("POST", "/__control/coach/script", [{"pieces": [
            sse("data: пер"), sse("вый\r\n\r"), sse("\ndata: second\r\ndata: line\r\n\r\nevent: done\r\n\r\n")]}])
        rid = str(uuid.uuid4())
        ask(control, rid)
        state = finished(control, rid)
        assert state["messages"] == [{"kind": "chunk", "text": "первый"}, {"kind": "chunk", "text": "second\nline"},
                                     {"kind": "done"}]

        # Broken before the first chunk: the request record holds the whole answer.
        service.control("POST", "/__control/coach/script", [{
            "pieces": [sse(": still thinking\n\n")], "close_early": True,
            "record": {"status": "completed", "response": "восстановлено"}}])
        rid = str(uuid.uuid4())
        ask(control, rid)
        state = finished(control, rid)
        assert state["messages"] == [{"kind": "chunk", "text": "восстановлено"}, {"kind": "done"}]
        assert len(service.requests("/api/coach/requests/" + rid)) == 1

        # Refused answers reach the page as codes.
        for status, detail, code in [(402, {"code": "request_in_flight"}, "coach_in_flight"),
                                     (409, {"code": "coach_question_not_heard"}, "coach_question_not_heard")]:
            service.control("POST", "/__control/coach/script", [{"status": status, "json": {"detail": detail}}])
            rid = str(uuid.uuid4())
            ask(control, rid)
            state = finished(control, rid)
            assert state["result"] == {"ok": False, "error": code}
            assert state["messages"] == [{"kind": "error", "code": code}]

        # Cancelled while the answer is still coming: nothing more reaches the page.
        service.control("POST", "/__control/coach/script", [{"pieces": [
            {"text": "data: начало\n\n", "pause_ms": 20000}, sse("data: never\n\nevent: done\n\n")]}])
        rid = str(uuid.uuid4())
        ask(control, rid)
        wait_until(lambda: len(call_state(control, rid)["messages"]) == 1, what="the first chunk")
        cancelled = control.invoke("main", "cancel_coach_stream", {"clientRequestId": rid})
        assert cancelled["ok"] and cancelled["value"] is None
        state = finished(control, rid, timeout=5.0)
        assert state["result"] == {"ok": False, "error": "coach_cancelled"}
        assert state["messages"] == [{"kind": "chunk", "text": "начало"}]

        # Full context: the contract is checked first and the answer must carry its header.
        rid = str(uuid.uuid4())
        ask(control, rid, contextContract="full-v1", contextComplete=True)
        state = finished(control, rid)
        assert state["result"] == {"ok": True, "value": None}
        assert service.requests("/api/coach/context-contract")
        [full] = posts(service, "/api/coach/full-context", rid)
        assert full["json"]["context_contract"] == "full-v1" and full["json"]["context_complete"] is True
    finally:
        program.stop()
