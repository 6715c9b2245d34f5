"""Live transcription end to end: the program signed in against the stand-in, a private PulseAudio,
and the stand-in's relay in its auto mode (a capture-v2 result every ten frames). One program runs
the whole path: speech on the system-sound output and in the virtual microphone reach the relay on
both channels, the words come back to a page as tone-transcript-delta events, the meeting's
journal grows, and a stop ends both relay attempts with "InputAudioEnd" and an acknowledged
transcript.
"""

import glob
import os
import struct
import uuid

from conftest import Program, wait_until
from fixtures_pulse import make_speech
from fixtures_signin import signin_env

LISTEN = """
    window.__deltas = [];
    const ipc = window.__VIREL_IPC__;
    const handler = ipc.transformCallback((m) => { window.__deltas.push(m.payload); });
    return await ipc.invoke("plugin:event|listen", {event: "tone-transcript-delta", target: "any", handler});
"""


def journal_records(root):
    """Records in the program's meeting journals (each starts with its u32 little-endian length)."""
    count = 0
    for path in glob.glob(os.path.join(root, "home", ".local", "share", "**", "*.journal"), recursive=True):
        with open(path, "rb") as f:
            data = f.read()
        offset = 0
        while offset + 4 <= len(data):
            (length,) = struct.unpack_from("<I", data, offset)
            if offset + 4 + length > len(data):
                break
            offset += 4 + length
            count += 1
    return count


def test_speech_reaches_the_relay_and_comes_back_as_deltas(desktop, service, program_root, pulse, signed_in,
                                                          tmp_path):
    meeting = str(uuid.uuid4())
    program = Program(desktop, program_root, service.base_url)
    program.env.update(signin_env(service))
    program.env.update(pulse.client_env())
    program.start()
    try:
        control = program.control
        wait_until(lambda: control.value("ready", label="main"), what="overlay page")
        wait_until(lambda: control.eval("main", LISTEN).get("ok"), what="the overlay listening for deltas")
        assert control.request("set_meeting_facts", current_meeting_id=meeting)["ok"]

        def attempts(speaker):
            return [a for a in service.control("GET", "/__control/stt/attempts")
                    if a.get("query", {}).get("meeting_id") == meeting and a["query"].get("speaker") == speaker]

        def deltas(channel):
            answer = control.eval("main", "return window.__deltas;")
            assert answer["ok"], answer
            return [d for d in answer["value"] if d.get("channel") == channel]

        assert journal_records(program_root) == 0
        started = control.invoke("home", "start_capture", {"micName": "Test Mic", "loopbackName": "Test Speaker"})
        assert started["ok"] and started["value"]["running"], started
        speech = make_speech(str(tmp_path / "speech.wav"))
        said = make_speech(str(tmp_path / "said.wav"), text="Hello, this is the microphone speaking to the meeting.")
        players = [pulse.client(["paplay", "-d", "spk", speech]), pulse.client(["paplay", "-d", "micfeed", said])]
        for player in players:
            player.wait(timeout=30)

        # Both channels reach the relay with the meeting and carry audio with rising capture positions.
        for speaker in ("M", "K"):
            wait_until(lambda: any(len(a["frames"]) >= 20 for a in attempts(speaker)), timeout=30,
                       what=f"audio frames of {speaker} at the relay")
            attempt = attempts(speaker)[0]
            assert attempt["headers"].get("Authorization", "").startswith("Bearer "), attempt["headers"].keys()
            positions = [f["position_ms"] for f in attempt["frames"] if "position_ms" in f]
            assert positions and positions == sorted(positions), positions[:20]

        # The relay's results come back to the page, word for word, on their channel.
        for channel in ("M", "K"):
            got = wait_until(lambda: [d for d in deltas(channel) if d["tokens"]], timeout=30,
                             what=f"transcript deltas of {channel} on the overlay")
            sent = [t["text"] for a in attempts(channel) for s in a["sent"] if s.get("type") == "soniox"
                    for t in s["tokens"]]
            shown = [t["text"] for d in got for t in d["tokens"]]
            assert shown and set(shown) <= set(sent), (shown, sent)
            assert got[0]["timeline"] == "capture-v2" and got[0]["stream_id"]

        # Results are journalled before they are shown: the journal (empty before the capture) holds a
        # record for every delta the page has seen.
        shown = len([d for ch in ("M", "K") for d in deltas(ch) if d["tokens"]])
        assert journal_records(program_root) >= shown >= 2, (journal_records(program_root), shown)

        # A stop ends both attempts with InputAudioEnd, and the relay's answers acknowledge the transcript.
        stopped = control.invoke("home", "stop_capture", {"deferPersistence": False})
        assert stopped == {"ok": True, "value": {"running": False, "mic_ok": False, "loopback_ok": False,
                                                 "error": None, "issue_code": None}}, stopped
        for speaker in ("M", "K"):
            ended = wait_until(lambda: [a for a in attempts(speaker) if a.get("ended")], timeout=15,
                               what=f"the {speaker} attempt ended")
            last = ended[-1]
            assert last["texts"][-1:] == ["InputAudioEnd"], last["texts"]
            assert any(s.get("type") == "finished" for s in last["sent"]), last["sent"][-2:]
            assert last["end"]["by"] == "client", last["end"]
        finished = [d for ch in ("M", "K") for d in deltas(ch) if d.get("finished")]
        assert {d["channel"] for d in finished} == {"M", "K"}, finished
    finally:
        program.stop()
