"""Coach of the stand-in: questions answered as event streams, context uploads, request records.

Every /api/coach request needs an "Authorization: Bearer <token>" header (401 otherwise).

  POST   /api/coach                         a plain question: the default answer streamed
  POST   /api/coach/full-context            a full-context question (context_contract "full-v1",
                                            context_complete true, else 400 coach_context_missing);
                                            with context_ref the sealed upload of that request id
                                            must exist (else 409 coach_context_missing); the answer
                                            carries the header X-Assistant-Context-Contract: full-v1
  GET    /api/coach/context-contract        {"versions": ["full-v1"]} (switch "contract_versions")
  GET    /api/coach/requests/{id}           what became of a question: {status, response, context};
                                            404 for a request id never answered
  POST   /api/coach/context-input/{id}/parts    one part {button, context_complete, data_base64,
                                            meeting_id, part_count, part_index, part_sha256,
                                            total_bytes, total_sha256}; parts must come in order
                                            with a matching digest (else 400); answers
                                            {"received": true, "index": i}
  POST   /api/coach/context-input/{id}/seal     {meeting_id, total_sha256}: all parts there and the
                                            digest of the joined bytes equal (else 409); answers
                                            {context_ref, complete, bytes, parts}
  DELETE /api/coach/context-input/{id}?meeting_id=M   forgets the upload (204)

The default answer quotes what was said: the last lines of the transcript text the question
carries (else the meeting's durable lines), "Последнее, что прозвучало: «…»", and a line for the
button; it is streamed as a few "data:" events and "event: done", and becomes a chat turn of the
meeting. Started with --coach-answers plain (what the test helper does) the answer is the fixed
"Ответ: " + button in two events, and no turn is kept. Each answered question is kept as {status
"completed", response, context receipt} for the request poll (snapshot_sha256: the digest of the
transcript the question used); those records survive restarts in the state file.

Control (never recorded):
  POST /__control/coach/script     a list of scripted answers for the next coach POSTs, one per
                                   POST (appended). Keys, all optional:
                                     status          HTTP status (default 200)
                                     json / body     a non-stream answer for a non-2xx status
                                     stall_before_headers_ms   wait before answering at all
                                     drop            close the connection before any answer
                                     omit_contract_header      leave X-Assistant-Context-Contract out
                                     pieces          [{"text": s | "b64": raw bytes, "pause_ms": n}]
                                                     written one by one as they are (no framing)
                                     close_early     after the pieces, cut the connection (no end)
                                     record          what the request poll answers afterwards for
                                                     this request id (replaces the default), or
                                                     null to leave no record (the poll gives 404)
  POST /__control/coach/requests   {"id": request id, "answers": [...]}: scripted poll answers in
                                   order (the last repeats); each {"status": n, "json": {...}} or
                                   {"status": n, "body": text}
  POST /__control/coach/switches   {"contract_versions": [...]} (or any JSON value as "versions")
  GET  /__control/coach/state      {"uploads": {id: {parts, sealed, deleted}}, "answered": [...]}
"""

import asyncio
import base64
import hashlib
import json
import time

from aiohttp import web

DEFAULT_VERSIONS = ["full-v1"]


class Coach:
    def __init__(self):
        self.reset()

    def reset(self):
        self.scripts = []
        self.poll_scripts = {}
        self.records = {}
        self.uploads = {}
        self.answered = []
        self.versions = list(DEFAULT_VERSIONS)


def _authorised(request):
    header = request.headers.get("Authorization", "")
    return header.startswith("Bearer ") and len(header) > len("Bearer ")


def _unauthorised():
    return web.json_response({"detail": "not authenticated"}, status=401)


def _detail(code, status):
    return web.json_response({"detail": {"code": code}}, status=status)


QUOTED_LINES = 2
LONGEST_QUOTE = 300

BUTTON_LINES = {
    "help": "Подсказка: уточните, что для собеседника сейчас важнее всего, и ответьте по существу.",
    "say": "Можно сказать: «Давайте зафиксируем это и перейдём к следующему шагу».",
    "ask": "Спросите: «Что для вас станет признаком того, что мы договорились?»",
    "recap": "Кратко: разговор идёт по плану, последние реплики выше.",
}


def _said(transcript):
    """The spoken lines of a question's transcript text: markup and blank lines left out."""
    lines = []
    for raw in transcript.split("\n")[-2000:]:
        line = " ".join(raw.split())
        if line and not line.startswith("["):
            lines.append(line)
    return lines


def _durable_said(app, meeting_id):
    records = app.get("virel_records_state")
    if records is None or not isinstance(meeting_id, str):
        return []
    lines = [line for line in records.lines.get(meeting_id, []) if line.get("is_final", True)]
    lines.sort(key=lambda line: (line.get("ts_ms") or 0, line.get("id") or 0))
    return ["%s: %s" % ("Я" if line.get("channel") == "M" else "Собеседник", str(line.get("text", "")).strip())
            for line in lines if str(line.get("text", "")).strip()]


def quoted_answer(app, body):
    """An answer that shows the question reached the service with what was said."""
    transcript = body.get("transcript") if isinstance(body.get("transcript"), str) else ""
    said = _said(transcript) or _durable_said(app, body.get("meeting_id"))
    parts = []
    if said:
        quote = " / ".join(said[-QUOTED_LINES:])
        if len(quote) > LONGEST_QUOTE:
            quote = "…" + quote[-LONGEST_QUOTE:]
        parts.append("Последнее, что прозвучало: «%s»" % quote)
    else:
        parts.append("Пока в разговоре ничего не прозвучало.")
    button = str(body.get("button", ""))
    question = body.get("freeform_text")
    if button == "freeform" and isinstance(question, str) and question.strip():
        parts.append("Ваш вопрос: «%s». Ответ опирается на сказанное выше." % question.strip()[:LONGEST_QUOTE])
    else:
        parts.append(BUTTON_LINES.get(button, BUTTON_LINES["help"]))
    return "\n\n".join(parts)


def _sse_events(text):
    """One event per paragraph; a paragraph after the first starts with the blank line between them."""
    pieces = []
    for index, paragraph in enumerate(text.split("\n\n")):
        lines = ([""] * 2 if index else []) + paragraph.split("\n")
        pieces.append({"text": "".join("data: " + line + "\n" for line in lines) + "\n"})
    pieces.append({"text": "event: done\ndata: {}\n\n"})
    return pieces


def _sse_default(text):
    half = max(1, len(text) // 2)
    return [
        {"text": "data: " + text[:half] + "\n\n"},
        {"text": "data: " + text[half:] + "\n\n"},
        {"text": "event: done\ndata: {}\n\n"},
    ]


def _keep_turn(app, body, text):
    """The answered question becomes a chat turn of its meeting, as the meeting page shows them."""
    records = app.get("virel_records_state")
    meeting_id = body.get("meeting_id")
    if records is None or not isinstance(meeting_id, str) or not meeting_id:
        return
    button = str(body.get("button", "help"))
    question = body.get("freeform_text") if isinstance(body.get("freeform_text"), str) else None
    turn = {"id": records.next_turn_id, "meeting_id": meeting_id, "ts_ms": int(time.time() * 1000),
            "button": button if button in ("help", "say", "ask", "recap", "freeform") else "help",
            "question": question, "response": text, "sources": [], "attachments": []}
    records.next_turn_id += 1
    records.turns.setdefault(meeting_id, []).append(turn)


def register(app, state):
    coach = Coach()
    app["coach"] = coach
    state.on_reset(coach.reset)

    def load(saved):
        coach.records = {k: v for k, v in (saved.get("records") or {}).items() if isinstance(v, dict)}

    state.persisted("coach", lambda: {"records": {k: v for k, v in coach.records.items() if isinstance(k, str)}}, load)

    def receipt_for(body):
        transcript = body.get("transcript", "")
        ref = body.get("context_ref")
        if ref:
            digest = ref
        else:
            digest = hashlib.sha256(transcript.encode("utf-8", "surrogatepass")).hexdigest()
        return {"version": "full-v1", "mode": "full", "snapshot_sha256": digest, "complete": True}

    async def ask(request, full):
        if not _authorised(request):
            return _unauthorised()
        body = request["record"].get("json")
        if not isinstance(body, dict):
            return _detail("invalid_request", 400)
        request_id = body.get("client_request_id", "")
        if full:
            if body.get("context_contract") != "full-v1" or body.get("context_complete") is not True:
                return _detail("coach_context_missing", 409)
            ref = body.get("context_ref")
            if ref is not None:
                upload = coach.uploads.get(request_id)
                if not upload or not upload.get("sealed") or upload.get("total_sha256") != ref or upload.get("deleted"):
                    return _detail("coach_context_missing", 409)
        script = coach.scripts.pop(0) if coach.scripts else {}
        quoting = state.options.get("coach_answers", "plain") == "quote" and "pieces" not in script
        if quoting:
            text = quoted_answer(request.app, body)
            _keep_turn(request.app, body, text)
        else:
            text = "Ответ: " + str(body.get("button", ""))
        record = {"status": "completed", "response": text, "context": receipt_for(body)}
        record = script.get("record", record)
        if record is not None:
            coach.records[request_id] = record
        coach.answered.append(request_id)

        stall = script.get("stall_before_headers_ms") or 0
        if stall:
            await asyncio.sleep(stall / 1000.0)
        if script.get("drop"):
            request.transport.close()
            raise asyncio.CancelledError()
        status = script.get("status", 200)
        if status < 200 or status >= 300:
            if "json" in script:
                return web.json_response(script["json"], status=status)
            return web.Response(status=status, text=script.get("body", ""))

        response = web.StreamResponse(status=status)
        response.content_type = "text/event-stream"
        response.headers["Cache-Control"] = "no-cache"
        if full and not script.get("omit_contract_header"):
            response.headers["X-Assistant-Context-Contract"] = "full-v1"
        response.enable_chunked_encoding()
        await response.prepare(request)
        pieces = script.get("pieces", _sse_events(text) if quoting else _sse_default(text))
        try:
            for piece in pieces:
                if "b64" in piece:
                    data = base64.b64decode(piece["b64"])
                else:
                    data = piece.get("text", "").encode("utf-8")
                if data:
                    await response.write(data)
                pause = piece.get("pause_ms") or 0
                if pause:
                    await asyncio.sleep(pause / 1000.0)
        except (ConnectionError, asyncio.CancelledError):
            raise asyncio.CancelledError()
        if script.get("close_early"):
            request.transport.close()
            raise asyncio.CancelledError()
        await response.write_eof()
        return response

    async def ask_plain(request):
        return await ask(request, False)

    async def ask_full(request):
        return await ask(request, True)

    async def contract(request):
        if not _authorised(request):
            return _unauthorised()
        return web.json_response({"versions": coach.versions})

    async def request_status(request):
        if not _authorised(request):
            return _unauthorised()
        request_id = request.match_info["id"]
        scripted = coach.poll_scripts.get(request_id)
        if scripted:
            answer = scripted[0] if len(scripted) == 1 else scripted.pop(0)
            status = answer.get("status", 200)
            if "json" in answer:
                return web.json_response(answer["json"], status=status)
            return web.Response(status=status, text=answer.get("body", ""), content_type="application/json")
        record = coach.records.get(request_id)
        if record is None:
            return web.json_response({"detail": "not found"}, status=404)
        return web.json_response(record)

    async def upload_part(request):
        if not _authorised(request):
            return _unauthorised()
        request_id = request.match_info["id"]
        body = request["record"].get("json")
        if not isinstance(body, dict):
            return _detail("invalid_part", 400)
        upload = coach.uploads.setdefault(request_id, {"parts": [], "sealed": False, "deleted": False})
        try:
            data = base64.b64decode(body["data_base64"], validate=True)
            index = body["part_index"]
            count = body["part_count"]
        except (KeyError, ValueError, TypeError):
            return _detail("invalid_part", 400)
        if index != len(upload["parts"]) or index >= count:
            return _detail("part_out_of_order", 400)
        if hashlib.sha256(data).hexdigest() != body.get("part_sha256"):
            return _detail("part_digest_mismatch", 400)
        upload["parts"].append(data)
        upload["part_count"] = count
        upload["total_sha256"] = body.get("total_sha256")
        upload["total_bytes"] = body.get("total_bytes")
        upload["meeting_id"] = body.get("meeting_id")
        # The record keeps sizes only, not megabytes of base64.
        request["record"]["json"] = {k: v for k, v in body.items() if k != "data_base64"}
        request["record"]["json"]["data_bytes"] = len(data)
        request["record"]["body"] = ""
        return web.json_response({"received": True, "index": index})

    async def seal(request):
        if not _authorised(request):
            return _unauthorised()
        request_id = request.match_info["id"]
        body = request["record"].get("json") or {}
        upload = coach.uploads.get(request_id)
        if not upload:
            return _detail("context_input_missing", 409)
        joined = b"".join(upload["parts"])
        digest = hashlib.sha256(joined).hexdigest()
        if (len(upload["parts"]) != upload.get("part_count") or digest != body.get("total_sha256")
                or digest != upload.get("total_sha256") or body.get("meeting_id") != upload.get("meeting_id")):
            return _detail("context_input_incomplete", 409)
        upload["sealed"] = True
        return web.json_response({"context_ref": digest, "complete": True, "bytes": len(joined),
                                  "parts": len(upload["parts"])})

    async def delete_input(request):
        if not _authorised(request):
            return _unauthorised()
        upload = coach.uploads.setdefault(request.match_info["id"], {"parts": [], "sealed": False})
        upload["deleted"] = True
        upload["deleted_meeting_id"] = request.query.get("meeting_id")
        return web.Response(status=204)

    async def control_script(request):
        body = await request.json()
        coach.scripts.extend(body if isinstance(body, list) else [body])
        return web.json_response({"ok": True, "queued": len(coach.scripts)})

    async def control_requests(request):
        body = await request.json()
        coach.poll_scripts[body["id"]] = list(body.get("answers", []))
        return web.json_response({"ok": True})

    async def control_switches(request):
        body = await request.json()
        if "contract_versions" in body:
            coach.versions = body["contract_versions"]
        return web.json_response({"ok": True})

    async def control_state(request):
        uploads = {
            key: {"parts": [len(p) for p in value["parts"]], "sealed": value.get("sealed", False),
                  "deleted": value.get("deleted", False), "deleted_meeting_id": value.get("deleted_meeting_id")}
            for key, value in coach.uploads.items()
        }
        return web.json_response({"uploads": uploads, "answered": coach.answered, "queued": len(coach.scripts)})

    app.router.add_post("/api/coach", ask_plain)
    app.router.add_post("/api/coach/full-context", ask_full)
    app.router.add_get("/api/coach/context-contract", contract)
    app.router.add_get("/api/coach/requests/{id}", request_status)
    app.router.add_post("/api/coach/context-input/{id}/parts", upload_part)
    app.router.add_post("/api/coach/context-input/{id}/seal", seal)
    app.router.add_delete("/api/coach/context-input/{id}", delete_input)
    app.router.add_post("/__control/coach/script", control_script)
    app.router.add_post("/__control/coach/requests", control_requests)
    app.router.add_post("/__control/coach/switches", control_switches)
    app.router.add_get("/__control/coach/state", control_state)
