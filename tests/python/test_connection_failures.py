"""Failures that any client can cause on every connection of the analysis and
management sockets (texts that are not JSON, empty or short requests, a wrong
key): each kind is written at most once a second, and the lines held back
are counted on the next line of their kind, so that a flood of such clients
cannot flush the log history."""
import json
import socket
import time

import pytest

from support.log_rate import counted
from support.mlclient import RunningServer, exchange

ERR = b'{"status": "error"}'
NOT_JSON = b"x" * 2000 + b"}"


def start_ml(core, log):
    return core.MLServer(False, [], [], [], [], "key", "", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)


def start_mgmt(core, log):
    return core.MGMTServer("k", "", {}, {}, "127.0.0.1", 0, log, False)


def close_at_once(address):
    with socket.create_connection(address, timeout=30) as s:
        s.shutdown(socket.SHUT_WR)
        return s.recv(100)


# Per socket: the server, and (what is sent, the message it causes) per kind.
SOCKETS = {
    "analysis": (start_ml, [
        (NOT_JSON, ("warning", "ML: an error occurred while processing request: data not in JSON format: "
                               + "x" * 1000 + "... (2001 characters)")),
        (None, ("info", "ML: an empty data was received from Quelvar WAF")),
        (json.dumps({"a": 1}).encode(), ("error", "ML: invalid number of elements in JSON received from Quelvar "
                                                  "WAF: 1 element(s)")),
    ]),
    "management": (start_mgmt, [
        (NOT_JSON, ("warning", "MGMT: an error occurred while processing request: data not in JSON format: "
                               + "x" * 1000 + "... (2001 characters)")),
        (None, ("info", "MGMT: an empty data was received from Quelvar WAF")),
        (json.dumps({"command": "service nginx reload", "lic_key_sha1": "0" * 40}).encode(),
         ("error", "An error occurred during key validation: the hash from the keys does not match")),
        (json.dumps({"x": "y" * 2000}).encode(), ("error", "MGMT: an error occurred while processing data: unknown "
                                                           "command ({'x': '" + "y" * 993 + "... (2009 characters))")),
    ]),
}


@pytest.mark.parametrize("name", SOCKETS)
def test_a_flood_of_refused_requests_writes_a_line_a_second_per_kind(core, log, name, fake_service):
    start, kinds = SOCKETS[name]
    running = RunningServer(start(core, log))
    sent = [0] * len(kinds)
    try:
        began = time.monotonic()
        while time.monotonic() - began < 2.5:
            for i, (payload, _) in enumerate(kinds):
                reply = close_at_once(running.address) if payload is None else exchange(running.address, payload)
                assert reply in (ERR, b"")
                sent[i] += 1
        elapsed = time.monotonic() - began
        time.sleep(1.1)  # one more of each kind after a quiet second: its line counts what was held back
        for i, (payload, _) in enumerate(kinds):
            close_at_once(running.address) if payload is None else exchange(running.address, payload)
            sent[i] += 1
    finally:
        running.close()
    for (_, (level, message)), n in zip(kinds, sent):
        lines = [m for lv, m in log.records if lv == level and m.startswith(message)]
        assert n > 20 and len(lines) <= elapsed + 3
        assert counted(lines, message) == n
    assert fake_service.calls() == []
