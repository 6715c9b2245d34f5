"""The stand-in's state file: what a person's day with the program leaves behind.

Route modules hand their durable state to StandInState.persisted(name, dump, load); this module
writes the whole of it as one JSON object (keyed by those names) through a temporary file and a
rename, a moment after each change, and reads it back at start. Request records, scripted faults,
scripts and waits never reach it. A file that cannot be read is set aside as "<file>.bad-<time>"
and the stand-in starts empty.
"""

import asyncio
import json
import os
import sys
import time

VERSION = 1
DEBOUNCE_SECONDS = 0.2


def default_path():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "virel-assistant-standin", "state.json")


def _say(text):
    print(f"stand-in: {text}", file=sys.stderr, flush=True)


class StateFile:
    def __init__(self, path, state):
        self.path = path
        self.state = state
        self.last_text = None
        self.dirty = None
        self.task = None

    def load(self):
        """Reads the file into the route modules; a damaged file is set aside, never fatal."""
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return
        except OSError as error:
            _say(f"cannot read the state file {self.path}: {error}; starting empty")
            return
        try:
            data = json.loads(raw.decode("utf-8"))
            if not isinstance(data, dict) or data.get("version") != VERSION:
                raise ValueError("not a state file of this version")
            self.state.restore(data)
        except (ValueError, TypeError, KeyError, AttributeError) as error:
            self.state.reset()
            aside = f"{self.path}.bad-{time.strftime('%Y%m%d-%H%M%S')}"
            try:
                os.replace(self.path, aside)
                _say(f"the state file {self.path} is damaged ({error}); moved it to {aside} and started empty")
            except OSError as move_error:
                _say(f"the state file {self.path} is damaged ({error}) and could not be moved: {move_error}")
            return
        self.last_text = self._text()

    def _text(self):
        snapshot = self.state.snapshot()
        snapshot["version"] = VERSION
        return json.dumps(snapshot, ensure_ascii=False)

    def flush(self):
        """Writes the state now when it differs from what the file holds; errors are reported only."""
        try:
            text = self._text()
        except (TypeError, ValueError) as error:
            _say(f"cannot serialise the state: {error}")
            return False
        if text == self.last_text:
            return True
        folder = os.path.dirname(self.path) or "."
        temporary = f"{self.path}.tmp-{os.getpid()}"
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, self.path)
        except OSError as error:
            _say(f"cannot write the state file {self.path}: {error}")
            try:
                os.unlink(temporary)
            except OSError:
                pass
            return False
        self.last_text = text
        return True

    def changed(self):
        if self.dirty is not None:
            self.dirty.set()

    async def _run(self):
        while True:
            await self.dirty.wait()
            await asyncio.sleep(DEBOUNCE_SECONDS)
            self.dirty.clear()
            self.flush()

    def start(self):
        self.dirty = asyncio.Event()
        self.task = asyncio.get_running_loop().create_task(self._run())

    async def stop(self):
        """Stops the writer and writes what is pending (the SIGTERM path)."""
        if self.task is not None:
            self.task.cancel()
            try:
                await self.task
            except asyncio.CancelledError:
                pass
            self.task = None
        self.flush()
