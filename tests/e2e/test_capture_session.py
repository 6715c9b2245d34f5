"""The capture session against real sound servers (PulseAudio and PipeWire's pulse server),
driven through the control socket, with the scripted speech-to-text consumer (VIREL_TEST_STT).

One program per server kind runs every case in order: devices, level events on a page, the chime
on the output's monitor, start/stop, chunking and speech labels, mute, watermark, device loss.
"""

import array
import subprocess
import time
import uuid

import pytest

from conftest import wait_until
from fixtures_pulse import make_speech, make_tone, sound_program

MEETING = str(uuid.uuid4())


@pytest.fixture
def capture_rig(desktop, service, program_root, sound_server, tmp_path):
    program = sound_program(desktop, service, program_root, sound_server, {"VIREL_TEST_STT": "scripted"})
    try:
        wait_until(lambda: program.control.value("ready", label="home"), what="home page")
        yield program, sound_server, tmp_path
    finally:
        program.stop()


def invoke(program, cmd, args=None):
    return program.control.invoke("home", cmd, args or {})


def status(program):
    answer = invoke(program, "get_status")
    assert answer["ok"], answer
    return answer["value"]


def report(program):
    return program.control.value("stt_report")


def test_capture_session_on_a_real_server(capture_rig):
    program, server, tmp = capture_rig
    tone = make_tone(str(tmp / "tone.wav"), seconds=3.0, freq=440)
    speech = make_speech(str(tmp / "speech.wav"))

    # Level events reach a page; the test ends with done.
    script = """
      const seen = [];
      const done = new Promise((resolve) => {
        let stopping = false;
        const stop = () => { if (!stopping) { stopping = true; window.__VIREL_IPC__.invoke("stop_audio_level_test", {}); } };
        const id = window.__VIREL_IPC__.transformCallback((m) => {
          seen.push(m.payload);
          if (m.payload.done) resolve();
          else if (m.payload.frames_seen) stop();  // an idle device may deliver its first audio late
        });
        window.__VIREL_IPC__.invoke("plugin:event|listen", {event: "audio-test-level", target: "any", handler: id})
          .then(() => window.__VIREL_IPC__.invoke("start_audio_level_test", {kind: "mic", device: "Test Mic"}))
          .then(() => setTimeout(stop, 8000));
      });
      await done;
      return seen;
    """
    levels = program.control.value("eval", label="home", script=script)
    assert levels[0]["kind"] == "mic" and levels[0]["done"] is False
    assert levels[-1] == {"kind": "mic", "level": 0.0, "frames_seen": True, "done": True}
    assert sum(1 for e in levels if e["done"]) == 1

    # The chime is heard on the chosen output's monitor.
    monitor = server.monitor_of("spk44")
    monitor_index = next(line.split("\t")[0] for line in server.pactl("list", "short", "sources").splitlines()
                         if line.split("\t")[1:2] == [monitor])

    def recording_the_monitor():
        return any(line.split("\t")[1:2] == [monitor_index]
                   for line in server.pactl("list", "short", "source-outputs").splitlines())

    recorder = server.client(["parec", "-d", monitor, "--format=float32le", "--channels=1",
                              "--rate=48000", "--raw", str(tmp / "chime.raw")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The recorder must be listening before the short chime plays; a busy machine starts it late.
    wait_until(lambda: recording_the_monitor() and (tmp / "chime.raw").exists(), what="the monitor recorder")
    assert invoke(program, "play_test_chime", {"device": "Test Speaker 44"}) == {"ok": True, "value": None}

    def chime_peak():
        samples = array.array("f")
        raw = (tmp / "chime.raw").read_bytes()
        samples.frombytes(raw[: len(raw) - len(raw) % 4])
        return max((abs(x) for x in samples), default=0.0)

    # An idle null sink's monitor can start delivering a second or two late.
    try:
        wait_until(lambda: chime_peak() > 0.08, timeout=10, interval=0.2, what="the chime on the monitor")
    finally:
        recorder.terminate()
        recorder.wait(timeout=10)
    peak = chime_peak()
    assert 0.08 < peak < 0.2, peak  # 0.12 on one channel; a mono recording of stereo may add up
    invoke(program, "stop_audio_level_test")  # also stops the chime

    # No meeting yet: refused, nothing changes.
    refused = invoke(program, "start_capture", {"micName": "Test Mic", "loopbackName": "Test Speaker"})
    assert refused == {"ok": False, "value": "Встреча ещё не создана"}
    program.control.value("set_meeting_facts", current_meeting_id=MEETING)

    started = invoke(program, "start_capture", {"micName": "Test Mic", "loopbackName": "Test Speaker"})
    assert started == {"ok": True, "value": {"running": True, "mic_ok": True, "loopback_ok": True, "error": None,
                                             "issue_code": None}}
    # A tone in the microphone and speech on the output reach M and K as 50 ms chunks.
    player_m = server.client(["paplay", "-d", "micfeed", tone])
    player_k = server.client(["paplay", "-d", "spk", speech])
    player_m.wait(timeout=30)
    player_k.wait(timeout=30)
    wait_until(lambda: report(program)["M"]["chunks"] >= 40 and report(program)["K"]["chunks"] >= 40,
               timeout=20, what="chunks on both channels")
    r = report(program)
    for ch in ("M", "K"):
        # Chunks of at least 50 ms, each starting where the one before ended (31.25 µs per byte).
        sizes, gaps = r[ch]["chunk_sizes"], r[ch]["chunk_gaps_us"]
        contiguous = [abs(g - s * 31.25) <= 1 for g, s in zip(gaps, sizes)]
        assert sum(contiguous) >= 0.9 * len(contiguous), (ch, gaps, sizes)
        assert sum(size >= 1600 for size in sizes) >= 0.9 * len(sizes), (ch, sizes)
    assert r["K"]["speech_chunks"] > 0  # labelled by the voice model
    assert r["M"]["max_peak"] > 3000 and r["K"]["max_peak"] > 1000
    # K never carries the microphone's tone: only the tone plays now, K stays silent.
    program.control.value("stt_report_reset")
    server.client(["paplay", "-d", "micfeed", tone]).wait(timeout=30)
    wait_until(lambda: report(program)["M"]["max_peak"] > 3000, timeout=15, what="the tone on M")
    assert report(program)["K"]["max_peak"] < 50, report(program)["K"]

    # Mute, watermark, stop.
    assert invoke(program, "set_mic_muted", {"muted": True})["ok"]
    wait_until(lambda: report(program)["M"]["mute_boundaries"] >= 1, what="mute boundary")
    assert invoke(program, "set_mic_muted", {"muted": False})["ok"]
    # In silence the barrier allows 50 ms, which a loaded machine may miss: the answer is a bool
    # either way; both channels were asked and their sessions got the barrier.
    answer = invoke(program, "wait_for_stt_watermark")
    assert answer["ok"] and isinstance(answer["value"], bool), answer
    wait_until(lambda: report(program)["M"]["watermarks"] >= 1 and report(program)["K"]["watermarks"] >= 1,
               what="watermarks on both channels")
    marks = [rec for rec in program.control.value("logs", limit=2000) if rec["message"] == "stt_phase help_watermark"]
    assert marks and marks[-1]["fields"]["channel_count"] == "2", marks
    stopped = invoke(program, "stop_capture", {"deferPersistence": False})
    assert stopped == {"ok": True, "value": {"running": False, "mic_ok": False, "loopback_ok": False, "error": None,
                                             "issue_code": None}}
    assert invoke(program, "wait_for_stt_watermark") == {"ok": True, "value": True}

    # Device loss: the microphone's module, then the output's.
    for device, code in (("mic", "mic_disconnected"), ("spk", "loopback_disconnected")):
        assert invoke(program, "start_capture", {"micName": "Test Mic", "loopbackName": "Test Speaker"})["ok"]
        server.unload(server.modules[device])
        wait_until(lambda: status(program)["issue_code"] == code, timeout=15, what=code)
        assert status(program)["running"] is False
        invoke(program, "stop_capture", {})
        if device == "mic":
            server.modules["mic"] = server.load("module-remap-source", "master=micfeed.monitor", "source_name=mic",
                                                "channels=1",
                                                "source_properties='device.description=\"Test Mic\"'")
            server.pactl("set-default-source", "mic")


def test_fallback_records_the_default_source(desktop, service, program_root, pulse, tmp_path):
    program = sound_program(desktop, service, program_root, pulse,
                            {"VIREL_TEST_STT": "scripted", "VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO": "off"})
    try:
        program.control.value("set_meeting_facts", current_meeting_id=MEETING)
        started = invoke(program, "start_capture", {"micName": "Test Mic"})
        assert started["ok"], started
        tone = make_tone(str(tmp_path / "tone.wav"), seconds=1.5, freq=440)
        pulse.client(["paplay", "-d", "micfeed", tone]).wait(timeout=30)
        wait_until(lambda: report(program)["M"]["max_peak"] > 3000, timeout=15, what="tone through the fallback")
        logs = program.control.value("logs", limit=2000)
        messages = [r["message"] for r in logs]
        assert "native Windows mic processing disabled by environment" in messages
        assert "mic device not found, falling back to default" in messages
        invoke(program, "stop_capture", {})
    finally:
        program.stop()
