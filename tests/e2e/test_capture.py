"""Audio devices and the capture session, driven through the control socket."""

import uuid

from conftest import wait_until

MEETING = str(uuid.uuid4())


def test_set_meeting_facts_reaches_app_state(program):
    facts = program.control.value("set_meeting_facts", current_meeting_id=MEETING, pending_start=3)
    assert facts["current_meeting_id"] == MEETING and facts["pending_start"] == 3
    bad = program.control.request("set_meeting_facts", current_meeting_id="not-a-uuid")
    assert not bad["ok"]
    cleared = program.control.value("set_meeting_facts", current_meeting_id=None, pending_start=None)
    assert cleared["current_meeting_id"] is None and cleared["pending_start"] is None


def test_devices_from_the_sound_server(desktop, service, program_root, sound_server):
    from fixtures_pulse import sound_program
    program = sound_program(desktop, service, program_root, sound_server)
    try:
        answer = program.control.invoke("home", "list_devices")
        assert answer["ok"], answer
        devices = answer["value"]
        assert devices == [
            {"name": "Test Mic", "kind": "mic", "is_default": True},
            {"name": "Test Speaker", "kind": "loopback", "is_default": True},
            {"name": "Test Speaker 44", "kind": "loopback", "is_default": False},
            {"name": "Mic Feed", "kind": "loopback", "is_default": False},
        ]
        # Key order as a page receives it.
        wait_until(lambda: program.control.value("ready", label="home"), what="home page")
        raw = program.control.value(
            "eval", label="home", script='return JSON.stringify(await window.__VIREL_IPC__.invoke("list_devices", {}));')
        assert raw.startswith('[{"name":"Test Mic","kind":"mic","is_default":true}')
    finally:
        program.stop()
