"""Checks of the stand-in itself: start-up, recording, fault scripting, route modules."""

import http.client
import json
import time

import pytest

from .standin import StandIn, fetch, standin  # noqa: F401  (standin is a fixture)


def test_health_and_log_upload_are_recorded(standin):
    status, body = fetch(standin.url("/health"))
    assert (status, json.loads(body)) == (200, {"status": "ok"})

    batch = {"session_id": "1-2", "events": [{"level": "INFO"}, {"level": "WARN"}]}
    status, body = fetch(
        standin.url("/api/logs"),
        "POST",
        json.dumps(batch).encode(),
        {"Content-Type": "application/json", "X-App-Secret": "s"},
    )
    assert (status, json.loads(body)) == (200, {"accepted": 2})

    arrived = standin.requests("/api/logs")
    assert len(arrived) == 1
    assert arrived[0]["json"] == batch
    assert arrived[0]["headers"]["X-App-Secret"] == "s"
    # Control calls are not recorded.
    assert [r["path"] for r in standin.requests()] == ["/health", "/api/logs"]


def test_wait_returns_once_enough_requests_arrived(standin):
    fetch(standin.url("/health"))
    answer = standin.control("GET", "/__control/wait?path=/health&count=1&timeout_ms=5000")
    assert answer == {"ok": True, "count": 1}
    started = time.monotonic()
    answer = standin.control("GET", "/__control/wait?path=/health&count=2&timeout_ms=200")
    assert answer == {"ok": False, "count": 1}
    assert time.monotonic() - started >= 0.2


@pytest.mark.parametrize(
    "fault, expected_status, expected_body",
    [
        ({"status": 503, "body": "down"}, 503, b"down"),
        ({"status": 418, "json": {"why": "teapot"}}, 418, b'{"why": "teapot"}'),
    ],
)
def test_status_faults(standin, fault, expected_status, expected_body):
    standin.fault(path="/health", times=1, **fault)
    assert fetch(standin.url("/health")) == (expected_status, expected_body)
    # Used up after one request.
    assert fetch(standin.url("/health"))[0] == 200


def test_stall_drop_and_broken_body(standin):
    standin.fault(path="/health", stall_ms=300, times=1)
    started = time.monotonic()
    assert fetch(standin.url("/health"))[0] == 200
    assert time.monotonic() - started >= 0.3

    standin.fault(path="/health", drop=True, times=1)
    connection = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=5)
    connection.request("GET", "/health")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        connection.getresponse()
    connection.close()

    standin.fault(path="/health", break_body=True, body="partial", times=1)
    connection = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=5)
    connection.request("GET", "/health")
    response = connection.getresponse()
    with pytest.raises(http.client.IncompleteRead):
        response.read()
    connection.close()

    faults = standin.control("GET", "/__control/faults")
    assert [f["hits"] for f in faults] == [1, 1, 1]
    standin.control("DELETE", "/__control/faults")
    assert standin.control("GET", "/__control/faults") == []


def test_method_specific_fault_and_reset(standin):
    standin.fault(path="/__test/echo", method="POST", status=500)
    assert fetch(standin.url("/__test/echo"))[0] == 200
    assert fetch(standin.url("/__test/echo"), "POST", b"x")[0] == 500
    standin.reset()
    assert fetch(standin.url("/__test/echo"), "POST", b"x")[0] == 200
    assert len(standin.requests()) == 1


def test_echo_reports_multipart_parts(standin):
    boundary = "XyZ"
    body = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n"
        f"Content-Type: image/png\r\n\r\nPNG\r\n--{boundary}--\r\n"
    ).encode()
    status, answer = fetch(
        standin.url("/__test/echo"), "POST", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    )
    parts = json.loads(answer)["multipart"]
    assert status == 200
    assert [(p["name"], p["filename"], p["text"]) for p in parts] == [("a", None, "value"), ("file", "p.png", "PNG")]
    assert parts[1]["content_type"] == "image/png"


def test_listens_on_loopback_only_and_stops():
    service = StandIn().start()
    process = service.process
    try:
        with open(f"/proc/{process.pid}/net/tcp") as table:
            listening = [line.split()[1] for line in table.readlines()[1:] if line.split()[3] == "0A"]
        port_hex = f"{service.port:04X}"
        assert any(entry == f"0100007F:{port_hex}" for entry in listening)
        assert not any(entry.endswith(":" + port_hex) and entry != f"0100007F:{port_hex}" for entry in listening)
    finally:
        service.stop()
    assert process.poll() is not None
