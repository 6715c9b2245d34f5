"""End-to-end harness: a private X server (Xvfb, display chosen with -displayfd), openbox, a private
D-Bus session bus without service activation, the service stand-in (when present), and the
program itself with its test control socket. Everything is started here and stopped by pid.

The program is taken from $VIREL_BUILD_DIR/src/app/virel-assistant (default build/).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import sys

import pytest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if REPO_ROOT not in sys.path:
    sys.path.insert(0, REPO_ROOT)
BUILD_DIR = os.environ.get("VIREL_BUILD_DIR") or os.path.join(REPO_ROOT, "build")
BINARY = os.path.join(BUILD_DIR, "src", "app", "virel-assistant")

DBUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def descendants(pid):
    """Pids of every process below `pid` (read from /proc), deepest last."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def pss_kib(pid):
    """A process's proportional set size in KiB, or None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def stop_pid(proc, timeout=5.0):
    """Stops a process we started, and the helpers it started, by pid."""
    if proc is None or proc.poll() is not None:
        return
    family = descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)
    for pid in family:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# Every wait's limit is multiplied by VIREL_E2E_PATIENCE (default 1): a shared or small CI machine
# can be several times slower than a developer's, and a longer limit costs nothing when the
# awaited thing comes.
PATIENCE = max(1.0, float(os.environ.get("VIREL_E2E_PATIENCE", "1")))


def missing_prerequisite(reason):
    """A test whose prerequisite is missing: skipped on a developer's machine, failed in CI, where a
    skip would turn a broken install into a green run."""
    if os.environ.get("CI"):
        pytest.fail(f"missing prerequisite: {reason}", pytrace=False)
    pytest.skip(reason)


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout * PATIENCE
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Desktop:
    """Xvfb + openbox + a private session bus."""

    def __init__(self, root):
        self.root = root
        self.procs = []
        self.env = {}

    def start(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(write_fd)
        display = b""
        deadline = time.monotonic() + 15
        while not display.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            display += chunk
        os.close(read_fd)
        if not display.strip():
            raise RuntimeError("Xvfb did not report a display")
        self.env["DISPLAY"] = ":" + display.decode().strip()
        bus_dir = os.path.join(self.root, "bus")
        os.makedirs(bus_dir, mode=0o700)
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write(DBUS_CONFIG.format(dir=bus_dir))
        bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        env = dict(os.environ, **self.env)
        wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(wm)
        self.start_keyring(env)
        time.sleep(0.3)  # openbox takes the display's window management right away; no state to poll

    def start_keyring(self, env):
        """The Secret Service (gnome-keyring, secrets only) on the private bus, unlocked."""
        if not shutil.which("gnome-keyring-daemon"):
            return
        home = os.path.join(self.root, "keyring-home")
        run = os.path.join(self.root, "keyring-run")
        for d in (home, run):
            os.makedirs(d, mode=0o700)
        kenv = dict(env, HOME=home, XDG_RUNTIME_DIR=run, XDG_DATA_HOME=os.path.join(home, "data"))
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=kenv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        keyring.stdin.write(b"e2e-keyring-password")
        keyring.stdin.close()
        self.procs.append(keyring)

        def owned():
            r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], env=env, capture_output=True, text=True)
            return "boolean true" in r.stdout

        wait_until(owned, timeout=15, what="the Secret Service on the private bus")

    def stop(self):
        for proc in reversed(self.procs):
            stop_pid(proc)


class Control:
    """Client of the program's test control socket (one JSON line per request and answer)."""

    def __init__(self, path):
        self.path = path

    def request(self, op, **fields):
        fields["op"] = op
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(90)
            s.connect(self.path)
            s.sendall((json.dumps(fields) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf)

    def request_ending(self, op, **fields):
        """A request that ends the program: it may exit before it answers, so no answer is read."""
        try:
            self.request(op, **fields)
        except (OSError, ValueError):
            pass

    def value(self, op, **fields):
        answer = self.request(op, **fields)
        assert answer["ok"], answer
        return answer["value"]

    def window(self, label):
        answer = self.request("window", label=label)
        return answer["value"] if answer["ok"] else None

    def invoke(self, label, cmd, args=None):
        return self.request("invoke", label=label, cmd=cmd, args=args or {})

    def eval(self, label, script):
        return self.request("eval", label=label, script=script)


class Program:
    def __init__(self, desktop, root, backend_url=None):
        self.desktop = desktop
        self.root = root
        self.proc = None
        self.log_path = os.path.join(root, "program.log")
        home = os.path.join(root, "home")
        run = os.path.join(root, "run")
        for d in (home, run):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update(desktop.env)
        self.env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": run,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "NO_COLOR": "1",
            "VIREL_TEST_CONTROL_SOCKET": os.path.join(root, "control.sock"),
            "VIREL_OPENER": "/bin/true",
        })
        if backend_url:
            self.env["VIREL_ASSISTANT_BACKEND_URL"] = backend_url
        self.control = Control(self.env["VIREL_TEST_CONTROL_SOCKET"])

    def launch(self, extra_env=None):
        """Starts another process of the program with the same environment (not waited for)."""
        env = dict(self.env, **(extra_env or {}))
        return subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def start(self):
        self.started_at = time.monotonic()
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

        def control_up():
            if self.proc.poll() is not None:
                raise AssertionError("program ended early:\n" + open(self.log_path).read()[-4000:])
            try:
                return self.control.request("ping")["ok"]
            except OSError:
                return False

        try:
            wait_until(control_up, timeout=30, what="control socket")
        except BaseException:
            # A fixture that fails while starting never reaches its teardown: a program left running
            # would keep its global key grabs and windows on the shared X server for later modules.
            self.stop()
            raise
        return self

    def stop(self):
        stop_pid(self.proc)
        if getattr(self, "log", None):
            self.log.close()

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()


@pytest.fixture(scope="session")
def desktop():
    if not os.path.exists(BINARY):
        missing_prerequisite(f"program not built: {BINARY}")
    for tool in ("Xvfb", "openbox", "dbus-daemon"):
        if not shutil.which(tool):
            missing_prerequisite(f"{tool} is not installed")
    root = tempfile.mkdtemp(prefix="virel-e2e-")
    d = Desktop(root)
    try:
        d.start()
        yield d
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def service():
    try:
        from tests.service.standin import StandIn
    except Exception as error:  # the stand-in is optional for the shell's tests, but not in CI
        if os.environ.get("CI"):
            missing_prerequisite(f"the service stand-in cannot be imported: {error}")
        yield None
        return
    stand_in = StandIn()
    try:
        stand_in.start()
    except Exception as error:
        if os.environ.get("CI"):
            missing_prerequisite(f"the service stand-in did not start: {error}")
        yield None
        return
    try:
        yield stand_in
    finally:
        stand_in.stop()


@pytest.fixture
def program_root(tmp_path):
    root = tempfile.mkdtemp(prefix="virel-p-", dir="/tmp")  # short: socket paths are limited to 107 bytes
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def program(desktop, service, program_root):
    p = Program(desktop, program_root, service.base_url if service else None)
    p.start()
    try:
        yield p
    finally:
        p.stop()

# Shared fixtures of other areas, one line each.
from fixtures_signin import *  # noqa: E402,F401,F403  (signed-in start: keyring, signed_in, signed_in_program)
from fixtures_pulse import *  # noqa: E402,F401,F403  (private sound servers: pulse, pipewire, sound_server, pulse_program)
from fixtures_updates import *  # noqa: E402,F401,F403  (updates: updates_service, updatable_root, UpdatingProgram)
