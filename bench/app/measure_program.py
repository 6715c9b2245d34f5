#!/usr/bin/python3
"""CPU, memory and start-up of the whole program, each figure beside its reference.

Starts a private desktop (Xvfb, openbox, a session bus, the keyring) and the service stand-in the
way the end-to-end tests do, then the program itself, and prints:

  floor      the same figures of a bare GTK + WebKitGTK program with two trivial views
             (bare_webkit.c, built here with cc), measured first in the same run

  start-up   launch -> the home window mapped, and launch -> every page ready (the program logs
             each page's first readiness and the home page's start-up phases), median of N runs
  login      CPU % of a core of the program and of its web process over S seconds at the login
             screen, and the PSS of the program, web and network processes
  home       the same at the signed-in home screen (needs a build with the test hooks: the sign-in
             is seeded through the stand-in's identity server, as the end-to-end tests do)

    /usr/bin/python3 bench/app/measure_program.py [--build build-release] [--seconds 20] [--runs 5]

  meeting    with --meeting (test hooks): a meeting started from the signed-in home screen, the
             overlay shown and recording, speech played without pause into the virtual microphone
             and on the default output of a private PulseAudio server; CPU of the program and its
             web process over S seconds, PSS at the start of the window and after --meeting-minutes
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PHASE = re.compile(r"startup_phase phase=(\w+) elapsed_ms=(\d+)")
PAGE_READY = re.compile(r"page_ready label=([\w-]+)")
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z")


def stamp_seconds(line):
    """The log line's own time stamp in seconds (of its day), or None."""
    m = STAMP.match(line)
    if not m:
        return None
    h, mi, sec = m.group(1).split("T")[1].split(":")
    return int(h) * 3600 + int(mi) * 60 + float(sec)

REFERENCE = {
    "shown": "goal <= 0.5 s",
    "ready": "goal <= 0.8 s",
    "login_cpu": "goal <= 0.5 % (program) and <= 0.5 % (web)",
    "home_cpu": "goal <= 0.2 % (program)",
    "pss": "goal <= 160 MiB",
    "meeting_cpu": "goal <= 2 % (program) and <= 2 % (web)",
    "meeting_pss": "goal <= 200 MiB in all, flat within 10 MiB beyond the transcript",
}


def children(pid):
    out = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            for c in f.read().split():
                out.append(int(c))
                out.extend(children(int(c)))
    except OSError:
        pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError):
        return None


def top_mappings(pid, count=8):
    """The largest PSS contributors of a process, by mapped file (anonymous memory by name)."""
    sizes = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    name = head[5] if len(head) > 5 else "[anon]"
                elif head and head[0] == "Pss:":
                    sizes[name] = sizes.get(name, 0) + int(head[1])
    except OSError:
        return []
    return sorted(sizes.items(), key=lambda kv: -kv[1])[:count]


def processes(program_pid):
    """The program, its web process and its network process (by their names)."""
    found = {"program": program_pid}
    for c in children(program_pid):
        name = comm(c)
        if name.startswith("WebKitWebProces"):
            found.setdefault("web", c)
        elif name.startswith("WebKitNetworkPr"):
            found.setdefault("network", c)
    return found


def thread_ticks(pid):
    """utime + stime of each thread of a process, by thread id, with the thread's name."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            out[tid] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]))
        except (OSError, IndexError, ValueError):
            pass
    return out


def measure_cpu(procs, seconds, threads=None):
    """CPU % of a core of each process over the window; with threads (a dict), the threads of the
    program and of its web process are put there as (name, %)."""
    before = {k: cpu_ticks(p) for k, p in procs.items()}
    watched = [k for k in ("program", "web") if k in procs] if threads is not None else []
    threads_before = {k: thread_ticks(procs[k]) for k in watched}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    after = {k: cpu_ticks(p) for k, p in procs.items()}
    for k in watched:
        for tid, (name, ticks) in thread_ticks(procs[k]).items():
            spent = ticks - threads_before[k].get(tid, (name, 0))[1]
            if spent > 0:
                threads[f"{k}: {name} ({tid})"] = 100.0 * spent / CLK_TCK / elapsed
    return {k: 100.0 * (after[k] - before[k]) / CLK_TCK / elapsed
            for k in procs if before[k] is not None and after[k] is not None}


def report_threads(threads):
    for name, share in sorted(threads.items(), key=lambda kv: -kv[1])[:10]:
        print(f"    {share:6.2f} %  {name}")


def report_cpu(procs, args, label, reference, parts=("program", "web")):
    """Samples CPU over args.seconds and prints it (with the busiest threads under --threads)."""
    threads = {} if args.threads else None
    cpu = measure_cpu(procs, args.seconds, threads)
    shares = ", ".join(f"{k} {cpu.get(k, 0):.2f} %" for k in parts)
    print(f"{label} CPU over {args.seconds:.0f} s: {shares}   [{reference}]")
    if threads:
        report_threads(threads)
    return cpu


def report_mappings(procs):
    for k, pid in procs.items():
        print(f"  {k} (pid {pid}) largest mappings, PSS KiB:")
        for name, kib in top_mappings(pid):
            print(f"    {kib:8d}  {name}")


def mapped_windows(display, pid):
    """How many of the program's client windows are mapped (through the window manager's list)."""
    root = display.screen().root
    client_list = display.intern_atom("_NET_CLIENT_LIST")
    wm_pid = display.intern_atom("_NET_WM_PID")
    prop = root.get_full_property(client_list, 0)
    count = 0
    for wid in (prop.value if prop else []):
        w = display.create_resource_object("window", wid)
        try:
            p = w.get_full_property(wm_pid, 0)
            if p and p.value[0] == pid and w.get_attributes().map_state == 2:
                count += 1
        except Exception:  # a window that vanished meanwhile
            pass
    return count


class Run:
    def __init__(self, conftest, desktop, service, root, extra_env=None):
        self.program = conftest.Program(desktop, root, service.base_url)
        self.program.env.update(extra_env or {})

    def start(self, display, timeout=60):
        """Starts the program; returns (seconds to the first mapped window, seconds to every page
        ready, the phases {name: elapsed_ms})."""
        p = self.program
        p.log = open(p.log_path, "w")
        t0 = time.monotonic()
        p.proc = subprocess.Popen([p_binary()], env=p.env, stdout=p.log, stderr=subprocess.STDOUT)
        shown = ready = None
        pages = set()
        phases = {}
        stamps = {}  # page or phase -> the time stamp of the line that logged it
        offset = 0
        while time.monotonic() - t0 < timeout and (shown is None or ready is None):
            now = time.monotonic() - t0
            if shown is None and mapped_windows(display, p.proc.pid):
                shown = now
            with open(p.log_path) as f:
                f.seek(offset)
                text = f.read()
            cut = text.rfind("\n") + 1
            offset += len(text[:cut].encode())
            for line in text[:cut].splitlines():
                if m := PHASE.search(line):
                    phases[m.group(1)] = int(m.group(2))
                    stamps[m.group(1)] = stamp_seconds(line)
                if m := PAGE_READY.search(line):
                    pages.add(m.group(1))
                    stamps[m.group(1)] = stamp_seconds(line)
            home_phase = next((ph for ph in ("home_ready", "login_ready") if ph in phases), None)
            if ready is None and home_phase and {"home", "main"} <= pages:  # the home page and the overlay ("main")
                # On the program's own clock: the home phase's elapsed time, plus how much later
                # than it a page logged its readiness. Reading the log here adds the log writer's
                # batching delay, which no user sees.
                anchor = stamps.get(home_phase)
                later = [stamps[k] - anchor for k in ("home", "main") if anchor is not None and stamps.get(k) is not None]
                ready = phases[home_phase] / 1000 + max([0.0, *later]) if anchor is not None else now
            if p.proc.poll() is not None:
                raise RuntimeError("the program ended early:\n" + open(p.log_path).read()[-3000:])
            time.sleep(0.005)
        return shown, ready, phases, sorted(pages)

    def stop(self):
        self.program.stop()


def startup_runs(runs, make_run, display, report=None):
    """Starts a fresh run runs + 1 times (the first warms the caches and is not counted); every run
    but the last is stopped. Returns the last run, still up, and the medians of (shown, ready)."""
    shown_all, ready_all = [], []
    for i in range(runs + 1):
        run = make_run(i)
        try:
            shown, ready, *details = run.start(display)
        finally:
            if i < runs:
                run.stop()
        if i:
            shown_all.append(shown)
            ready_all.append(ready)
            if report:
                report(i, shown, ready, *details)
    return run, median(shown_all), median(ready_all)


class BareRun:
    """The bare GTK + WebKitGTK program (bare_webkit.c): the floor beside which each figure is
    printed, measured in the same run on the same desktop."""

    SOURCE = os.path.join(REPO, "bench", "app", "bare_webkit.c")

    @staticmethod
    def build(root):
        binary = os.path.join(root, "bare-webkit")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", binary, BareRun.SOURCE, *flags], check=True)
        return binary

    def __init__(self, binary, desktop):
        self.binary = binary
        self.env = dict(desktop.env)
        self.proc = None

    def start(self, display, timeout=60):
        """Starts it; returns (seconds to its shown window, seconds to both views loaded)."""
        import selectors
        t0 = time.monotonic()
        self.proc = subprocess.Popen([self.binary], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.set_blocking(self.proc.stdout.fileno(), False)
        watch = selectors.DefaultSelector()
        watch.register(self.proc.stdout, selectors.EVENT_READ)
        shown = ready = None
        pages, pending = set(), b""
        while time.monotonic() - t0 < timeout and (shown is None or ready is None):
            if shown is None and mapped_windows(display, self.proc.pid):
                shown = time.monotonic() - t0
            if watch.select(0.005):
                pending += self.proc.stdout.read() or b""
                *lines, pending = pending.split(b"\n")
                pages.update(line.split()[1].decode() for line in lines if line.startswith(b"ready "))
                if ready is None and {"home", "main"} <= pages:
                    ready = time.monotonic() - t0
            if self.proc.poll() is not None:
                raise RuntimeError("the bare WebKitGTK program ended early")
        return shown, ready

    def stop(self):
        from conftest import stop_pid
        stop_pid(self.proc)


def measure_bare(desktop, display, root, args):
    """Start-up (median of --runs after a warm-up run), idle CPU and PSS of the bare program."""
    binary = BareRun.build(root)
    run, shown, ready = startup_runs(args.runs, lambda i: BareRun(binary, desktop), display)
    try:
        time.sleep(args.settle)
        procs = processes(run.proc.pid)
        cpu = measure_cpu(procs, args.seconds)
        from conftest import pss_kib
        parts = {k: (pss_kib(pid) or 0) / 1024 for k, pid in procs.items()}
        pss = sum(parts.values())
        if args.mappings:
            report_mappings(procs)
    finally:
        run.stop()
    bare = {"shown": shown, "ready": ready, "cpu": cpu, "pss": pss}
    split = ", ".join(f"{k} {v:.1f}" for k, v in parts.items())
    print(f"bare GTK+WebKitGTK program, two trivial views (the floor, this run): window shown {fmt_s(bare['shown'])},"
          f" both views loaded {fmt_s(bare['ready'])}, idle CPU program {cpu.get('program', 0):.2f} % web"
          f" {cpu.get('web', 0):.2f} %, PSS {pss:.1f} MiB ({split})")
    return bare


def p_binary():
    import conftest
    return conftest.BINARY


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_s(v):
    return "n/a" if v is None else f"{v:.3f} s"


def report_memory(procs, label, reference=None):
    from conftest import pss_kib  # the end-to-end harness's reading (on the path once main() set it)

    total = 0
    parts = []
    for k, pid in procs.items():
        kib = pss_kib(pid)
        if kib is not None:
            total += kib
            parts.append(f"{k} {kib / 1024:.1f}")
    print(f"{label} PSS: {total / 1024:.1f} MiB ({', '.join(parts)})   [{reference or REFERENCE['pss']}]")
    return total


def js_value(program, label, script):
    answer = program.control.eval(label, script)
    return answer.get("value") if answer.get("ok") else None


def measure_meeting(conftest, desktop, service, keyring, root, args):
    """A meeting with the overlay shown and speech on both channels (see the module's text)."""
    import threading
    from fixtures_signin import seed_signed_in, signin_env
    from pulse_server import PulseServer, make_speech
    keyring.clear()
    seed_signed_in(service, keyring)
    sound = PulseServer(kind="pulseaudio")
    sound.start()
    program = conftest.Program(desktop, tempfile.mkdtemp(prefix="meeting-", dir=root), service.base_url)
    program.env.update(args.env)
    program.env.update(signin_env(service))
    program.env.update(sound.client_env())
    program.start()
    speaking = threading.Event()
    players = []
    try:
        conftest.wait_until(lambda: js_value(program, "home", "const b = document.querySelector('[data-start-meeting]');"
                                                              " return b ? b.dataset.state : null;") == "idle",
                            timeout=60, what="the start button idle")
        js_value(program, "home", "document.querySelector('[data-start-meeting]').click(); return true;")
        conftest.wait_until(lambda: js_value(program, "main", "return !!document.querySelector("
                                                              "'.vir-rec-pill:not(.is-paused)');"),
                            timeout=60, what="the overlay recording")
        js_value(program, "main", "document.querySelector('#vir-tab-transcript')?.click(); return true;")
        mine = make_speech(os.path.join(root, "mine.wav"), text="Good morning everyone, let us review the plan for today.")
        theirs = make_speech(os.path.join(root, "theirs.wav"), text="Thank you, the numbers for the quarter look good.")

        def speak(device, path):
            while not speaking.is_set():
                command = ["paplay", path] if device is None else ["paplay", "-d", device, path]
                sound.client(command).wait()

        speaking.clear()
        for device, path in (("micfeed", mine), (None, theirs)):
            players.append(threading.Thread(target=speak, args=(device, path), daemon=True))
            players[-1].start()
        conftest.wait_until(lambda: js_value(program, "main", "return document.querySelectorAll('.vir-tline.is-me').length"
                                                              " && document.querySelectorAll('.vir-tline.is-oth').length;"),
                            timeout=90, what="transcript lines of both channels")
        time.sleep(args.settle)
        procs = processes(program.proc.pid)
        first = report_memory(procs, "meeting, start of the window", REFERENCE["meeting_pss"])
        report_cpu(procs, args, "meeting (overlay shown, speech on both channels)", REFERENCE["meeting_cpu"])
        left = args.meeting_minutes * 60 - args.seconds
        if left > 0:
            time.sleep(left)
        last = report_memory(procs, f"meeting after {args.meeting_minutes:g} min", REFERENCE["meeting_pss"])
        print(f"meeting PSS growth: {(last - first) / 1024:+.1f} MiB   [{REFERENCE['meeting_pss']}]")
        if args.mappings:
            report_mappings(procs)
    finally:
        speaking.set()
        for player in players:
            player.join(timeout=30)
        program.stop()
        keyring.clear()
        sound.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build-release"), help="build folder with src/app/virel-assistant")
    ap.add_argument("--seconds", type=float, default=20.0, help="CPU sampling window per screen")
    ap.add_argument("--settle", type=float, default=5.0, help="wait after the page is ready before sampling")
    ap.add_argument("--runs", type=int, default=5, help="start-up runs (the first one warms the caches and is not counted)")
    ap.add_argument("--mappings", action="store_true", help="print each process's largest mappings")
    ap.add_argument("--threads", action="store_true", help="print the busiest threads of the program and its web process on each screen")
    ap.add_argument("--meeting", action="store_true", help="also measure a meeting (needs the test hooks)")
    ap.add_argument("--meeting-minutes", type=float, default=1.0, help="how long the meeting runs before the last PSS")
    ap.add_argument("--sound-server", action="store_true",
                    help="measure the home screen with a private PulseAudio server, as on a desktop (else none)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the program (to compare a setting), repeatable")
    args = ap.parse_args()
    args.env = dict(item.split("=", 1) for item in args.env)

    os.environ["VIREL_BUILD_DIR"] = os.path.abspath(args.build)
    sys.path[:0] = [os.path.join(REPO, "tests", "e2e"), REPO]
    import conftest  # the end-to-end harness: Xvfb, openbox, the bus, the keyring, Program
    from Xlib import display as xdisplay
    if not os.path.exists(conftest.BINARY):
        sys.exit(f"no program at {conftest.BINARY}: build it first (scripts/build.sh {args.build})")
    for tool in ("Xvfb", "openbox", "dbus-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")
    hooks = "VIREL_TEST_HOOKS:BOOL=ON" in open(os.path.join(args.build, "CMakeCache.txt")).read()

    from tests.service.standin import StandIn
    root = tempfile.mkdtemp(prefix="virel-bench-", dir="/tmp")
    desktop = conftest.Desktop(root)
    service = StandIn()
    runs = []
    try:
        desktop.start()
        service.start()
        display = xdisplay.Display(desktop.env["DISPLAY"])
        print(f"program: {conftest.BINARY} ({'test hooks' if hooks else 'release, no test hooks'}), {os.cpu_count()} cores")
        bare = measure_bare(desktop, display, root, args)

        # Start-up: fresh program folders each run, caches warm after the first.
        run, shown, ready = startup_runs(
            args.runs,
            lambda i: Run(conftest, desktop, service, tempfile.mkdtemp(prefix=f"s{i}-", dir=root), args.env),
            display,
            lambda i, shown, ready, phases, pages: print(f"  run {i}: window shown {fmt_s(shown)}, every page ready"
                                                         f" {fmt_s(ready)}, phases {phases}, pages {pages}"))
        print(f"launch -> home window shown: {fmt_s(shown)}   [bare {fmt_s(bare['shown'])}; {REFERENCE['shown']}]")
        print(f"launch -> every page ready:  {fmt_s(ready)}   [bare {fmt_s(bare['ready'])}; {REFERENCE['ready']}]")

        # The last start-up run stays up: it is at the login screen.
        time.sleep(args.settle)
        procs = processes(run.program.proc.pid)
        bare_cpu = f"bare idle: program {bare['cpu'].get('program', 0):.2f} %, web {bare['cpu'].get('web', 0):.2f} %"
        bare_pss = f"bare {bare['pss']:.1f} MiB"
        report_cpu(procs, args, "login screen", f"{bare_cpu}; {REFERENCE['login_cpu']}", ("program", "web", "network"))
        report_memory(procs, "login screen", f"{bare_pss}; {REFERENCE['pss']}")
        if args.mappings:
            report_mappings(procs)
        run.stop()

        if hooks:
            from fixtures_signin import Keyring, seed_signed_in, signin_env
            keyring = Keyring(desktop)
            keyring.clear()
            seed_signed_in(service, keyring)
            home_root = tempfile.mkdtemp(prefix="home-", dir=root)
            program = conftest.Program(desktop, home_root, service.base_url)
            program.env.update(args.env)
            program.env.update(signin_env(service))
            sound = None
            if args.sound_server:
                from pulse_server import PulseServer
                sound = PulseServer(kind="pulseaudio")
                sound.start()
                program.env.update(sound.client_env())
            program.start()
            try:
                conftest.wait_until(lambda: program.control.value("ready", label="home"), timeout=60, what="home page")
                time.sleep(args.settle)
                procs = processes(program.proc.pid)
                report_cpu(procs, args, "home screen (signed in)", f"{bare_cpu}; {REFERENCE['home_cpu']}")
                report_memory(procs, "home screen", f"{bare_pss}; {REFERENCE['pss']}")
            finally:
                program.stop()
                keyring.clear()
                if sound:
                    sound.stop()
            if args.meeting:
                measure_meeting(conftest, desktop, service, keyring, root, args)
        else:
            print("home screen (signed in): needs a build with the test hooks (--build build)")
    finally:
        service.stop()
        desktop.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
