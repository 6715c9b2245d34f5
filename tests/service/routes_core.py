"""Core routes of the stand-in: health, log upload, the control API and test helpers.

Backend:
  GET  /health                  {"status": "ok"}
  POST /api/logs                accepts a log batch (recorded like every request)

Control API (never recorded, never faulted):
  POST   /__control/reset       forget records and faults; route modules reset their own state, and
                                the state file is written empty
  GET    /__control/requests    recorded requests, oldest first; ?path=P filters by path,
                                ?since=SEQ keeps those with seq > SEQ
  GET    /__control/wait        ?path=P&count=N&timeout_ms=T: waits until N requests for P have
                                arrived (or T ms passed); -> {"ok", "count"}
  POST   /__control/faults      script a fault: {"path", "method"?, "times"?, "stall_ms"?,
                                "status"?, "body"?|"json"?, "drop"?, "break_body"?}
                                  stall_ms    wait before answering (combines with the others)
                                  status      answer with this status and body/json instead
                                  drop        close the connection without an answer
                                  break_body  send the head and part of the body, then close
                                  endless     a body that never ends (until the client leaves)
                                  times       how many requests it applies to (default: all)
  GET    /__control/faults      the scripted faults with their hit counts
  DELETE /__control/faults      remove all faults (?path=P: only those for P)

Test helpers (recorded, may be faulted):
  ANY  /__test/echo             the request as JSON: method, path, query, headers, body, json,
                                multipart parts [{name, filename, content_type, size, text}]
  GET  /__test/stream           ?chunks=N&interval_ms=M&size=S: N chunks of S bytes ("chunk-i"
                                padded with "."), M ms apart, chunked transfer encoding
  GET  /__test/status/{code}    answers with that status and the text "status {code}"
  GET  /__test/bytes            ?size=N&fill=c: N bytes of c (default "a")
  GET  /__test/redirect         ?to=PATH&status=302: a redirect to PATH on this server
"""

import asyncio
import json

from aiohttp import web

STATE_KEY = "standin_state"


async def health(request):
    return web.json_response({"status": "ok"})


async def logs(request):
    batch = request["record"].get("json")
    events = batch.get("events", []) if isinstance(batch, dict) else []
    return web.json_response({"accepted": len(events)})


async def control_reset(request):
    request.app[STATE_KEY].reset()
    return web.json_response({"ok": True})


def _matching(state, request):
    path = request.query.get("path")
    since = int(request.query.get("since", "0"))
    return [r for r in state.records if (path is None or r["path"] == path) and r["seq"] > since]


async def control_requests(request):
    return web.json_response(_matching(request.app[STATE_KEY], request))


async def control_wait(request):
    state = request.app[STATE_KEY]
    count = int(request.query.get("count", "1"))
    timeout = int(request.query.get("timeout_ms", "5000")) / 1000.0

    def enough():
        return len(_matching(state, request)) >= count

    try:
        async with state.changed:
            await asyncio.wait_for(state.changed.wait_for(enough), timeout)
    except asyncio.TimeoutError:
        pass
    return web.json_response({"ok": enough(), "count": len(_matching(state, request))})


async def control_add_fault(request):
    fault = await request.json()
    if not isinstance(fault, dict) or not isinstance(fault.get("path"), str):
        return web.json_response({"error": "a fault needs a path"}, status=400)
    fault["hits"] = 0
    request.app[STATE_KEY].faults.append(fault)
    return web.json_response({"ok": True})


async def control_list_faults(request):
    return web.json_response(request.app[STATE_KEY].faults)


async def control_clear_faults(request):
    state = request.app[STATE_KEY]
    path = request.query.get("path")
    state.faults[:] = [f for f in state.faults if path is not None and f["path"] != path]
    return web.json_response({"ok": True})


async def echo(request):
    answer = {
        "method": request.method,
        "path": request.path,
        "query": dict(request.query),
        "headers": {k: v for k, v in request.headers.items()},
        "body": None,
        "json": None,
        "multipart": [],
    }
    if request.content_type.startswith("multipart/"):
        reader = await request.multipart()
        while True:
            part = await reader.next()
            if part is None:
                break
            data = await part.read()
            answer["multipart"].append(
                {
                    "name": part.name,
                    "filename": part.filename,
                    "content_type": part.headers.get("Content-Type"),
                    "size": len(data),
                    "text": data.decode("utf-8", errors="replace"),
                }
            )
        request["record"]["multipart_parts"] = answer["multipart"]
    else:
        raw = await request.read()
        answer["body"] = raw.decode("utf-8", errors="replace")
        try:
            answer["json"] = json.loads(raw) if raw else None
        except ValueError:
            pass
    return web.json_response(answer)


async def stream(request):
    chunks = int(request.query.get("chunks", "3"))
    interval = int(request.query.get("interval_ms", "50")) / 1000.0
    size = int(request.query.get("size", "0"))
    response = web.StreamResponse(status=200)
    response.content_type = "text/plain"
    response.enable_chunked_encoding()
    await response.prepare(request)
    for i in range(chunks):
        text = f"chunk-{i}"
        if size > len(text):
            text += "." * (size - len(text))
        await response.write(text.encode())
        if i + 1 < chunks:
            await asyncio.sleep(interval)
    await response.write_eof()
    return response


async def status(request):
    code = int(request.match_info["code"])
    if code == 204 or code == 304:
        return web.Response(status=code)
    return web.Response(status=code, text=f"status {code}")


async def bytes_body(request):
    size = int(request.query.get("size", "0"))
    fill = request.query.get("fill", "a")
    return web.Response(body=(fill * size).encode()[: size * len(fill.encode())], content_type="text/plain")


async def redirect(request):
    target = request.query.get("to", "/health")
    if not target.startswith("/"):
        return web.Response(status=400, text="redirects stay on this server")
    code = int(request.query.get("status", "302"))
    return web.Response(status=code, headers={"Location": target})


def register(app, state):
    app.router.add_get("/health", health)
    app.router.add_post("/api/logs", logs)
    app.router.add_post("/__control/reset", control_reset)
    app.router.add_get("/__control/requests", control_requests)
    app.router.add_get("/__control/wait", control_wait)
    app.router.add_post("/__control/faults", control_add_fault)
    app.router.add_get("/__control/faults", control_list_faults)
    app.router.add_delete("/__control/faults", control_clear_faults)
    app.router.add_route("*", "/__test/echo", echo)
    app.router.add_get("/__test/stream", stream)
    app.router.add_get("/__test/status/{code}", status)
    app.router.add_get("/__test/bytes", bytes_body)
    app.router.add_get("/__test/redirect", redirect)
