"""Questions asked from the overlay page's own coach client (its test hooks runCoach, cancelCoach
and coachMessages): the answer streams into the chat entry, the request carries the full context,
a refused answer shows its user text, a cancel stops the entry without an error. One signed-in
program serves every case."""

import json
import uuid

import pytest

from conftest import Program, wait_until
from fixtures_signin import signin_env


@pytest.fixture
def coach_program(desktop, service, program_root, signed_in):
    service.reset()
    program = Program(desktop, program_root, service.base_url)
    program.env.update(signin_env(service))
    program.start()
    try:
        wait_until(lambda: program.control.value("ready", label="main"), what="overlay page")
        wait_until(lambda: program.control.eval("main", "return !!(window.__VIREL_TEST_HOOKS__ || {}).runCoach;")
                   .get("value") is True, what="coach hooks")
        assert program.control.request("set_meeting_facts", current_meeting_id=str(uuid.uuid4()))["ok"]
        # The user texts below are the Russian sources: show the page in Russian.
        patched = program.control.eval(
            "main", 'return await window.__VIREL_TEST_HOOKS__.patchQuickSettings({ui_locale: "ru"});')
        assert patched.get("ok"), patched
        wait_until(lambda: program.control.eval("main", 'return document.getElementById("vir-tab-suggestions")'
                                                        '.textContent.includes("Чат");').get("value") is True,
                   what="the page in Russian")
        yield program
    finally:
        program.stop()


def run_coach(program, button, text=None):
    script = "window.__VIREL_TEST_HOOKS__.runCoach(%s, %s); return true;" % (json.dumps(button), json.dumps(text))
    assert program.control.eval("main", script).get("ok")


def messages(program):
    answer = program.control.eval("main", "return window.__VIREL_TEST_HOOKS__.coachMessages();")
    assert answer.get("ok"), answer
    return answer["value"]


def last_settled(program, count):
    def done():
        m = messages(program)
        return len(m) == count and not m[-1]["streaming"]

    wait_until(done, timeout=20, what=f"entry {count} settled")
    return messages(program)[-1]


def chat_bodies(program):
    script = 'return [...document.querySelectorAll(".vir-sitem .body")].map((e) => e.textContent);'
    return program.control.eval("main", script)["value"]


def emit_delta(program, payload):
    script = ('return await window.__VIREL_IPC__.invoke("plugin:event|emit", '
              '{event: "tone-transcript-delta", payload: %s});' % json.dumps(payload))
    answer = program.control.eval("main", script)
    assert answer.get("ok"), answer


def transcript_rows(program):
    script = ('return [...document.querySelectorAll(".vir-tline")].map((e) => '
              'e.querySelector(".who").textContent + "|" + e.querySelector(".vir-bubble").textContent);')
    return program.control.eval("main", script)["value"]


def test_overlay_questions_stream_into_the_chat(coach_program, service):
    program = coach_program

    # Transcript deltas reach the page's model and its transcript list.
    for channel, seq, text, ms, speaker in [("K", 1, "Сколько стоит?", 1000, "2"), ("M", 1, "Сейчас скажу", 2500, None)]:
        token = {"text": text, "start_ms": ms, "recording_ms": ms, "segment_id": "s-" + channel,
                 "event_id": f"{channel}-{seq}", "is_final": True}
        if speaker:
            token["speaker"] = speaker
        emit_delta(program, {"channel": channel, "session_seq": 1, "timeline": "capture-v2",
                             "stream_id": "stream-" + channel, "message_seq": seq, "tokens": [token]})
    wait_until(lambda: transcript_rows(program) == ["Собеседник 2|Сколько стоит?", "Я|Сейчас скажу"],
               what="transcript lines")

    run_coach(program, "freeform", "Что дальше?")
    first = last_settled(program, 1)
    assert first["response"] == "Ответ: freeform" and "error" not in first
    wait_until(lambda: chat_bodies(program) == ["Ответ: freeform"], what="answer rendered in the chat")
    [post] = service.requests("/api/coach/full-context")
    body = post["json"]
    assert body["context_contract"] == "full-v1" and body["context_complete"] is True
    assert body["button"] == "freeform" and body["freeform_text"] == "Что дальше?"
    assert body["profile_id"] == "prof-base" and body["chat_history"] == []
    assert body["diagnostic_session_id"] and body["client_request_id"]
    lines = body["transcript"].split("\n")
    assert lines[0] == "Собеседник 2: Сколько стоит?" and lines[-1] == "Я: Сейчас скажу"
    assert len(lines) == 3 and lines[1].startswith("[Разметка транскрипта:")
    assert body["context_sequence"] == 1 and body["latest_k_event_id"].endswith(":1:1")
    assert len(service.requests("/api/profiles")) >= 1

    # The answered question goes with the next one as history.
    run_coach(program, "recap")
    last_settled(program, 2)
    history = service.requests("/api/coach/full-context")[-1]["json"]["chat_history"]
    assert [(h["button"], h["freeform_text"], h["response"]) for h in history] == \
        [("freeform", "Что дальше?", "Ответ: freeform")]

    # Refused answers show their user texts.
    count = 2
    for status, code, text in [(402, "request_in_flight", "Дождитесь завершения текущей подсказки."),
                               (409, "coach_question_not_heard", "Вопрос собеседника еще не распознан.")]:
        service.control("POST", "/__control/coach/script", [{"status": status, "json": {"detail": {"code": code}}}])
        run_coach(program, "help")
        count += 1
        assert last_settled(program, count)["error"] == text
        wait_until(lambda: chat_bodies(program)[-1] == text, what=f"{status} shown")

    # A cancel while the answer is coming: the entry keeps its text, stops, shows no error.
    service.control("POST", "/__control/coach/script", [{"pieces": [
        {"text": "data: начало\n\n", "pause_ms": 20000}, {"text": "data: never\n\nevent: done\n\n"}]}])
    run_coach(program, "say")
    wait_until(lambda: messages(program)[-1]["response"] == "начало", what="first chunk")
    assert program.control.eval("main", "window.__VIREL_TEST_HOOKS__.cancelCoach(); return true;").get("ok")
    cancelled = last_settled(program, count + 1)
    assert cancelled["response"] == "начало" and "error" not in cancelled
