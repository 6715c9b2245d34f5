"""Crash recovery of a meeting: the program is killed (SIGKILL) while a meeting runs and is started
again on the same profile; within the first repair pass (15 s after start) the service receives the
preflight, the journalled transcript and the finish, and the journal is gone.

The transcript reaches the journal the way the speech-to-text sessions write it (capture-v2 relay
results, through the test op "meeting_journal_frame"); the overlay's checkpoints are the real
command. The meeting is made current with the test op "set_meeting_facts".

The live case runs a real meeting instead: started from home, espeak-ng speech on the private
PulseAudio microphone, the relay stand-in's final words shown in the overlay, a real checkpoint.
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


def test_live_meeting_killed_after_a_checkpoint_is_finished_after_a_restart(desktop, service, program_root, signed_in,
                                                                            pulse, tmp_path):
    """The same with a real meeting: started from home, espeak-ng speech into the microphone, the
    relay's final words shown in the overlay, killed once a checkpoint and a final word are in."""
    from fixtures_pulse import make_speech, sound_program

    speech = make_speech(str(tmp_path / "speech.wav"))
    env = signin_env(service)

    def js(program, label, script):
        answer = program.control.eval(label, script)
        return answer.get("value") if answer.get("ok") else None

    program = sound_program(desktop, service, program_root, pulse, env)
    try:
        wait_until(lambda: js(program, "home", "const b = document.querySelector('[data-start-meeting]');"
                                               " return b ? b.dataset.state : null;") == "idle",
                   timeout=30, what="the home screen")
        js(program, "home", "document.querySelector('[data-start-meeting]').click(); return true;")
        wait_until(lambda: (program.control.window("main") or {}).get("visible"), timeout=30, what="the overlay")
        meeting = program.control.invoke("home", "current_meeting_id")["value"]
        assert meeting
        pulse.play("micfeed", speech)
        shown_script = "return (document.getElementById('vir-panel-transcript')?.textContent || '').match(/w\\d+/g) || [];"
        wait_until(lambda: js(program, "main", shown_script), timeout=20, what="a final word in the overlay")
        # Past ten seconds of recording the overlay has checkpointed at least once.
        wait_until(lambda: (js(program, "main", "return document.querySelector('.vir-timer').textContent;") or "")
                   >= "00:11", timeout=30, what="a checkpoint")
        shown = set(js(program, "main", shown_script))
        assert journals(program_root)
        program.proc.send_signal(signal.SIGKILL)
        program.proc.wait(timeout=10)
    finally:
        program.stop()

    program = sound_program(desktop, service, program_root, pulse, env)
    try:
        def finished():
            record = service.control("GET", f"/__control/meetings/{meeting}")
            return record if record.get("status") == "finished" else None

        record = wait_until(finished, timeout=40, what="the meeting finished by the repair pass")
        # Words after the first of a segment carry their separating space, as a provider's do.
        uploaded = {(event.get("text") or "").strip() for event in record["events"].values()}
        assert shown <= uploaded, (shown, uploaded)
        assert record["duration_sec"] >= 10
        wait_until(lambda: not journals(program_root), timeout=10, what="the journal removed")
    finally:
        program.stop()
