"""Meetings API of the stand-in: create, list, readback, delete, resume, finish, recovery, clear.

Every /api/meetings request needs an "Authorization: Bearer <token>" header (401 otherwise).
Unknown meetings answer 404 {"detail": "Meeting not found"} (or an HTML page with the switch
"html_404").

  POST   /api/meetings                 {output_locale?} -> a new active meeting (201); with the
                                       switch "conflict_meeting_id" set: 409
                                       {"detail": {"code": "meeting_already_active", "meeting_id"}};
                                       with "create_fails" set: that HTTP status
  GET    /api/meetings                 ?limit&offset&include_unfinished: newest first, a JSON list
  GET    /api/meetings/{id}            the record {id, title, status, started_at, ended_at,
                                       duration_sec, content_cleared_at, ...}; the switch
                                       "no_cleared_key" leaves content_cleared_at out
  DELETE /api/meetings/{id}            removes it (204)
  POST   /api/meetings/{id}/resume     makes a finished meeting active again; answers
                                       {transitioned, meeting}
  PATCH  /api/meetings/{id}/finish     {duration_sec?}: finished, ended_at now
  POST   /api/meetings/{id}/recovery   {duration_sec, expected_content_cleared_at, finish, tokens}:
                                       preflight/batch/finish; answers {closed_stream_ids,
                                       accepted_event_ids, finished, content_cleared_at}; 409 when
                                       the expected revision differs; the switch
                                       "no_recovery_endpoint" answers a plain-text 404
  POST   /api/meetings/{id}/clear      {duration_sec}: new clear revision, events and transcript dropped

Finishing (finish, or recovery with finish) runs the finish hooks of the other modules (the
summary of routes_records.py); records, events and persisted streams are kept in the state file.

Control (never recorded):
  POST /__control/meetings/seed        {id, status?, started_at?, ended_at?, duration_sec?,
                                       content_cleared_at?, title?}: create or replace a record
  GET  /__control/meetings/{id}        the record plus its uploaded "events" (by event_id) and
                                       "closed_stream_ids"
  POST /__control/meetings/{id}/closed {"stream_ids": [...]}: streams whose transcript the relay
                                       already persisted (the relay stand-in may fill
                                       state.relay_persisted[meeting_id] directly as well)
  POST /__control/meetings/switches    {name: value, ...}: conflict_meeting_id, html_404,
                                       no_cleared_key, no_recovery_endpoint, create_fails (an HTTP status)
"""

import datetime
import uuid

from aiohttp import web

STATE_KEY = "standin_state"


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _iso(moment):
    return moment.isoformat().replace("+00:00", "Z")


def _parse(text):
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, ValueError):
        return None


class Meetings:
    def __init__(self, state):
        self.state = state
        self.finish_hooks = []  # callables(meeting id) run when a meeting becomes finished
        self.clear_hooks = []   # callables(meeting id) run when a meeting's content is cleared
        self.reset()

    def finished(self, meeting_id):
        for hook in self.finish_hooks:
            hook(meeting_id)

    def cleared(self, meeting_id):
        for hook in self.clear_hooks:
            hook(meeting_id)

    def dump(self):
        return {
            "records": self.records, "order": self.order,
            "events": {k: v for k, v in self.events.items() if isinstance(k, str)},
            "relay_persisted": {k: sorted(v) for k, v in self.state.relay_persisted.items() if isinstance(k, str)},
        }

    def load(self, data):
        self.records = dict(data.get("records") or {})
        self.order = [i for i in data.get("order") or [] if i in self.records]
        self.order += [i for i in self.records if i not in self.order]
        self.events = dict(data.get("events") or {})
        self.state.relay_persisted = {k: set(v) for k, v in (data.get("relay_persisted") or {}).items()}

    def reset(self):
        self.records = {}
        self.events = {}
        self.order = []
        self.switches = {}
        # meeting id -> set of stream ids whose final transcript the relay persisted
        self.state.relay_persisted = {}

    def record_view(self, meeting_id):
        record = dict(self.records[meeting_id])
        if self.switches.get("no_cleared_key"):
            record.pop("content_cleared_at", None)
        return record

    def not_found(self):
        if self.switches.get("html_404"):
            return web.Response(status=404, text="<html><body>Not Found</body></html>", content_type="text/html")
        return web.json_response({"detail": "Meeting not found"}, status=404)

    def closed_streams(self, meeting_id):
        return sorted(self.state.relay_persisted.get(meeting_id, set()))


def _meetings(request):
    return request.app["meetings"]


def _authorised(request):
    header = request.headers.get("Authorization", "")
    return header.startswith("Bearer ") and len(header) > len("Bearer ")


def _guard(handler):
    async def wrapped(request):
        if not _authorised(request):
            return web.json_response({"detail": "not authenticated"}, status=401)
        return await handler(request)

    return wrapped


def _body(request):
    data = request["record"].get("json")
    return data if isinstance(data, dict) else {}


def _new_record(meeting_id, **fields):
    record = {
        "id": meeting_id,
        "title": "",
        "description": "",
        "status": "active",
        "started_at": _iso(_now()),
        "ended_at": None,
        "duration_sec": None,
        "content_cleared_at": None,
        "summary_status": None,
        "output_locale": "en",
    }
    record.update({k: v for k, v in fields.items() if k in record})
    return record


@_guard
async def create(request):
    m = _meetings(request)
    failing = m.switches.get("create_fails")
    if failing:
        return web.json_response({"detail": "creation failed", "request_id": "req-create"}, status=int(failing))
    conflict = m.switches.get("conflict_meeting_id")
    if conflict:
        return web.json_response(
            {"detail": {"code": "meeting_already_active", "meeting_id": conflict}}, status=409
        )
    meeting_id = str(uuid.uuid4())
    locale = _body(request).get("output_locale", "en")
    m.records[meeting_id] = _new_record(meeting_id, output_locale=locale)
    m.order.append(meeting_id)
    return web.json_response(m.record_view(meeting_id), status=201)


@_guard
async def list_meetings(request):
    m = _meetings(request)
    limit = int(request.query.get("limit", "50"))
    offset = int(request.query.get("offset", "0"))
    unfinished = request.query.get("include_unfinished") == "true"
    ids = [i for i in reversed(m.order) if unfinished or m.records[i]["status"] == "finished"]
    return web.json_response([m.record_view(i) for i in ids[offset : offset + limit]])


def _known(request):
    m = _meetings(request)
    meeting_id = request.match_info["id"]
    return m, meeting_id, meeting_id in m.records


@_guard
async def readback(request):
    m, meeting_id, known = _known(request)
    if not known:
        return m.not_found()
    return web.json_response(m.record_view(meeting_id))


@_guard
async def delete(request):
    m, meeting_id, known = _known(request)
    if not known:
        return m.not_found()
    del m.records[meeting_id]
    m.order.remove(meeting_id)
    m.events.pop(meeting_id, None)
    return web.Response(status=204)


@_guard
async def resume(request):
    m, meeting_id, known = _known(request)
    if not known:
        return m.not_found()
    record = m.records[meeting_id]
    transitioned = record.get("status") != "active"
    record["status"] = "active"
    record["ended_at"] = None
    return web.json_response({"transitioned": transitioned, "meeting": m.record_view(meeting_id)})


def _finish(record, duration):
    now = _now()
    record["status"] = "finished"
    record["ended_at"] = _iso(now)
    if duration is None:
        started = _parse(record.get("started_at"))
        duration = max(0, int((now - started).total_seconds())) if started else 0
    record["duration_sec"] = max(int(duration), int(record.get("duration_sec") or 0))


@_guard
async def finish(request):
    m, meeting_id, known = _known(request)
    if not known:
        return m.not_found()
    record = m.records[meeting_id]
    if record["status"] != "finished":
        _finish(record, _body(request).get("duration_sec"))
        m.finished(meeting_id)
    return web.json_response(m.record_view(meeting_id))


def _same_revision(a, b):
    if a == b:
        return True
    pa, pb = _parse(a), _parse(b)
    return pa is not None and pa == pb


@_guard
async def recovery(request):
    m, meeting_id, known = _known(request)
    if m.switches.get("no_recovery_endpoint"):
        return web.Response(status=404, text="404: Not Found")
    if not known:
        return m.not_found()
    record = m.records[meeting_id]
    body = _body(request)
    if not _same_revision(body.get("expected_content_cleared_at"), record.get("content_cleared_at")):
        return web.json_response({"detail": {"code": "content_cleared"}}, status=409)
    tokens = body.get("tokens") if isinstance(body.get("tokens"), list) else []
    stored = m.events.setdefault(meeting_id, {})
    accepted = []
    for token in tokens:
        if isinstance(token, dict):
            stored[str(token.get("event_id"))] = token
            accepted.append(token.get("event_id"))
    finished = False
    if body.get("finish") is True:
        if record["status"] != "finished":
            _finish(record, body.get("duration_sec") or 0)
            m.finished(meeting_id)
        finished = True
    return web.json_response(
        {
            "closed_stream_ids": m.closed_streams(meeting_id),
            "accepted_event_ids": accepted,
            "finished": finished,
            "content_cleared_at": record.get("content_cleared_at"),
        }
    )


@_guard
async def clear(request):
    m, meeting_id, known = _known(request)
    if not known:
        return m.not_found()
    record = m.records[meeting_id]
    duration = _body(request).get("duration_sec")
    record["content_cleared_at"] = _iso(_now())
    m.events.pop(meeting_id, None)
    m.state.relay_persisted.pop(meeting_id, None)
    m.cleared(meeting_id)
    return web.json_response(
        {"content_cleared_at": record["content_cleared_at"], "duration_sec": int(duration or 0)}
    )


async def control_seed(request):
    m = _meetings(request)
    data = await request.json()
    meeting_id = data.get("id") or str(uuid.uuid4())
    m.records[meeting_id] = _new_record(meeting_id, **{k: v for k, v in data.items() if k != "id"})
    if meeting_id not in m.order:
        m.order.append(meeting_id)
    return web.json_response(m.records[meeting_id])


async def control_get(request):
    m = _meetings(request)
    meeting_id = request.match_info["id"]
    if meeting_id not in m.records:
        return web.json_response({"missing": True, "events": m.events.get(meeting_id, {})}, status=404)
    view = dict(m.records[meeting_id])
    view["events"] = m.events.get(meeting_id, {})
    view["closed_stream_ids"] = m.closed_streams(meeting_id)
    return web.json_response(view)


async def control_closed(request):
    m = _meetings(request)
    data = await request.json()
    m.state.relay_persisted.setdefault(request.match_info["id"], set()).update(data.get("stream_ids", []))
    return web.json_response({"ok": True})


async def control_switches(request):
    m = _meetings(request)
    data = await request.json()
    for key, value in data.items():
        if value is None or value is False:
            m.switches.pop(key, None)
        else:
            m.switches[key] = value
    return web.json_response(m.switches)


def register(app, state):
    meetings = Meetings(state)
    app["meetings"] = meetings
    state.on_reset(meetings.reset)
    state.persisted("meetings", meetings.dump, meetings.load)
    app.router.add_post("/api/meetings", create)
    app.router.add_get("/api/meetings", list_meetings)
    app.router.add_get("/api/meetings/{id}", readback)
    app.router.add_delete("/api/meetings/{id}", delete)
    app.router.add_post("/api/meetings/{id}/resume", resume)
    app.router.add_patch("/api/meetings/{id}/finish", finish)
    app.router.add_post("/api/meetings/{id}/recovery", recovery)
    app.router.add_post("/api/meetings/{id}/clear", clear)
    app.router.add_post("/__control/meetings/seed", control_seed)
    app.router.add_post("/__control/meetings/switches", control_switches)
    app.router.add_get("/__control/meetings/{id}", control_get)
    app.router.add_post("/__control/meetings/{id}/closed", control_closed)
