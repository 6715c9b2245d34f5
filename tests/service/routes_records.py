"""Meeting records of the stand-in: what the home window reads and changes about a meeting (record,
summary, transcript and chat pages, questions, attachments, e-mail), assistant profiles, the
knowledge base, legal consents, account usage and sessions, and the account-deletion conversation.

Meetings live in the store of routes_meetings.py (seed them there); this module keeps what belongs
to them besides the record. Every /api/ path here needs "Authorization: Bearer <token>" (401
otherwise). Unknown meetings answer 404 {"detail": "Meeting not found"}.

Meetings
  PATCH  /api/meetings/{id}                      {title} or {summary: object}: the summary is stored as
                                                 its JSON text; answers the record
  POST   /api/meetings/{id}/regenerate-summary   {initial, instruction, profile_id, detail_level}: 3 a
                                                 day per meeting (automatic first summaries, initial
                                                 true, are not counted); 429 once used up; answers
                                                 {summary, remaining_today}
  GET    /api/meetings/{id}/transcript/page      ?limit (200) &before|&after (cursors) &include_drafts:
                                                 {lines, total, base_ts_ms, older_cursor, live_cursor,
                                                 has_more_older, has_more_newer, replace_snapshot,
                                                 replace_from_ms}; the first read after a scripted
                                                 replacement (control "replace") carries it
  GET    /api/meetings/{id}/transcript           ?limit&include_drafts: the full read, every line (the
                                                 first `limit` when given) in the page answer's form
                                                 with a live_cursor to follow it; a meeting whose pages
                                                 are refused (switch no_transcript_page) answers the
                                                 older plain JSON list instead
  GET    /api/meetings/{id}/turns/page           ?limit (500) &after: {turns, snapshot, next_cursor};
                                                 snapshot = SHA-256 of the chat's turn ids
  GET    /api/meetings/{id}/turns                ?limit&offset: the legacy form, a JSON list
  POST   /api/meetings/{id}/ask, …/ask/full-context   {question, client_request_id?, context_contract?}:
                                                 one answer per request id (a repeated id answers the
                                                 stored result); the answer is a new chat turn with a
                                                 receipt in `context`
  GET    /api/meetings/{id}/ask/requests/{rid}   {status, result, context}; 404 for an unknown id
  POST   /api/meetings/{id}/ask-with-attachments[/full-context]   multipart (question, user_mode,
                                                 context_contract, client_request_id, files…): every
                                                 part is recorded (name, filename, type, size, sha256,
                                                 raw Content-Disposition); the files become attachments
  GET    /api/meetings/{id}/attachments/{aid}/text|content
  POST   /api/meetings/{id}/email                {recipients, sections, subject, composed_message,
                                                 composed_html, idempotency_key}: {status ("sent" or
                                                 "partial"), failed_recipients}; a repeated key answers
                                                 the first answer
Relay transcript: every final token the relay (routes_stt.py) sends for a meeting is kept; the
  tokens of one segment of one relay stream become one durable line {id, meeting_id, channel (the
  relay's speaker), text, is_final, ts_ms, recording_ms, stream_id, segment_id, source_event_ids,
  stream_complete, speaker, speaker_number} once the segment ends (next segment, "<fin>"/"<end>",
  the end of the attempt or the meeting's finish); stream_complete turns true when the attempt ends.
Finish: a finished meeting with lines gets a summary made from them (summary_status "ready") and,
  when untitled, a title.
Profiles: POST /api/profiles, PATCH/DELETE /api/profiles/{id}, POST /api/profiles/{id}/set-active on
  the list of routes_profiles.py (which serves GET /api/profiles and /__control/profiles)
Knowledge base: GET /api/kb/docs, GET /api/kb/usage, GET /api/kb/docs/{doc}/text, DELETE
  /api/kb/docs/{doc} (each ?profile_id), POST /api/kb/upload (multipart file + profile_id; quota
  per profile, 413 {"detail": "..."} above it)
Legal: GET /api/v1/legal/current-version, GET /api/v1/legal/my-consents, POST /api/v1/legal/accept
Account: GET /api/account/usage, GET /api/account/sessions, POST /api/account/sessions/revoke-others,
  DELETE /api/account/sessions/{sid}, DELETE /api/account (204; the account is gone)
Deletion: GET /api/account/deletion/preflight -> {preflight_token, can_start, products: [],
  card_consequence, in_flight_charge} (can_start is false with switch deletion_blocked); POST …/start (needs
  Idempotency-Key and X-Deletion-Reauth-Token; {confirmed, preflight_token}) -> status; GET …/status
  (404 {"detail": {"code": "DELETION_SAGA_NOT_FOUND"}} before a start); POST …/resume. The status
  moves "requested" -> "running" -> "completed"/"completed" on each status read after a start
  (switch deletion_outcome sets the final outcome).

Control (never recorded):
  POST /__control/records/meeting        {id, ...fields}: merge fields into a seeded meeting record
                                         (summary, summary_status, summary_remaining_today, ...)
  POST /__control/records/lines          {meeting_id, lines: [{ts_ms, channel, text, is_final?,
                                         speaker?, speaker_number?, recording_ms?}]}: appended, ids
                                         given in order
  POST /__control/records/replace        {meeting_id, from_ms, lines}: drops lines from from_ms on,
                                         adds the new ones; the next live read reports it
  POST /__control/records/turns          {meeting_id, turns: [{ts_ms, button, question, response,
                                         sources?, attachments?}]}
  POST /__control/records/attachment     {meeting_id, id?, file_name, media_type, size?, data_base64?,
                                         text?} -> {id}
  POST /__control/records/documents      {profile_id, docs: [{doc_id, doc_name, chunks, bytes, text?}],
                                         max_bytes?}
  POST /__control/records/switches       {name: value}: no_transcript_page (true, or a list of
                                         meeting ids), no_turns_page,
                                         ask_no_receipt, ask_pending_reads (n status reads answer
                                         "pending" first), ask_drop (n asks are stored, then the
                                         connection closes without an answer), ask_fail_after_store (n
                                         asks are stored, then answer 502), ask_status_fail (n
                                         status reads answer 503), turns_snapshot_drift (turn pages
                                         after the first carry another snapshot), email_fail (list of
                                         addresses), attachment_no_length (content streamed without
                                         Content-Length), deletion_outcome, deletion_blocked, profile_fail (n profile
                                         writes answer 500)
  GET  /__control/records/state          asks, emails, uploads (multipart records), profiles,
                                         deletion, regenerations
"""

import asyncio
import base64
import datetime
import hashlib
import json
import time
import uuid

from aiohttp import web

from tests.service.routes_meetings import _authorised, _body, _guard, _meetings  # one bearer rule for both
from tests.service.routes_profiles import PROFILES_KEY

KEY = "virel_records_state"


def _now_ms():
    return int(time.time() * 1000)


def _iso_now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


class Records:
    def __init__(self):
        self.reset()

    def reset(self):
        self.lines = {}          # meeting id -> [line]
        self.next_line_id = 1
        self.replace_from = {}   # meeting id -> from_ms of a replacement not yet reported
        self.turns = {}          # meeting id -> [turn]
        self.next_turn_id = 1
        self.asks = {}           # request id -> {meeting_id, status, result, context, question}
        self.pending_reads = {}  # request id -> status reads still to answer "pending"
        self.attachments = {}    # attachment id -> {meeting_id, file_name, media_type, data, text}
        self.uploads = []        # multipart records
        self.emails = []
        self.email_answers = {}  # idempotency key -> answer
        self.regenerations = {}  # meeting id -> [request bodies]
        self.used_today = {}     # meeting id -> counted regenerations
        self.docs = {}           # profile id -> [doc]
        self.quota = {}          # profile id -> max bytes
        self.consents = []
        self.sessions = [
            {"id": "s-current", "current": True, "device": "virel-assistant"},
            {"id": "s-other", "current": False, "device": "browser"},
        ]
        self.account_deleted = False
        self.deletion = None     # {state, outcome, key, reads}
        self.deletion_requests = []
        self.switches = {}
        self.segments = {}       # (meeting id, channel, stream id) -> segment being heard

    def dump(self):
        def by_text_key(table):
            return {k: v for k, v in table.items() if isinstance(k, str)}
        return {
            "lines": by_text_key(self.lines), "next_line_id": self.next_line_id,
            "turns": by_text_key(self.turns), "next_turn_id": self.next_turn_id,
            "asks": by_text_key(self.asks), "used_today": by_text_key(self.used_today),
            "attachments": {k: {**v, "data": base64.b64encode(v["data"]).decode()}
                            for k, v in by_text_key(self.attachments).items()},
            "docs": by_text_key(self.docs), "quota": by_text_key(self.quota), "consents": self.consents,
            "sessions": self.sessions, "account_deleted": self.account_deleted,
            "email_answers": by_text_key(self.email_answers),
        }

    def load(self, data):
        self.lines = dict(data.get("lines") or {})
        self.next_line_id = int(data.get("next_line_id") or 1)
        self.turns = dict(data.get("turns") or {})
        self.next_turn_id = int(data.get("next_turn_id") or 1)
        self.asks = dict(data.get("asks") or {})
        self.used_today = dict(data.get("used_today") or {})
        self.attachments = {k: {**v, "data": base64.b64decode(v.get("data") or "")}
                            for k, v in (data.get("attachments") or {}).items()}
        self.docs = dict(data.get("docs") or {})
        self.quota = dict(data.get("quota") or {})
        self.consents = list(data.get("consents") or [])
        if isinstance(data.get("sessions"), list):
            self.sessions = data["sessions"]
        self.account_deleted = bool(data.get("account_deleted"))
        self.email_answers = dict(data.get("email_answers") or {})


def _records(request):
    return request.app[KEY]


def _meeting(request):
    """The meeting record of the path's id, or None."""
    return _meetings(request).records.get(request.match_info["id"])


def _not_found():
    return web.json_response({"detail": "Meeting not found"}, status=404)


def _switch_count(r, name):
    """Consumes one use of a counting switch; True while uses were left."""
    left = r.switches.get(name) or 0
    if left > 0:
        r.switches[name] = left - 1
        return True
    return False


def _receipt(meeting_id):
    digest = hashlib.sha256(("snapshot:" + meeting_id).encode()).hexdigest()
    return {"version": "full-v1", "mode": "full", "complete": True, "snapshot_sha256": digest}


# ---- meeting record and summary ----

@_guard
async def patch_meeting(request):
    record = _meeting(request)
    if record is None:
        return _not_found()
    body = _body(request)
    if "title" in body:
        record["title"] = body["title"]
    if "summary" in body:
        record["summary"] = json.dumps(body["summary"], ensure_ascii=False)
        record["summary_status"] = "ready"
    return web.json_response(_meetings(request).record_view(record["id"]))


def _made_summary(instruction, detail_level):
    overview = "Обсудили план работ."
    if instruction:
        overview += " Учтено: " + instruction
    return {
        "overview": overview,
        "highlights": ["Сроки согласованы"],
        "discussed": ["План работ", "Сроки"],
        "decisions": ["Начать в понедельник"],
        "open_questions": [],
        "tasks": [{"text": "Подготовить смету", "done": False, "assignee": "Ирина"}],
        "detail_level": detail_level,
    }


@_guard
async def regenerate_summary(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    meeting_id = record["id"]
    body = _body(request)
    r.regenerations.setdefault(meeting_id, []).append(body)
    initial = body.get("initial") is True
    used = r.used_today.get(meeting_id, 0)
    if not initial and used >= 3:
        return web.json_response({"detail": {"code": "summary_limit", "message": "3 per day"}}, status=429)
    if not initial:
        used += 1
        r.used_today[meeting_id] = used
    summary = _made_summary(body.get("instruction") or "", body.get("detail_level") or "standard")
    record["summary"] = json.dumps(summary, ensure_ascii=False)
    record["summary_status"] = "ready"
    record["summary_remaining_today"] = 3 - used
    return web.json_response({"summary": summary, "remaining_today": 3 - used})


# ---- transcript ----

def _visible_lines(r, meeting_id, include_drafts):
    lines = r.lines.get(meeting_id, [])
    if not include_drafts:
        lines = [line for line in lines if line.get("is_final", True)]
    return sorted(lines, key=lambda line: (line["ts_ms"], line["id"]))


def _limit(request, default, top):
    try:
        value = int(request.query.get("limit", default))
    except ValueError:
        value = default
    return max(1, min(value, top))


def _cursor_id(text, prefix):
    if not text or not text.startswith(prefix):
        return None
    try:
        return int(text[len(prefix):])
    except ValueError:
        return None


def _pages_refused(r, meeting_id):
    """Switch no_transcript_page: true for every meeting, or a list of the meetings it applies to."""
    refused = r.switches.get("no_transcript_page")
    if isinstance(refused, list):
        return meeting_id in refused
    return bool(refused)


@_guard
async def transcript_page(request):
    r = _records(request)
    record = _meeting(request)
    if record is None or _pages_refused(r, record["id"]):
        return _not_found()
    meeting_id = record["id"]
    lines = _visible_lines(r, meeting_id, request.query.get("include_drafts") == "true")
    limit = _limit(request, 200, 1000)
    before = request.query.get("before")
    after = request.query.get("after")
    answer = {"replace_snapshot": False, "replace_from_ms": None}
    if after is not None:
        last = _cursor_id(after, "a")
        if last is None:
            return web.json_response({"detail": "bad cursor"}, status=400)
        newer = [line for line in lines if line["id"] > last]
        page = newer[:limit]
        answer["has_more_newer"] = len(newer) > len(page)
        answer["has_more_older"] = False
        if meeting_id in r.replace_from:
            answer["replace_snapshot"] = True
            answer["replace_from_ms"] = r.replace_from.pop(meeting_id)
            page = [line for line in lines if line["ts_ms"] >= answer["replace_from_ms"]]
            answer["has_more_newer"] = False
    else:
        if before is not None:
            first = _cursor_id(before, "b")
            if first is None:
                return web.json_response({"detail": "bad cursor"}, status=400)
            index = next((i for i, line in enumerate(lines) if line["id"] == first), len(lines))
            older = lines[:index]
        else:
            older = lines
            r.replace_from.pop(meeting_id, None)
        page = older[-limit:]
        answer["has_more_older"] = len(older) > len(page)
        answer["has_more_newer"] = False
    last_id = max((line["id"] for line in r.lines.get(meeting_id, [])), default=0)
    answer.update({
        "lines": page,
        "total": len(lines),
        "base_ts_ms": lines[0]["ts_ms"] if lines else None,
        "older_cursor": ("b%d" % page[0]["id"]) if page and answer["has_more_older"] else None,
        "live_cursor": "a%d" % (page[-1]["id"] if after is not None and page else last_id),
    })
    return web.json_response(answer)


@_guard
async def transcript_full(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    meeting_id = record["id"]
    lines = _visible_lines(r, meeting_id, request.query.get("include_drafts") == "true")
    if _pages_refused(r, meeting_id):
        # A service without pages knows only the plain list.
        return web.json_response(lines[:_limit(request, 10000, 10000)])
    page = lines[:_limit(request, len(lines) or 1, 1_000_000)] if "limit" in request.query else lines
    r.replace_from.pop(meeting_id, None)  # a full read is a fresh snapshot
    left_out = [line["id"] for line in lines[len(page):]]
    if left_out:
        live_from = min(left_out) - 1
    else:
        live_from = max((line["id"] for line in r.lines.get(meeting_id, [])), default=0)
    return web.json_response({
        "lines": page,
        "total": len(lines),
        "base_ts_ms": lines[0]["ts_ms"] if lines else None,
        "older_cursor": None,
        "live_cursor": "a%d" % live_from,
        "has_more_older": False,
        "has_more_newer": bool(left_out),
        "replace_snapshot": False,
        "replace_from_ms": None,
    })


# ---- the relay's transcript ----

MARKERS = ("<fin>", "<end>")


def _joined(tokens):
    text = ""
    for token in tokens:
        piece = token["text"]
        if text and not text[-1].isspace() and not piece[:1].isspace():
            text += " "
        text += piece
    return text.strip()


def _close_segment(r, key):
    pending = r.segments.pop(key, None)
    if pending is None or not pending["tokens"]:
        return None
    meeting_id, channel, stream_id = key
    tokens = pending["tokens"]
    text = _joined(tokens)
    if not text:
        return None
    first = tokens[0]
    line = {
        "id": r.next_line_id,
        "meeting_id": meeting_id,
        "channel": channel,
        "text": text,
        "is_final": True,
        "ts_ms": pending["ts_ms"],
        "recording_ms": first.get("recording_ms") if isinstance(first.get("recording_ms"), int) else None,
        "stream_id": stream_id,
        "segment_id": pending["segment_id"],
        "source_event_ids": [t["event_id"] for t in tokens if isinstance(t.get("event_id"), str)],
        "stream_complete": False,
        "speaker": first.get("speaker") if isinstance(first.get("speaker"), str) else None,
        "speaker_number": first.get("speaker_number") if isinstance(first.get("speaker_number"), int) else None,
    }
    r.next_line_id += 1
    r.lines.setdefault(meeting_id, []).append(line)
    return line


def relay_tokens(app, meeting_id, channel, stream_id, tokens):
    """Final tokens the relay sent for a meeting; a segment becomes a line once it has ended."""
    if not isinstance(meeting_id, str) or not meeting_id or not isinstance(stream_id, str):
        return
    r = app[KEY]
    key = (meeting_id, channel, stream_id)
    for token in tokens if isinstance(tokens, list) else []:
        if not isinstance(token, dict) or token.get("is_final") is not True or not isinstance(token.get("text"), str):
            continue
        if token["text"].strip() in MARKERS:
            _close_segment(r, key)
            continue
        segment = token.get("segment_id")
        pending = r.segments.get(key)
        if pending is not None and pending["segment_id"] != segment:
            _close_segment(r, key)
            pending = None
        if pending is None:
            pending = r.segments[key] = {"segment_id": segment, "tokens": [], "ts_ms": _now_ms()}
        pending["tokens"].append(token)
    app["standin_state"].touch()


def relay_stream_ended(app, meeting_id, channel, stream_id):
    """The relay attempt is over: its last segment is written and its lines marked complete."""
    if not isinstance(meeting_id, str) or not isinstance(stream_id, str):
        return
    r = app[KEY]
    _close_segment(r, (meeting_id, channel, stream_id))
    for line in r.lines.get(meeting_id, []):
        if line.get("stream_id") == stream_id:
            line["stream_complete"] = True
    app["standin_state"].touch()


# ---- the summary made at finish ----

def _speaker_of(line):
    return "Я" if line.get("channel") == "M" else "Собеседник"


def _short(text, most=160):
    return text if len(text) <= most else text[: most - 1].rstrip() + "…"


def summary_from_lines(lines, duration_sec):
    """A classic summary drawn from what was said (no language model here: quotes and counts)."""
    said = [line for line in lines if line.get("is_final", True) and str(line.get("text", "")).strip()]
    if not said:
        return None
    minutes = max(1, round((duration_sec or 0) / 60)) if duration_sec else None
    words = sum(len(str(line["text"]).split()) for line in said)
    overview = "Прозвучало реплик: %d, слов: %d." % (len(said), words)
    if minutes:
        overview = "Встреча длилась %d мин. " % minutes + overview
    quoted = ["%s: «%s»" % (_speaker_of(line), _short(str(line["text"]).strip())) for line in said]
    return {
        "overview": overview,
        "highlights": ["Последнее, что прозвучало: " + quoted[-1]],
        "discussed": quoted[:5],
        "decisions": [],
        "open_questions": [q for q in quoted if q.endswith("?»")][:3],
        "tasks": [],
    }


def _on_cleared(app, meeting_id):
    r = app[KEY]
    r.lines.pop(meeting_id, None)
    for key in [k for k in r.segments if k[0] == meeting_id]:
        r.segments.pop(key, None)


def _on_finished(app, meeting_id):
    r = app[KEY]
    for key in [k for k in r.segments if k[0] == meeting_id]:
        _close_segment(r, key)
    record = app["meetings"].records.get(meeting_id)
    if record is None or record.get("summary"):
        return
    summary = summary_from_lines(_visible_lines(r, meeting_id, False), record.get("duration_sec"))
    if summary is None:
        return
    record["summary"] = json.dumps(summary, ensure_ascii=False)
    record["summary_status"] = "ready"
    if not str(record.get("title") or "").strip():
        started = record.get("started_at") or _iso_now()
        try:
            moment = datetime.datetime.fromisoformat(started.replace("Z", "+00:00")).astimezone()
            record["title"] = "Встреча " + moment.strftime("%d.%m.%Y %H:%M")
        except ValueError:
            record["title"] = "Встреча"


# ---- chat turns ----

def _turns_snapshot(turns):
    return hashlib.sha256(json.dumps([t["id"] for t in turns]).encode()).hexdigest()


@_guard
async def turns_page(request):
    r = _records(request)
    record = _meeting(request)
    if record is None or r.switches.get("no_turns_page"):
        return _not_found()
    turns = sorted(r.turns.get(record["id"], []), key=lambda t: (t["ts_ms"], t["id"]))
    limit = _limit(request, 500, 500)
    after = request.query.get("after")
    if after is not None:
        last = _cursor_id(after, "t")
        if last is None:
            return web.json_response({"detail": "bad cursor"}, status=400)
        index = next((i + 1 for i, t in enumerate(turns) if t["id"] == last), len(turns))
        rest = turns[index:]
    else:
        rest = turns
    page = rest[:limit]
    more = len(rest) > len(page)
    snapshot = _turns_snapshot(turns)
    if after is not None and r.switches.get("turns_snapshot_drift"):
        snapshot = hashlib.sha256(("drift:" + snapshot).encode()).hexdigest()
    return web.json_response({
        "turns": page,
        "snapshot": snapshot,
        "next_cursor": ("t%d" % page[-1]["id"]) if more else None,
    })


@_guard
async def turns_legacy(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    turns = sorted(r.turns.get(record["id"], []), key=lambda t: (t["ts_ms"], t["id"]))
    try:
        offset = max(0, int(request.query.get("offset", 0)))
    except ValueError:
        offset = 0
    return web.json_response(turns[offset:offset + _limit(request, 1000, 1000)])


def _new_turn(r, meeting_id, button, question, response, attachments=None, ts_ms=None):
    turn = {
        "id": r.next_turn_id,
        "meeting_id": meeting_id,
        "ts_ms": ts_ms if ts_ms is not None else _now_ms(),
        "button": button,
        "question": question,
        "response": response,
        "sources": [],
        "attachments": attachments or [],
    }
    r.next_turn_id += 1
    r.turns.setdefault(meeting_id, []).append(turn)
    return turn


# ---- questions ----

def _answer_for(r, meeting_id, question, attachments=None):
    lines = _visible_lines(r, meeting_id, False)
    sources = [{k: line.get(k) for k in ("id", "ts_ms", "channel", "speaker", "speaker_number", "text")}
               for line in lines[:2]]
    text = "Ответ на вопрос «%s»." % question
    turn = _new_turn(r, meeting_id, "ask", question, text, attachments)
    turn["sources"] = sources
    context = None if r.switches.get("ask_no_receipt") else _receipt(meeting_id)
    return {
        "id": turn["id"],
        "answer": text,
        "asked_at": _iso_now(),
        "sources": sources,
        "attachments": attachments or [],
        "context": context,
    }


async def _drop(request):
    request.transport.close()
    raise asyncio.CancelledError()


def _store_ask(r, request_id, meeting_id, question, result):
    r.asks[request_id] = {"meeting_id": meeting_id, "question": question, "status": "completed",
                          "result": result, "context": result.get("context")}
    pending = r.switches.get("ask_pending_reads") or 0
    if pending:
        r.pending_reads[request_id] = pending


@_guard
async def ask(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    body = _body(request)
    question = body.get("question")
    if not isinstance(question, str) or not question.strip():
        return web.json_response({"detail": "question required"}, status=422)
    full = request.path.endswith("/full-context")
    request_id = body.get("client_request_id")
    if full and (body.get("context_contract") != "full-v1" or not isinstance(request_id, str)):
        return web.json_response({"detail": {"code": "coach_context_not_started"}}, status=400)
    if isinstance(request_id, str) and request_id in r.asks:
        stored = r.asks[request_id]
        if stored["meeting_id"] != record["id"]:
            return web.json_response({"detail": "request id belongs to another meeting"}, status=409)
        return web.json_response(stored["result"])
    result = _answer_for(r, record["id"], question)
    if isinstance(request_id, str):
        _store_ask(r, request_id, record["id"], question, result)
    if _switch_count(r, "ask_drop"):
        await _drop(request)
    if _switch_count(r, "ask_fail_after_store"):
        return web.json_response({"detail": "upstream timeout"}, status=502)
    return web.json_response(result)


@_guard
async def ask_status(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    stored = r.asks.get(request.match_info["rid"])
    if stored is None or stored["meeting_id"] != record["id"]:
        return web.json_response({"detail": "request not found"}, status=404)
    rid = request.match_info["rid"]
    if _switch_count(r, "ask_status_fail"):
        return web.json_response({"detail": "status store unavailable"}, status=503)
    if r.pending_reads.get(rid):
        r.pending_reads[rid] -= 1
        return web.json_response({"status": "pending", "result": None, "context": None})
    return web.json_response({"status": stored["status"], "result": stored["result"], "context": stored["context"]})


async def _read_parts(request):
    """Every part of a multipart body: its record, and its data."""
    reader = await request.multipart()
    parts = []
    while True:
        part = await reader.next()
        if part is None:
            break
        data = await part.read(decode=False)
        parts.append(({
            "name": part.name,
            "filename": part.filename,
            "content_disposition": part.headers.get("Content-Disposition"),
            "content_type": part.headers.get("Content-Type"),
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
        }, bytes(data)))
    records = [p[0] for p in parts]
    request["record"]["multipart_parts"] = records
    return parts


@_guard
async def ask_with_attachments(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    parts = await _read_parts(request)
    r.uploads.append({"path": request.path, "authorization": request.headers.get("Authorization"),
                      "headers": dict(request.headers), "parts": [p[0] for p in parts]})
    fields = {p[0]["name"]: p[1].decode("utf-8", "replace") for p in parts if p[0]["filename"] is None}
    files = [p for p in parts if p[0]["name"] == "files"]
    full = request.path.endswith("/full-context")
    request_id = fields.get("client_request_id")
    if full and (fields.get("context_contract") != "full-v1" or not request_id):
        return web.json_response({"detail": {"code": "coach_context_not_started"}}, status=400)
    if not files:
        return web.json_response({"detail": "files required"}, status=422)
    if request_id and request_id in r.asks:
        return web.json_response(r.asks[request_id]["result"])
    attachments = []
    for meta, data in files:
        attachment_id = str(uuid.uuid4())
        r.attachments[attachment_id] = {
            "meeting_id": record["id"], "file_name": meta["filename"] or "",
            "media_type": meta["content_type"] or "application/octet-stream", "data": data,
            "text": data.decode("utf-8", "replace") if (meta["content_type"] or "").startswith("text/") else "",
        }
        attachments.append({"id": attachment_id, "file_name": meta["filename"] or "",
                            "media_type": meta["content_type"], "size_bytes": len(data)})
    result = _answer_for(r, record["id"], fields.get("question", ""), attachments)
    if request_id:
        _store_ask(r, request_id, record["id"], fields.get("question", ""), result)
    if _switch_count(r, "ask_drop"):
        await _drop(request)
    if _switch_count(r, "ask_fail_after_store"):
        return web.json_response({"detail": "upstream timeout"}, status=502)
    return web.json_response(result)


def _attachment(request):
    record = _meeting(request)
    if record is None:
        return None
    found = _records(request).attachments.get(request.match_info["aid"])
    if found is None or found["meeting_id"] != record["id"]:
        return None
    return found


@_guard
async def attachment_text(request):
    found = _attachment(request)
    if found is None:
        return web.json_response({"detail": "Attachment not found"}, status=404)
    return web.json_response({"text": found["text"], "file_name": found["file_name"]})


@_guard
async def attachment_content(request):
    found = _attachment(request)
    if found is None:
        return web.json_response({"detail": "Attachment not found"}, status=404)
    if _records(request).switches.get("attachment_no_length"):
        response = web.StreamResponse(headers={"Content-Type": found["media_type"]})
        response.enable_chunked_encoding()
        await response.prepare(request)
        data = found["data"]
        for at in range(0, len(data), 1 << 20):
            await response.write(data[at:at + (1 << 20)])
        await response.write_eof()
        return response
    return web.Response(body=found["data"], content_type=found["media_type"].split(";")[0])


# ---- e-mail ----

@_guard
async def email(request):
    r = _records(request)
    record = _meeting(request)
    if record is None:
        return _not_found()
    body = _body(request)
    recipients = body.get("recipients")
    if not isinstance(recipients, list) or not recipients:
        return web.json_response({"detail": "recipients required"}, status=422)
    key = body.get("idempotency_key")
    if isinstance(key, str) and key in r.email_answers:
        return web.json_response(r.email_answers[key])
    failing = set(r.switches.get("email_fail") or [])
    failed = [address for address in recipients if address in failing]
    answer = {"status": "partial" if failed else "sent", "failed_recipients": failed}
    r.emails.append({"meeting_id": record["id"], "body": body, "answer": answer})
    if isinstance(key, str):
        r.email_answers[key] = answer
    return web.json_response(answer)


# ---- profiles ----

PROFILE_FIELDS = ("id", "name", "prompt", "notes_template", "is_auto", "is_default", "is_active", "sort_order")
PROFILE_TYPES = {"name": str, "prompt": str, "is_auto": bool, "is_default": bool, "is_active": bool,
                 "sort_order": int}


def _sections(value):
    """The summary sections as the editor reads them, or None when they are not a list of sections."""
    if not isinstance(value, list):
        return None
    sections = []
    for item in value:
        if not isinstance(item, dict) or not isinstance(item.get("title"), str):
            return None
        hint = item.get("hint", "")
        if hint is None:
            hint = ""
        if not isinstance(hint, str):
            return None
        sections.append({"title": item["title"], "hint": hint})
    return sections


def _profile_fields(given):
    """The known profile fields of a write, typed as the pages read them; (fields, bad field name)."""
    fields = {}
    for key, value in given.items():
        if key not in PROFILE_FIELDS or key == "id":
            continue
        if key == "notes_template":
            if value is not None:
                value = _sections(value)
                if value is None:
                    return None, key
        elif isinstance(value, bool) and PROFILE_TYPES[key] is int or not isinstance(value, PROFILE_TYPES[key]):
            return None, key
        fields[key] = value
    return fields, None


def _bad_field(name):
    return web.json_response({"detail": "%s has the wrong type" % name}, status=422)


def _profile(fields, sort_order):
    # notes_template null: the profile has never had its own summary sections.
    profile = {"id": str(uuid.uuid4()), "name": "", "prompt": "", "notes_template": None, "is_auto": False,
               "is_default": False, "is_active": False, "sort_order": sort_order}
    profile.update(fields)
    return profile


def _profiles(request):
    return request.app[PROFILES_KEY]["list"]


def _find_profile(request, profile_id):
    return next((p for p in _profiles(request) if p.get("id") == profile_id), None)


@_guard
async def create_profile(request):
    r = _records(request)
    if _switch_count(r, "profile_fail"):
        return web.json_response({"detail": "profile store unavailable"}, status=500)
    fields, bad = _profile_fields(_body(request))
    if bad:
        return _bad_field(bad)
    profile = _profile(fields, len(_profiles(request)))
    _profiles(request).append(profile)
    return web.json_response(profile, status=201)


@_guard
async def patch_profile(request):
    r = _records(request)
    profile = _find_profile(request, request.match_info["pid"])
    if profile is None:
        return web.json_response({"detail": "Profile not found"}, status=404)
    if _switch_count(r, "profile_fail"):
        return web.json_response({"detail": "profile store unavailable"}, status=500)
    fields, bad = _profile_fields(_body(request))
    if bad:
        return _bad_field(bad)
    profile.update(fields)
    return web.json_response(profile)


@_guard
async def delete_profile(request):
    profile = _find_profile(request, request.match_info["pid"])
    if profile is None:
        return web.json_response({"detail": "Profile not found"}, status=404)
    _profiles(request).remove(profile)
    return web.Response(status=204)


@_guard
async def set_active_profile(request):
    profile = _find_profile(request, request.match_info["pid"])
    if profile is None:
        return web.json_response({"detail": "Profile not found"}, status=404)
    for p in _profiles(request):
        p["is_active"] = p is profile
    return web.json_response(profile)


# ---- knowledge base ----

def _kb_profile(request):
    profile_id = request.query.get("profile_id")
    return profile_id if profile_id else None


@_guard
async def kb_docs(request):
    profile_id = _kb_profile(request)
    if profile_id is None:
        return web.json_response({"detail": "profile_id required"}, status=422)
    docs = _records(request).docs.get(profile_id, [])
    return web.json_response({"docs": [{k: d[k] for k in ("doc_id", "doc_name", "chunks", "bytes")} for d in docs]})


@_guard
async def kb_usage(request):
    r = _records(request)
    profile_id = _kb_profile(request)
    if profile_id is None:
        return web.json_response({"detail": "profile_id required"}, status=422)
    used = sum(d["bytes"] for d in r.docs.get(profile_id, []))
    return web.json_response({"used_bytes": used, "max_bytes": r.quota.get(profile_id, 50 * 1024 * 1024)})


def _kb_doc(request):
    profile_id = _kb_profile(request)
    docs = _records(request).docs.get(profile_id or "", [])
    return next((d for d in docs if d["doc_id"] == request.match_info["doc"]), None), docs


@_guard
async def kb_doc_text(request):
    doc, _ = _kb_doc(request)
    if doc is None:
        return web.json_response({"detail": "Документ не найден"}, status=404)
    return web.json_response({"doc_name": doc["doc_name"], "text": doc.get("text", "")})


@_guard
async def kb_delete(request):
    doc, docs = _kb_doc(request)
    if doc is None:
        return web.json_response({"detail": "Документ не найден"}, status=404)
    docs.remove(doc)
    return web.Response(status=204)


@_guard
async def kb_upload(request):
    r = _records(request)
    parts = await _read_parts(request)
    r.uploads.append({"path": request.path, "authorization": request.headers.get("Authorization"),
                      "headers": dict(request.headers), "parts": [p[0] for p in parts]})
    fields = {p[0]["name"]: p[1] for p in parts}
    profile_id = fields.get("profile_id", b"").decode("utf-8", "replace")
    file_part = next((p for p in parts if p[0]["name"] == "file"), None)
    if not profile_id or file_part is None:
        return web.json_response({"detail": "file and profile_id required"}, status=422)
    meta, data = file_part
    docs = r.docs.setdefault(profile_id, [])
    if sum(d["bytes"] for d in docs) + len(data) > r.quota.get(profile_id, 50 * 1024 * 1024):
        return web.json_response({"detail": "Превышен объём базы знаний профиля."}, status=413)
    doc = {"doc_id": "doc-%s" % uuid.uuid4().hex[:12], "doc_name": meta["filename"] or "",
           "chunks": max(1, len(data) // 2000), "bytes": len(data),
           "text": data.decode("utf-8", "replace")}
    docs.append(doc)
    return web.json_response({k: doc[k] for k in ("doc_id", "doc_name", "chunks", "bytes")}, status=201)


# ---- legal and account ----

LEGAL_VERSION = "2026-01"


@_guard
async def legal_current(request):
    return web.json_response({"version": LEGAL_VERSION, "documents": ["terms", "privacy"]})


@_guard
async def legal_mine(request):
    return web.json_response({"accepted": _records(request).consents})


@_guard
async def legal_accept(request):
    r = _records(request)
    body = _body(request)
    r.consents.append({"version": body.get("version", LEGAL_VERSION), "accepted_at": _iso_now()})
    return web.json_response({"ok": True, "version": body.get("version", LEGAL_VERSION)})


@_guard
async def account_usage(request):
    return web.json_response({"minutes_used": 42, "minutes_limit": 600, "period_end": "2027-01-01T00:00:00Z"})


@_guard
async def account_sessions(request):
    return web.json_response({"sessions": _records(request).sessions})


@_guard
async def account_revoke_others(request):
    r = _records(request)
    revoked = len([s for s in r.sessions if not s["current"]])
    r.sessions = [s for s in r.sessions if s["current"]]
    return web.json_response({"revoked": revoked})


@_guard
async def account_session_delete(request):
    r = _records(request)
    sid = request.match_info["sid"]
    if not any(s["id"] == sid for s in r.sessions):
        return web.json_response({"detail": "Session not found"}, status=404)
    r.sessions = [s for s in r.sessions if s["id"] != sid]
    return web.Response(status=204)


@_guard
async def account_delete(request):
    _records(request).account_deleted = True
    return web.Response(status=204)


# ---- account deletion ----

def _deletion_view(d):
    return {"state": d["state"], "outcome": d["outcome"], "retryable": False, "last_error_code": None,
            "billing_receipt": None}


def _note_deletion(request):
    _records(request).deletion_requests.append({
        "method": request.method, "path": request.path,
        "idempotency_key": request.headers.get("Idempotency-Key"),
        "reauth_token": request.headers.get("X-Deletion-Reauth-Token"),
        "authorization": request.headers.get("Authorization"),
    })


@_guard
async def deletion_preflight(request):
    r = _records(request)
    _note_deletion(request)
    # Nothing blocks a start unless a test asks for the blocked answer (an organisation owner).
    blocked = bool(r.switches.get("deletion_blocked"))
    return web.json_response({"preflight_token": "preflight-1", "can_start": not blocked, "products": [],
                              "card_consequence": "none", "in_flight_charge": False,
                              "meetings": 3, "subscription_active": False})


@_guard
async def deletion_start(request):
    r = _records(request)
    _note_deletion(request)
    key = request.headers.get("Idempotency-Key")
    if not key:
        return web.json_response({"detail": {"code": "IDEMPOTENCY_KEY_REQUIRED"}}, status=400)
    if not request.headers.get("X-Deletion-Reauth-Token"):
        return web.json_response({"detail": {"code": "REAUTH_REQUIRED"}}, status=403)
    body = _body(request)
    if body.get("confirmed") is not True:
        return web.json_response({"detail": {"code": "CONFIRMATION_REQUIRED"}}, status=422)
    if r.deletion is None or r.deletion["key"] != key:
        r.deletion = {"state": "requested", "outcome": "running", "key": key}
    return web.json_response(_deletion_view(r.deletion))


@_guard
async def deletion_status(request):
    r = _records(request)
    _note_deletion(request)
    d = r.deletion
    if d is None:
        return web.json_response({"detail": {"code": "DELETION_SAGA_NOT_FOUND"}}, status=404)
    if d["outcome"] == "running":
        if d["state"] == "requested":
            d["state"] = "running"
        else:
            d["state"] = "completed"
            d["outcome"] = r.switches.get("deletion_outcome") or "completed"
    return web.json_response(_deletion_view(d))


@_guard
async def deletion_resume(request):
    r = _records(request)
    _note_deletion(request)
    if r.deletion is None:
        return web.json_response({"detail": {"code": "DELETION_SAGA_NOT_FOUND"}}, status=404)
    r.deletion["outcome"] = "running"
    return web.json_response(_deletion_view(r.deletion))


# ---- control ----

async def _json(request):
    try:
        data = await request.json()
    except ValueError:
        data = None
    return data if isinstance(data, dict) else {}


async def control_meeting(request):
    data = await _json(request)
    record = _meetings(request).records.get(data.get("id"))
    if record is None:
        return web.json_response({"error": "unknown meeting"}, status=404)
    record.update({k: v for k, v in data.items() if k != "id"})
    return web.json_response(record)


def _add_lines(r, meeting_id, lines):
    added = []
    for given in lines:
        line = {
            "id": r.next_line_id,
            "ts_ms": given.get("ts_ms", _now_ms()),
            "channel": given.get("channel", "K"),
            "speaker": given.get("speaker"),
            "speaker_number": given.get("speaker_number"),
            "text": given.get("text", ""),
            "is_final": given.get("is_final", True),
        }
        if "recording_ms" in given:
            line["recording_ms"] = given["recording_ms"]
        r.next_line_id += 1
        r.lines.setdefault(meeting_id, []).append(line)
        added.append(line)
    return added


async def control_lines(request):
    data = await _json(request)
    added = _add_lines(_records(request), data.get("meeting_id"), data.get("lines") or [])
    return web.json_response({"lines": added})


async def control_replace(request):
    r = _records(request)
    data = await _json(request)
    meeting_id = data.get("meeting_id")
    from_ms = int(data.get("from_ms", 0))
    r.lines[meeting_id] = [line for line in r.lines.get(meeting_id, []) if line["ts_ms"] < from_ms]
    added = _add_lines(r, meeting_id, data.get("lines") or [])
    r.replace_from[meeting_id] = from_ms
    return web.json_response({"lines": added})


async def control_turns(request):
    r = _records(request)
    data = await _json(request)
    meeting_id = data.get("meeting_id")
    added = []
    for given in data.get("turns") or []:
        turn = _new_turn(r, meeting_id, given.get("button", "ask"), given.get("question"),
                         given.get("response", ""), given.get("attachments"), given.get("ts_ms"))
        turn["sources"] = given.get("sources", [])
        added.append(turn)
    return web.json_response({"turns": added})


async def control_attachment(request):
    r = _records(request)
    data = await _json(request)
    attachment_id = data.get("id") or str(uuid.uuid4())
    if "data_base64" in data:
        content = base64.b64decode(data["data_base64"])
    else:
        content = b"a" * int(data.get("size", 0))
    r.attachments[attachment_id] = {
        "meeting_id": data.get("meeting_id"), "file_name": data.get("file_name", ""),
        "media_type": data.get("media_type", "application/octet-stream"), "data": content,
        "text": data.get("text", ""),
    }
    return web.json_response({"id": attachment_id})


async def control_documents(request):
    r = _records(request)
    data = await _json(request)
    profile_id = data.get("profile_id")
    r.docs[profile_id] = [dict(d) for d in data.get("docs") or []]
    if "max_bytes" in data:
        r.quota[profile_id] = data["max_bytes"]
    return web.json_response({"docs": r.docs[profile_id]})


async def control_switches(request):
    r = _records(request)
    r.switches.update(await _json(request))
    return web.json_response(r.switches)


async def control_state(request):
    r = _records(request)
    return web.json_response({
        "asks": r.asks, "emails": r.emails, "uploads": r.uploads, "profiles": _profiles(request),
        "deletion": r.deletion, "deletion_requests": r.deletion_requests, "regenerations": r.regenerations,
        "account_deleted": r.account_deleted, "consents": r.consents,
    })


def register(app, state):
    records = Records()
    app[KEY] = records
    state.on_reset(records.reset)
    state.persisted("records", records.dump, records.load)
    app["meetings"].finish_hooks.append(lambda meeting_id: _on_finished(app, meeting_id))
    app["meetings"].clear_hooks.append(lambda meeting_id: _on_cleared(app, meeting_id))
    m = "/api/meetings/{id}"
    app.router.add_patch(m, patch_meeting)
    app.router.add_post(m + "/regenerate-summary", regenerate_summary)
    app.router.add_get(m + "/transcript/page", transcript_page)
    app.router.add_get(m + "/transcript", transcript_full)
    app.router.add_get(m + "/turns/page", turns_page)
    app.router.add_get(m + "/turns", turns_legacy)
    app.router.add_post(m + "/ask", ask)
    app.router.add_post(m + "/ask/full-context", ask)
    app.router.add_get(m + "/ask/requests/{rid}", ask_status)
    app.router.add_post(m + "/ask-with-attachments", ask_with_attachments)
    app.router.add_post(m + "/ask-with-attachments/full-context", ask_with_attachments)
    app.router.add_get(m + "/attachments/{aid}/text", attachment_text)
    app.router.add_get(m + "/attachments/{aid}/content", attachment_content)
    app.router.add_post(m + "/email", email)
    app.router.add_post("/api/profiles", create_profile)
    app.router.add_patch("/api/profiles/{pid}", patch_profile)
    app.router.add_delete("/api/profiles/{pid}", delete_profile)
    app.router.add_post("/api/profiles/{pid}/set-active", set_active_profile)
    app.router.add_get("/api/kb/docs", kb_docs)
    app.router.add_get("/api/kb/usage", kb_usage)
    app.router.add_get("/api/kb/docs/{doc}/text", kb_doc_text)
    app.router.add_delete("/api/kb/docs/{doc}", kb_delete)
    app.router.add_post("/api/kb/upload", kb_upload)
    app.router.add_get("/api/v1/legal/current-version", legal_current)
    app.router.add_get("/api/v1/legal/my-consents", legal_mine)
    app.router.add_post("/api/v1/legal/accept", legal_accept)
    app.router.add_get("/api/account/usage", account_usage)
    app.router.add_get("/api/account/sessions", account_sessions)
    app.router.add_post("/api/account/sessions/revoke-others", account_revoke_others)
    app.router.add_delete("/api/account/sessions/{sid}", account_session_delete)
    app.router.add_delete("/api/account", account_delete)
    app.router.add_get("/api/account/deletion/preflight", deletion_preflight)
    app.router.add_post("/api/account/deletion/start", deletion_start)
    app.router.add_get("/api/account/deletion/status", deletion_status)
    app.router.add_post("/api/account/deletion/resume", deletion_resume)
    app.router.add_post("/__control/records/meeting", control_meeting)
    app.router.add_post("/__control/records/lines", control_lines)
    app.router.add_post("/__control/records/replace", control_replace)
    app.router.add_post("/__control/records/turns", control_turns)
    app.router.add_post("/__control/records/attachment", control_attachment)
    app.router.add_post("/__control/records/documents", control_documents)
    app.router.add_post("/__control/records/switches", control_switches)
    app.router.add_get("/__control/records/state", control_state)
