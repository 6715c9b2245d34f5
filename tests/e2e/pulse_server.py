"""A private sound server for tests: PulseAudio, or PipeWire's pulse server, with virtual devices.

    server = PulseServer(root, kind="pulseaudio")   # or kind="pipewire"
    server.start()                                   # devices below, defaults set
    env = server.client_env()                        # PULSE_SERVER (+ PULSE_COOKIE) for clients
    server.play("micfeed", wav_path)                 # what the virtual microphone `mic` hears
    server.unload(server.modules["mic"])             # the microphone disappears
    server.stop()                                    # by pid

Devices (names are what the program lists; descriptions are what it shows):
    spk      null sink, 48 kHz stereo, "Test Speaker" (default sink)
    spk44    null sink, 44.1 kHz stereo, "Test Speaker 44"
    micfeed  null sink, 48 kHz mono, "Mic Feed": play into it to feed the microphone
    mic      remap source of micfeed.monitor, mono, "Test Mic" (default source)

Every daemon runs as a direct child (no daemonising: this machine reaps orphans late), in a
private folder, and is stopped by pid. Also runnable as a script for native tests and by hand:
    /usr/bin/python3 tests/e2e/pulse_server.py pulseaudio|pipewire   # prints env lines, waits for stdin EOF
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEVICES = [
    ("spk", ["module-null-sink", "sink_name=spk", "rate=48000", "channels=2",
             "sink_properties='device.description=\"Test Speaker\"'"]),
    ("spk44", ["module-null-sink", "sink_name=spk44", "rate=44100", "channels=2",
               "sink_properties='device.description=\"Test Speaker 44\"'"]),
    ("micfeed", ["module-null-sink", "sink_name=micfeed", "rate=48000", "channels=1",
                 "sink_properties='device.description=\"Mic Feed\"'"]),
    ("mic", ["module-remap-source", "master=micfeed.monitor", "source_name=mic", "channels=1",
             "source_properties='device.description=\"Test Mic\"'"]),
]

WIREPLUMBER_MAIN = """alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
"""
WIREPLUMBER_BLUETOOTH = "bluez_monitor.enabled = false\n"


def available(kind):
    if kind == "pulseaudio":
        return bool(shutil.which("pulseaudio") and shutil.which("pactl"))
    return bool(shutil.which("pipewire") and shutil.which("pipewire-pulse") and shutil.which("wireplumber")
                and shutil.which("pactl"))


class PulseServer:
    def __init__(self, root=None, kind="pulseaudio"):
        self.kind = kind
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="virel-snd-", dir="/tmp")
        self.run = os.path.join(self.root, "run")
        self.procs = []
        self.modules = {}
        self.socket = os.path.join(self.run, "pulse", "native")
        self.cookie = os.path.join(self.root, "cookie")

    # ---- environment ----
    def client_env(self):
        return {"PULSE_SERVER": "unix:" + self.socket, "PULSE_COOKIE": self.cookie}

    def _env(self):
        env = dict(os.environ)
        for k in ("DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        env.update({
            "XDG_RUNTIME_DIR": self.run,
            "PULSE_RUNTIME_PATH": os.path.join(self.run, "pulse"),
            "PULSE_STATE_PATH": os.path.join(self.root, "state"),
            "PULSE_COOKIE": self.cookie,
            "PIPEWIRE_RUNTIME_DIR": self.run,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "HOME": self.root,
            # No session bus: a path that does not exist keeps every daemon off the host's bus.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-bus"),
        })
        return env

    # ---- life cycle ----
    def start(self, timeout=15.0):
        os.makedirs(os.path.join(self.run, "pulse"), mode=0o700, exist_ok=True)
        os.chmod(self.run, 0o700)
        os.makedirs(os.path.join(self.root, "state"), exist_ok=True)
        env = self._env()
        log = open(os.path.join(self.root, "server.log"), "w")
        if self.kind == "pulseaudio":
            self.procs.append(subprocess.Popen(
                ["pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit=yes",
                 "-n", "--use-pid-file=no",
                 "--load=module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=" + self.socket],
                env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        else:
            conf = os.path.join(self.root, "config", "wireplumber")
            os.makedirs(os.path.join(conf, "main.lua.d"), exist_ok=True)
            os.makedirs(os.path.join(conf, "bluetooth.lua.d"), exist_ok=True)
            with open(os.path.join(conf, "main.lua.d", "51-private.lua"), "w") as f:
                f.write(WIREPLUMBER_MAIN)
            with open(os.path.join(conf, "bluetooth.lua.d", "51-private.lua"), "w") as f:
                f.write(WIREPLUMBER_BLUETOOTH)
            self.procs.append(subprocess.Popen(["pipewire"], env=env, stdout=log, stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL))
            self._wait(lambda: os.path.exists(os.path.join(self.run, "pipewire-0")), timeout, "pipewire socket")
            for exe in ("wireplumber", "pipewire-pulse"):
                self.procs.append(subprocess.Popen([exe], env=env, stdout=log, stderr=subprocess.STDOUT,
                                                   stdin=subprocess.DEVNULL))
        self._wait(lambda: self.pactl_ok("info"), timeout, "the sound server")
        for name, args in DEVICES:
            self.modules[name] = self.load(*args)
        self._wait(lambda: "mic" in self.source_names(), timeout, "the test devices")
        # PipeWire applies a new default through its session manager a little later, and may drop one
        # asked for before the device was announced: ask again until the server reports both.
        self._wait(self._defaults_applied, timeout, "the default devices")
        return self

    def _defaults_applied(self):
        info = self.pactl("info")
        if "Default Sink: spk" in info and "Default Source: mic" in info:
            return True
        self.pactl("set-default-sink", "spk", check=False)
        self.pactl("set-default-source", "mic", check=False)
        return False

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=5)
        self.procs = []
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            for proc in self.procs:
                if proc.poll() is not None:
                    raise RuntimeError(f"{self.kind}: a server process ended while waiting for {what}")
            time.sleep(0.05)
        raise RuntimeError(f"{self.kind}: timed out waiting for {what}")

    # ---- commands ----
    def pactl(self, *args, check=True):
        r = subprocess.run(["pactl", *args], env=dict(self._env(), **self.client_env()), capture_output=True,
                           text=True, timeout=20)
        if check and r.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def pactl_ok(self, *args):
        try:
            return subprocess.run(["pactl", *args], env=dict(self._env(), **self.client_env()),
                                  capture_output=True, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def load(self, module, *args):
        return int(self.pactl("load-module", module, *args).strip())

    def unload(self, index):
        self.pactl("unload-module", str(index))

    def sink_names(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sinks").splitlines() if "\t" in line]

    def source_names(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sources").splitlines() if "\t" in line]

    def monitor_of(self, sink):
        """The sink's monitor source, by name (never @DEFAULT_MONITOR@: PipeWire may resolve it to a source)."""
        return sink + ".monitor"

    def client(self, args, **kw):
        """Starts a client tool (paplay, parec, pacat) against this server; the caller stops it."""
        return subprocess.Popen(args, env=dict(self._env(), **self.client_env()), **kw)

    def play(self, sink, path):
        """Plays a sound file into a sink and waits for it to finish."""
        subprocess.run(["paplay", "-d", sink, path], env=dict(self._env(), **self.client_env()), check=True,
                       timeout=60)


def make_tone(path, seconds=2.0, freq=440, rate=48000, volume=0.5):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", "1", "-b", "16", path, "synth", str(seconds), "sine",
                    str(freq), "vol", str(volume)], check=True)
    return path


def make_speech(path, text="The quick brown fox jumps over the lazy dog. Testing speech capture.", rate=48000):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-w", raw, text], check=True, capture_output=True)
    subprocess.run(["sox", raw, "-r", str(rate), "-c", "1", path], check=True)
    os.unlink(raw)
    return path


if __name__ == "__main__":
    kind = sys.argv[1] if len(sys.argv) > 1 else "pulseaudio"
    server = PulseServer(kind=kind)
    try:
        server.start()
        for k, v in server.client_env().items():
            print(f"{k}={v}")
        for name, index in server.modules.items():
            print(f"MODULE_{name}={index}")
        # The process that speaks the pulse protocol (tests stop it to stall the server).
        print(f"PID_server={server.procs[-1].pid}")
        print("READY", flush=True)
        sys.stdin.read()
    finally:
        server.stop()
