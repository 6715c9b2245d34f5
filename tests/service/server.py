"""Local service stand-in: a deterministic fake of the service's HTTP side for tests and runs.

Run from the repository root:  /usr/bin/python3 -m tests.service.server --port N
(--port 0 picks a free port; --tls-cert/--tls-key serve https instead). It binds 127.0.0.1 only and prints "LISTENING <port>" on stdout
once it accepts connections. Every absolute address it hands out is built from the origin it listens
on (state.origin), so any port works.

With no control calls at all it behaves as one coherent service for a person's whole day: sign-in,
meetings whose relay results become their transcript, coach answers quoting what was said, a
summary at finish, profiles. Its durable state (sessions, users, meetings, lines, turns, profiles,
documents, summaries, asks) lives in one JSON file, by default
$XDG_STATE_HOME/virel-assistant-standin/state.json (~/.local/state when unset); --state-file PATH
chooses another (see persist.py). --coach-answers plain keeps the fixed "Ответ: <button>" answers
tests compare against.

Routes live in route modules: every module tests/service/routes_*.py is imported and its
register(app, state) is called with the aiohttp application and the shared StandInState, so each
area adds its own endpoints without touching this file.

Shared behaviour, for every path outside /__control/:
  - each request is recorded (method, path, query, headers, body text and JSON when it parses,
    the client's port so tests can tell a reused connection;
    multipart bodies are left to their handler, which may add to request["record"]);
  - faults scripted through the control API apply before the handler runs (see routes_core.py).
"""

import argparse
import asyncio
import importlib
import json
import pkgutil
import signal
import sys
import time

from aiohttp import web

from tests.service import persist

RECORD_LIMIT = 20000


class StandInState:
    """What arrived and which faults are scripted; shared by all route modules."""

    def __init__(self):
        self.records = []
        self.faults = []
        self.next_seq = 1
        self.changed = asyncio.Condition()
        self._reset_hooks = []
        self._persisted = {}
        self.state_file = None
        self.origin = None  # "http://127.0.0.1:<port>" once listening
        self.options = {}

    def persisted(self, name, dump, load):
        """A route module's durable part: dump() gives JSON values, load(value) takes them back."""
        self._persisted[name] = (dump, load)

    def snapshot(self):
        return {name: dump() for name, (dump, _) in self._persisted.items()}

    def restore(self, data):
        for name, (_, load) in self._persisted.items():
            if name in data:
                load(data[name])

    def touch(self):
        """Something durable may have changed: the state file is written a moment later."""
        if self.state_file is not None:
            self.state_file.changed()

    def on_reset(self, hook):
        """Route modules register a callable that clears their own state on /__control/reset."""
        self._reset_hooks.append(hook)

    def reset(self):
        self.records.clear()
        self.faults.clear()
        for hook in self._reset_hooks:
            hook()
        self.touch()

    async def add_record(self, record):
        record["seq"] = self.next_seq
        self.next_seq += 1
        self.records.append(record)
        if len(self.records) > RECORD_LIMIT:
            del self.records[: len(self.records) - RECORD_LIMIT]
        async with self.changed:
            self.changed.notify_all()

    def take_fault(self, method, path):
        """The first scripted fault for this method and path, consuming one of its uses."""
        for fault in self.faults:
            if fault["path"] != path:
                continue
            if fault.get("method") and fault["method"].upper() != method.upper():
                continue
            times = fault.get("times")
            if times is not None:
                if times <= 0:
                    continue
                fault["times"] = times - 1
            fault["hits"] = fault.get("hits", 0) + 1
            return fault
        return None


def _decode_text(raw):
    return raw.decode("utf-8", errors="replace")


def _peer_port(request):
    peer = request.transport.get_extra_info("peername") if request.transport else None
    return peer[1] if peer else None


async def _record_request(request, state):
    content_type = request.headers.get("Content-Type", "")
    record = {
        "time": time.time(),
        "method": request.method,
        "path": request.path,
        "query": dict(request.query),
        "headers": {k: v for k, v in request.headers.items()},
        "body": None,
        "json": None,
        "multipart": content_type.startswith("multipart/"),
        "peer_port": _peer_port(request),
    }
    if not record["multipart"] and request.can_read_body:
        raw = await request.read()  # aiohttp keeps it, so the handler can read it again
        record["body"] = _decode_text(raw)
        try:
            record["json"] = json.loads(raw) if raw else None
        except ValueError:
            record["json"] = None
    request["record"] = record
    await state.add_record(record)


async def _apply_fault(request, fault):
    """Runs a scripted fault; returns a response to send instead of the handler's, or None."""
    stall = fault.get("stall_ms") or 0
    if stall:
        await asyncio.sleep(stall / 1000.0)
    if fault.get("drop"):
        request.transport.close()
        raise asyncio.CancelledError()
    if fault.get("break_body"):
        payload = fault.get("body", "partial body ").encode()
        response = web.StreamResponse(status=fault.get("status", 200))
        response.content_length = len(payload) * 4 + 1000
        response.content_type = "application/json"
        await response.prepare(request)
        await response.write(payload)
        request.transport.close()
        raise asyncio.CancelledError()
    if fault.get("endless"):
        # A body that never ends, until the client goes away.
        response = web.StreamResponse(status=fault.get("status", 200))
        response.content_type = "text/plain"
        response.enable_chunked_encoding()
        await response.prepare(request)
        chunk = b"x" * 65536
        try:
            while True:
                await response.write(chunk)
        except (ConnectionError, asyncio.CancelledError):
            pass
        return response
    if "status" in fault:
        if "json" in fault:
            return web.json_response(fault["json"], status=fault["status"])
        return web.Response(status=fault["status"], text=fault.get("body", ""))
    return None


def build_app(state=None):
    state = state or StandInState()

    @web.middleware
    async def standin_middleware(request, handler):
        try:
            if request.path.startswith("/__control/"):
                return await handler(request)
            await _record_request(request, state)
            fault = state.take_fault(request.method, request.path)
            if fault is not None:
                replaced = await _apply_fault(request, fault)
                if replaced is not None:
                    return replaced
            return await handler(request)
        finally:
            state.touch()

    app = web.Application(middlewares=[standin_middleware], client_max_size=64 * 1024 * 1024)
    app["standin_state"] = state
    package = importlib.import_module(__package__ or "tests.service")
    for info in sorted(pkgutil.iter_modules(package.__path__), key=lambda i: i.name):
        if info.name.startswith("routes_"):
            module = importlib.import_module(f"{package.__name__}.{info.name}")
            module.register(app, state)
    return app


async def serve(port, tls_cert=None, tls_key=None, state_path=None, coach_answers="quote"):
    state = StandInState()
    state.options["coach_answers"] = coach_answers
    app = build_app(state)
    if state_path:
        state.state_file = persist.StateFile(state_path, state)
        state.state_file.load()
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    ssl_context = None
    if tls_cert:
        import ssl

        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(tls_cert, tls_key)
    site = web.TCPSite(runner, "127.0.0.1", port, reuse_address=True, ssl_context=ssl_context)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    state.origin = f"{'https' if ssl_context else 'http'}://127.0.0.1:{bound}"
    if state.state_file is not None:
        state.state_file.start()
    print(f"LISTENING {bound}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    if state.state_file is not None:
        await state.state_file.stop()
    await runner.cleanup()
    if state.state_file is not None:
        state.state_file.flush()  # what the last connections changed while closing


def main(argv=None):
    parser = argparse.ArgumentParser(description="service stand-in (127.0.0.1 only)")
    parser.add_argument("--port", type=int, default=8787, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--tls-cert", help="serve https with this certificate (PEM)")
    parser.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    parser.add_argument("--state-file", default=None,
                        help="the JSON file that keeps the state across restarts (default: %s)" % persist.default_path())
    parser.add_argument("--coach-answers", choices=("quote", "plain"), default="quote",
                        help='"quote" (default): answers quote the transcript; "plain": "Ответ: <button>"')
    args = parser.parse_args(argv)
    try:
        asyncio.run(serve(args.port, args.tls_cert, args.tls_key, args.state_file or persist.default_path(),
                          args.coach_answers))
    except OSError as error:
        print(f"stand-in: cannot listen on 127.0.0.1:{args.port}: {error}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
