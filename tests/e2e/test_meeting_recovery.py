"""Crash recovery of a meeting: the program is killed (SIGKILL) while a meeting runs and is started
again on the same profile; within the first repair pass (15 s after start) the service receives the
preflight, the journalled transcript and the finish, and the journal is gone.

The transcript reaches the journal the way the speech-to-text sessions write it (capture-v2 relay
results, through the test op "meeting_journal_frame"); the overlay's checkpoints are the real
command. The meeting is made current with the test op "set_meeting_facts".
"""

import glob
import json
import os
import random
import signal
import uuid

import pytest

from conftest import Program, wait_until
from fixtures_signin import signin_env

STREAM = "0123456789abcdef0123456789abcdef"


def relay_result(tokens, kind="soniox"):
    return {"type": kind, "timeline": "capture-v2", "stream_id": STREAM, "content_cleared_at": None,
            "tokens": tokens}


def final(n, ms):
    return {"text": f"слово{n}", "event_id": f"{STREAM}:{n}", "segment_id": f"{STREAM}:{n}",
            "recording_ms": ms, "is_final": True, "speaker": "1"}


def journals(root):
    return glob.glob(os.path.join(root, "home", ".local", "share", "**", "*.journal"), recursive=True)


def start(desktop, service, root):
    program = Program(desktop, root, service.base_url)
    program.env.update(signin_env(service))
    return program.start()


@pytest.mark.parametrize("kill_point", ["after_checkpoint", "after_finish_intent", "between_frames"])
def test_killed_meeting_is_finished_by_the_first_repair_pass(desktop, service, program_root, signed_in, kill_point):
    meeting = str(uuid.uuid4())
    service.control("POST", "/__control/meetings/seed", {"id": meeting})
    program = start(desktop, service, program_root)
    try:
        facts = program.control.request("set_meeting_facts", current_meeting_id=meeting)
        assert facts["ok"], facts
        shown = []
        count = random.randint(3, 8)
        for n in range(count):
            done = program.control.request("meeting_journal_frame", channel="K",
                                           message=relay_result([final(n, 1000 * n)]))
            assert done["ok"], done
            shown.append(f"{STREAM}:{n}")
            if kill_point == "between_frames" and n == count // 2:
                break
        checkpoint = program.control.invoke("main", "checkpoint_meeting", {"durationSec": 37, "finishRequested": False})
        assert checkpoint["ok"], checkpoint
        if kill_point == "after_finish_intent":
            intent = program.control.invoke("main", "checkpoint_meeting", {"durationSec": 41, "finishRequested": True})
            assert intent["ok"], intent
        # A draft after the last checkpoint: still on disk before the kill.
        program.control.request("meeting_journal_frame", channel="K",
                                message=relay_result([{"text": "черновик", "segment_id": f"{STREAM}:99",
                                                       "recording_ms": 99000}]))
        assert journals(program_root)
        program.proc.send_signal(signal.SIGKILL)
        program.proc.wait(timeout=10)
    finally:
        program.stop()

    program = start(desktop, service, program_root)
    try:
        listen = """
            window.__meetingFinished = 0;
            const ipc = window.__VIREL_IPC__;
            const handler = ipc.transformCallback(() => { window.__meetingFinished += 1; });
            return await ipc.invoke("plugin:event|listen", {event: "meeting-finished", target: "any", handler});
        """
        wait_until(lambda: program.control.eval("home", listen).get("ok"), timeout=20,
                   what="the home page listening for meeting-finished")

        def finished():
            record = service.control("GET", f"/__control/meetings/{meeting}")
            return record if record.get("status") == "finished" else None

        record = wait_until(finished, timeout=40, what="the meeting finished by the repair pass")
        uploaded = set(record["events"].keys())
        assert set(shown) <= uploaded
        assert record["duration_sec"] >= 37
        bodies = [r["json"] for r in service.requests(f"/api/meetings/{meeting}/recovery")]
        assert bodies[0]["finish"] is False and bodies[0]["tokens"] == []  # the preflight
        assert bodies[-1]["finish"] is True
        wait_until(lambda: not journals(program_root), timeout=10, what="the journal removed")

        def home_heard():
            value = program.control.eval("home", "return window.__meetingFinished || 0;")
            return value.get("ok") and value.get("value", 0) >= 1

        wait_until(home_heard, timeout=10, what="home hears meeting-finished")
    finally:
        program.stop()
