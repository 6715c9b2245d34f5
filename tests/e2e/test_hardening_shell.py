"""Faults of the shell that only the real program shows: answers that carry bytes which are not
UTF-8, geometry from a page that does not fit a window, and the exit on a signal."""

import os
import signal

from conftest import Program, wait_until


def ready_window(program, label, timeout=30):
    return wait_until(lambda: (w := program.control.window(label)) and w.get("page_ready") and w,
                      timeout=timeout, what=f"{label} page ready")


def test_answer_quoting_a_latin1_profile_path_reaches_the_page(desktop, service, program_root):
    # A profile folder named in Latin-1 ("café" as one byte 0xE9) and a settings file that cannot
    # be read: the error text quotes the path, and the page still gets a valid answer.
    p = Program(desktop, program_root, service.base_url if service else None)
    config = os.path.join(os.fsencode(program_root), b"caf\xe9", b"config")
    os.makedirs(os.path.join(config, b"com.lumavexion.virel-assistant", b"quick_settings.json", b"blocker"))
    p.env["XDG_CONFIG_HOME"] = os.fsdecode(config)
    p.start()
    try:
        ready_window(p, "home")
        answer = p.control.eval(
            "home", 'try { return ["resolved", await window.__VIREL_IPC__.invoke("get_quick_settings", {})]; }'
                    ' catch (e) { return ["rejected", e]; }')
        assert answer["ok"], answer
        outcome, text = answer["value"]
        assert outcome == "rejected", answer
        assert "caf\ufffd" in text, text
        assert p.control.request("ping")["ok"]
        assert p.proc.poll() is None
    finally:
        p.stop()


def test_termination_signals_take_the_exit_path(desktop, service, program_root):
    # A desktop logout (SIGTERM) and Ctrl+C (SIGINT) end the program as Quit does: the exit path
    # flushes what is pending and logs its shutdown record, and the exit code is 0.
    for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
        root = os.path.join(program_root, name)
        os.makedirs(root)
        p = Program(desktop, root, service.base_url if service else None)
        p.start()
        try:
            ready_window(p, "home")
            p.proc.send_signal(number)
            assert p.proc.wait(timeout=20) == 0
            log = p.log_text()
            assert f"exit requested by signal {name}" in log, log[-3000:]
            assert f"shutdown: exiting ({name}), pending writes flushed" in log, log[-3000:]
        finally:
            p.stop()
