"""Speech-to-text relay of the stand-in: the WebSocket /api/stt, attempt receipts, usage reports.

Relay (WebSocket GET /api/stt):
  Every connection is an attempt. It is recorded: query, headers, each binary frame's length and
  (while a timeline was announced) its u64 little-endian capture position, each text message,
  pings, how it ended (close code and reason from either side, or a drop) and timings. What the
  relay does is taken from the first scripted attempt whose "speaker" matches (or has none);
  without a script the attempt runs in "auto" mode.

  Script keys (all optional):
    speaker            "M" or "K": only attempts of that channel take this script
    handshake_status   refuse the upgrade with this HTTP status
    ready              "v2" (default: type ready, timeline capture-v2, attempt protocol confirmed),
                       "v1" (timeline capture-v1), "plain" (type ready only), "none" (no readiness),
                       "garbage" (a text that is not JSON), or an object sent as it is
    ready_delay_ms     wait before the readiness message
    mode               "auto": one capture-v2 result per `auto_every` frames (default 10) with the
                       word "w<n>", acknowledging the audio in total_audio_proc_ms; every
                       `segment_words` words (default 5) make one segment (an utterance);
                       "echo": one result per frame at once; "silent": no results
    results            [{"after_frames": N, "json": {...} | "text": "..."}]: sent once N frames arrived
    drop_after_frames  close the TCP connection without a close frame after N frames
    close_after_frames with close_code (default 1000) and close_reason: a close frame after N frames
    on_eos             what "InputAudioEnd" gets: "finished" (default; with an attempt_receipt when
                       the readiness confirmed the attempt protocol), "finished_plain" (no receipt),
                       "silent", "error" (error_code 503), "drop"
    eos_receipt        an object sent as attempt_receipt instead of the made-up one
    eos_results        results sent before the terminal answer of "InputAudioEnd"

  Auto results follow the capture-v2 timeline: stream_id is the attempt id without hyphens
  (32 hex digits), segment ids "<stream>:<n>", event ids, the key content_cleared_at (null), and
  recording_ms at the capture position of the latest frame (the audio received when the frames
  carry no position).
  What was sent is kept per meeting (GET /__control/stt/sent?meeting_id=…), and every final token
  sent, scripted or not, becomes the meeting's durable transcript (routes_records.relay_tokens);
  the end of the attempt completes its streams there.

Receipts: GET /api/stt/attempts/<id>?include_snapshot=true&after_token_id=N answers scripted pages
  in order (the last one repeats), else a receipt made up from the recorded attempt.
Usage:    POST /api/usage answers {"ok": true} (recorded like every request).

Control:
  POST   /__control/stt/script     one script object, or a list of them (appended)
  POST   /__control/stt/receipts   {"attempt_id": id or "*", "pages": [...]}
  GET    /__control/stt/attempts   the attempt records, oldest first
  GET    /__control/stt/wait       ?count=N&timeout_ms=T[&ended=1]: waits for N attempts (ended ones)
  GET    /__control/stt/sent       ?meeting_id=…: the results sent for that meeting
"""

import asyncio
import json
import struct
import time

from aiohttp import WSMsgType, web

from tests.service import routes_records

STT = {"scripts": [], "attempts": [], "receipts": {}, "sent": {}, "changed": None}


def _reset():
    STT["scripts"].clear()
    STT["attempts"].clear()
    STT["receipts"].clear()
    STT["sent"].clear()


async def _changed():
    cond = STT["changed"]
    async with cond:
        cond.notify_all()


def _take_script(speaker):
    for index, script in enumerate(STT["scripts"]):
        wanted = script.get("speaker")
        if wanted is None or wanted == speaker:
            del STT["scripts"][index]
            return script
    return {}


def _readiness(kind, attempt_id):
    if kind == "v1":
        return {"type": "ready", "timeline": "capture-v1"}
    if kind == "plain":
        return {"type": "ready"}
    if isinstance(kind, dict):
        return kind
    return {"type": "ready", "timeline": "capture-v2", "attempt_protocol": "capture-attempt-v1", "attempt_id": attempt_id}


class Attempt:
    def __init__(self, request, script):
        self.script = script
        query = dict(request.query)
        self.attempt_id = query.get("attempt_id", "")
        self.stream_id = self.attempt_id.replace("-", "") or "0" * 32
        self.record = {
            "index": len(STT["attempts"]),
            "query": query,
            "headers": {k: v for k, v in request.headers.items()},
            "frames": [],
            "texts": [],
            "pings": 0,
            "sent": [],
            "end": None,
            "opened": time.time(),
            "ended": None,
        }
        self.timeline = None
        self.protocol_confirmed = False
        self.frames = 0
        self.audio_bytes = 0
        self.words = 0
        self.seq = 0
        self.saved_tokens = 0
        self.app = request.app
        self.speaker = query.get("speaker", "")
        self.meeting_id = query.get("meeting_id", "")
        self.streams = set()  # stream ids of the results sent
        self.segment_words = max(1, int(script.get("segment_words", 5)))
        self.position_ms = None  # capture position at the end of the latest frame

    def recording_ms(self):
        return self.position_ms if self.position_ms is not None else self.audio_ms()

    def audio_ms(self):
        return self.audio_bytes * 1000 // 32000

    def result(self, words):
        tokens = []
        for word in words:
            self.words += 1
            # Words after the first of a segment carry their separating space, as a provider's
            # tokens do; the overlay joins tokens as they come.
            first_of_segment = (self.words - 1) % self.segment_words == 0
            tokens.append(
                {
                    "text": word if first_of_segment else " " + word,
                    "is_final": True,
                    "start_ms": self.audio_ms(),
                    "recording_ms": self.recording_ms(),
                    "segment_id": f"{self.stream_id}:{(self.words - 1) // self.segment_words + 1}",
                    "event_id": f"{self.stream_id}-{self.words}",
                }
            )
        self.saved_tokens += len(tokens)
        self.seq += 1
        return {
            "type": "soniox",
            "timeline": "capture-v2",
            "stream_id": self.stream_id,
            "message_seq": self.seq,
            "content_cleared_at": None,
            "tokens": tokens,
            "final_audio_proc_ms": self.audio_ms(),
            "total_audio_proc_ms": self.audio_ms(),
        }

    def receipt(self):
        return {
            "protocol": "capture-attempt-v1",
            "attempt_id": self.attempt_id,
            "state": "complete_with_results" if self.saved_tokens > 0 else "complete_empty",
            "saved_tokens": self.saved_tokens,
            "received_audio_ms": self.audio_ms(),
            "content_cleared_at": None,
        }


async def _send_json(ws, attempt, payload):
    text = json.dumps(payload)
    attempt.record["sent"].append(payload)
    meeting = attempt.record["query"].get("meeting_id")
    if meeting and isinstance(payload, dict) and payload.get("type") in ("soniox", "finished"):
        STT["sent"].setdefault(meeting, []).append(payload)
    if isinstance(payload, dict) and payload.get("type") == "soniox" and isinstance(payload.get("stream_id"), str):
        attempt.streams.add(payload["stream_id"])
        routes_records.relay_tokens(attempt.app, attempt.meeting_id, attempt.speaker, payload["stream_id"],
                                    payload.get("tokens"))
    await ws.send_str(text)


def _drop(request, attempt, how):
    attempt.record["end"] = {"by": "relay", "how": how}
    if request.transport is not None:
        request.transport.close()


async def relay(request):
    speaker = request.query.get("speaker", "")
    script = _take_script(speaker)
    if "handshake_status" in script:
        STT["attempts"].append({"refused": script["handshake_status"], "query": dict(request.query),
                                "headers": {k: v for k, v in request.headers.items()}, "ended": time.time()})
        await _changed()
        return web.Response(status=int(script["handshake_status"]), text="refused")
    attempt = Attempt(request, script)
    STT["attempts"].append(attempt.record)
    ws = web.WebSocketResponse(autoping=True, max_msg_size=4 * 1024 * 1024)
    await ws.prepare(request)
    await _changed()
    try:
        await _run_attempt(request, ws, attempt, script)
    finally:
        if attempt.record["end"] is None:
            attempt.record["end"] = {"by": "client", "code": ws.close_code}
        attempt.record["ended"] = time.time()
        for stream_id in sorted(attempt.streams):
            routes_records.relay_stream_ended(attempt.app, attempt.meeting_id, attempt.speaker, stream_id)
        await _changed()
    return ws


async def _run_attempt(request, ws, attempt, script):
    ready = script.get("ready", "v2")
    if script.get("ready_delay_ms"):
        await asyncio.sleep(script["ready_delay_ms"] / 1000.0)
    if ready == "garbage":
        await ws.send_str("{not json")
    elif ready != "none":
        payload = _readiness(ready, attempt.attempt_id)
        attempt.timeline = payload.get("timeline") if isinstance(payload, dict) else None
        attempt.protocol_confirmed = (
            isinstance(payload, dict)
            and payload.get("attempt_protocol") == "capture-attempt-v1"
            and payload.get("attempt_id") == attempt.attempt_id
        )
        await _send_json(ws, attempt, payload)
    mode = script.get("mode", "auto")
    every = int(script.get("auto_every", 10))
    pending = list(script.get("results", []))
    async for msg in ws:
        if msg.type == WSMsgType.BINARY:
            data = msg.data
            frame = {"len": len(data), "t": time.time()}
            pcm = data
            if attempt.timeline in ("capture-v1", "capture-v2") and len(data) >= 8:
                frame["position_ms"] = struct.unpack("<Q", data[:8])[0]
                pcm = data[8:]
                attempt.position_ms = frame["position_ms"] + len(pcm) * 1000 // 32000
            attempt.record["frames"].append(frame)
            attempt.frames += 1
            attempt.audio_bytes += len(pcm)
            if "drop_after_frames" in script and attempt.frames >= script["drop_after_frames"]:
                _drop(request, attempt, "drop")
                return
            if "close_after_frames" in script and attempt.frames >= script["close_after_frames"]:
                attempt.record["end"] = {"by": "relay", "code": script.get("close_code", 1000)}
                await ws.close(code=script.get("close_code", 1000), message=script.get("close_reason", "").encode())
                return
            for item in [p for p in pending if p.get("after_frames", 0) <= attempt.frames]:
                pending.remove(item)
                if "text" in item:
                    await ws.send_str(item["text"])
                else:
                    await _send_json(ws, attempt, item["json"])
            if mode == "echo":
                await _send_json(ws, attempt, attempt.result([f"w{attempt.frames}"]))
            elif mode == "auto" and attempt.frames % every == 0:
                await _send_json(ws, attempt, attempt.result([f"w{attempt.frames}"]))
        elif msg.type == WSMsgType.TEXT:
            attempt.record["texts"].append(msg.data)
            if msg.data == "InputAudioEnd":
                await _end_of_stream(request, ws, attempt, script)
                if attempt.record["end"] is not None:
                    return
            elif msg.data == "finalize" and mode != "silent":
                result = attempt.result(["<fin>"])
                attempt.saved_tokens -= 1
                await _send_json(ws, attempt, result)
        await _changed()


async def _end_of_stream(request, ws, attempt, script):
    how = script.get("on_eos", "finished")
    for item in script.get("eos_results", []):
        await _send_json(ws, attempt, item)
    if how == "silent":
        return
    if how == "drop":
        _drop(request, attempt, "drop")
        return
    if how == "error":
        await _send_json(ws, attempt, {"type": "error", "error_code": 503, "error_message": "unavailable"})
        return
    attempt.seq += 1
    finished = {
        "type": "finished",
        "timeline": "capture-v2",
        "stream_id": attempt.stream_id,
        "message_seq": attempt.seq,
        "content_cleared_at": None,
        "total_audio_proc_ms": attempt.audio_ms(),
    }
    if how == "finished" and attempt.protocol_confirmed:
        finished["attempt_receipt"] = script.get("eos_receipt", attempt.receipt())
    await _send_json(ws, attempt, finished)


def _find_attempt(attempt_id):
    for record in STT["attempts"]:
        if record.get("query", {}).get("attempt_id") == attempt_id and "refused" not in record:
            return record
    return None


async def attempt_receipt(request):
    attempt_id = request.match_info["attempt_id"]
    pages = STT["receipts"].get(attempt_id) or STT["receipts"].get("*")
    if pages:
        page = pages[0] if len(pages) == 1 else pages.pop(0)
        if isinstance(page, dict) and "status" in page and len(page) == 1:
            return web.Response(status=int(page["status"]), text="scripted")
        return web.json_response(page)
    record = _find_attempt(attempt_id)
    if record is None:
        return web.json_response({"detail": "unknown attempt"}, status=404)
    frames = record["frames"]
    audio = sum(f["len"] - (8 if "position_ms" in f else 0) for f in frames)
    tokens = [t for s in record["sent"] if isinstance(s, dict) and s.get("type") == "soniox" for t in s.get("tokens", [])]
    page = {
        "protocol": "capture-attempt-v1",
        "attempt_id": attempt_id,
        "state": "complete_with_results" if tokens else "complete_empty",
        "saved_tokens": len(tokens),
        "received_audio_ms": audio * 1000 // 32000,
        "content_cleared_at": None,
    }
    if tokens:
        page["recovery_frame"] = {"type": "soniox", "timeline": "capture-v2", "stream_id": attempt_id.replace("-", ""),
                                  "message_seq": 1, "content_cleared_at": None, "tokens": tokens}
    return web.json_response(page)


async def usage(request):
    return web.json_response({"ok": True})


async def control_script(request):
    body = await request.json()
    STT["scripts"].extend(body if isinstance(body, list) else [body])
    return web.json_response({"ok": True, "queued": len(STT["scripts"])})


async def control_receipts(request):
    body = await request.json()
    STT["receipts"][body.get("attempt_id", "*")] = list(body.get("pages", []))
    return web.json_response({"ok": True})


async def control_attempts(request):
    return web.json_response(STT["attempts"])


async def control_wait(request):
    count = int(request.query.get("count", "1"))
    ended = request.query.get("ended") == "1"
    timeout = int(request.query.get("timeout_ms", "5000")) / 1000.0

    def matching():
        return [a for a in STT["attempts"] if not ended or a.get("ended") is not None]

    cond = STT["changed"]
    try:
        async with cond:
            await asyncio.wait_for(cond.wait_for(lambda: len(matching()) >= count), timeout)
    except asyncio.TimeoutError:
        pass
    return web.json_response({"ok": len(matching()) >= count, "count": len(matching())})


async def control_sent(request):
    return web.json_response(STT["sent"].get(request.query.get("meeting_id", ""), []))


async def _on_startup(app):
    STT["changed"] = asyncio.Condition()


def register(app, state):
    state.on_reset(_reset)
    app.on_startup.append(_on_startup)
    app.router.add_get("/api/stt", relay)
    app.router.add_get("/api/stt/attempts/{attempt_id}", attempt_receipt)
    app.router.add_post("/api/usage", usage)
    app.router.add_post("/__control/stt/script", control_script)
    app.router.add_post("/__control/stt/receipts", control_receipts)
    app.router.add_get("/__control/stt/attempts", control_attempts)
    app.router.add_get("/__control/stt/wait", control_wait)
    app.router.add_get("/__control/stt/sent", control_sent)
