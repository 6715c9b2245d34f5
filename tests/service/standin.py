"""Starts and stops the service stand-in for pytest: a context manager and a fixture.

    with StandIn() as service:
        urllib.request.urlopen(service.url("/health"))
        service.control("POST", "/__control/faults", {"path": "/health", "status": 503})

The stand-in runs as a child process of /usr/bin/python3 on a free port of 127.0.0.1 (or `port=`);
it is stopped (SIGTERM, then SIGKILL) when the block or the fixture ends. Its state file is a
private temporary one, removed at stop, so every StandIn starts empty; pass `state_file=` to keep
the state across a restart:

    with StandIn(state_file=path) as first: ...   # sign in, record a meeting
    with StandIn(state_file=path) as second: ...  # still signed in, the meeting is listed

Coach answers are the fixed "Ответ: <button>" ones unless `coach_answers="quote"`.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"

# Direct connections only: proxy variables of the environment must not reach 127.0.0.1 calls.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class StandIn:
    def __init__(self, start_timeout=15.0, state_file=None, port=0, coach_answers="plain"):
        self.start_timeout = start_timeout
        self.state_file = state_file
        self.requested_port = port
        self.coach_answers = coach_answers
        self.process = None
        self.port = None
        self._private_folder = None

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base_url + path

    def start(self):
        state_file = self.state_file
        if state_file is None:
            self._private_folder = tempfile.mkdtemp(prefix="standin-state-")
            state_file = os.path.join(self._private_folder, "state.json")
        self.process = subprocess.Popen(
            [PYTHON, "-m", "tests.service.server", "--port", str(self.requested_port),
             "--state-file", state_file, "--coach-answers", self.coach_answers],
            cwd=REPO_ROOT,
            stdout=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
        )
        deadline = time.monotonic() + self.start_timeout
        line = ""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            line = self.process.stdout.readline()
            if not line:
                break
            if line.startswith("LISTENING "):
                self.port = int(line.split()[1])
                return self
        self.stop()
        raise RuntimeError(f"stand-in did not start (last output: {line!r})")

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()
        self.process = None
        if self._private_folder is not None:
            shutil.rmtree(self._private_folder, ignore_errors=True)
            self._private_folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def control(self, method, path, body=None, timeout=10.0):
        """A control-API call; returns the decoded JSON answer."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url(path), data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with _OPENER.open(request, timeout=timeout) as response:
            return json.loads(response.read() or b"null")

    def requests(self, path=None):
        query = "" if path is None else "?path=" + urllib.parse.quote(path)
        return self.control("GET", "/__control/requests" + query)

    def fault(self, **fault):
        return self.control("POST", "/__control/faults", fault)

    def reset(self):
        return self.control("POST", "/__control/reset", {})


def fetch(url, method="GET", body=None, headers=None, timeout=10.0):
    """A plain request to the stand-in: (status, body bytes), error statuses included."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with _OPENER.open(request, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


try:
    import pytest

    @pytest.fixture
    def standin():
        with StandIn() as service:
            yield service

except ImportError:  # the helper also works without pytest
    pass
