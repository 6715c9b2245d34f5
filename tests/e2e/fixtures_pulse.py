"""Sound for end-to-end tests: a private PulseAudio (and PipeWire's pulse server) with the test
devices of pulse_server.py, and the program pointed at it.

    def test_devices(pulse_program, pulse):
        pulse_program.control.invoke("home", "list_devices")
        pulse.play("micfeed", tone)               # the virtual microphone `mic` hears it

    def test_on_both(sound_server):               # runs once per available server kind
        ...

`pulse` and `pipewire` are session-wide servers (pipewire skips when it is not installed);
`sound_program(desktop, service, root, server, extra_env)` starts a program against any server.
Tests that remove devices should start their own PulseServer (devices are shared otherwise).

The control socket also takes {"op":"set_meeting_facts", ...} (test builds): the current meeting
id, pending start, finishing flags and capture-running flag of AppState, for tests that need a
meeting without the meeting lifecycle:
    program.control.value("set_meeting_facts", current_meeting_id=str(uuid.uuid4()))
"""

import os

import pytest

from conftest import Program, missing_prerequisite
from pulse_server import PulseServer, available, make_speech, make_tone  # noqa: F401

__all__ = ["pulse", "pipewire", "sound_server", "pulse_program", "sound_program", "PulseServer", "make_tone",
           "make_speech"]


def _server(kind):
    if not available(kind):
        missing_prerequisite(f"{kind} is not installed")
    server = PulseServer(kind=kind)
    server.start()
    return server


@pytest.fixture(scope="session")
def pulse():
    server = _server("pulseaudio")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def pipewire():
    server = _server("pipewire")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(params=["pulseaudio", "pipewire"])
def sound_server(request):
    """A fresh server of each kind (own devices: safe to unload modules)."""
    server = _server(request.param)
    try:
        yield server
    finally:
        server.stop()


def sound_program(desktop, service, root, server, extra_env=None):
    program = Program(desktop, root, service.base_url if service else None)
    program.env.update(server.client_env())
    program.env.update(extra_env or {})
    return program.start()


@pytest.fixture
def pulse_program(desktop, service, program_root, pulse):
    program = sound_program(desktop, service, program_root, pulse)
    try:
        yield program
    finally:
        program.stop()
