"""Failures that any client can cause on every connection of the analysis and
management sockets (texts that are not JSON, empty or short requests, a wrong
key, zones that are not base64, an address that is no address): each kind is
written at most once a second, and the lines held back are counted on the
next line of their kind, or on a line of their own once their second has
passed, so that a flood of such clients cannot flush the log history and no
count is lost."""
import json
import socket
import time

import pytest

from support import waits
from support.log_rate import counted, of_kind
from support.mlclient import RunningServer, analysis_request, exchange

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


# Per socket: the server, and per payload (None: a connection closed at once)
# the kinds of line it causes: the level and the template, the first such
# line in full, and how many lines of the kind one request causes.
NOT_BASE64 = {**analysis_request("z1"), **{z: "Q" for z in ("uri", "args", "ua", "cookie", "referer", "other_headers",
                                                          "body")}}
BASE64_ERROR = "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"
LONG_ADDRESS = "x" * 1000
SOCKETS = {
    "analysis": (start_ml, [
        (NOT_JSON, [("warning", "ML: an error occurred while processing request: data not in JSON format: {}",
                     "ML: an error occurred while processing request: data not in JSON format: " + "x" * 1000
                     + "... (2001 characters)", 1)]),
        (None, [("info", "ML: an empty data was received from Quelvar WAF",
                 "ML: an empty data was received from Quelvar WAF", 1)]),
        (json.dumps({"a": 1}).encode(), [
            ("error", "ML: invalid number of elements in JSON received from Quelvar WAF: {} element(s)",
             "ML: invalid number of elements in JSON received from Quelvar WAF: 1 element(s)", 1)]),
        # every zone fails to decode: seven lines of one kind per request
        (NOT_BASE64, [("error", "An error occurred while extracting {} from request {}: {}",
                       "An error occurred while extracting uri from request z1: " + BASE64_ERROR, 7)]),
    ]),
    "management": (start_mgmt, [
        (NOT_JSON, [("warning", "MGMT: an error occurred while processing request: data not in JSON format: {}",
                     "MGMT: an error occurred while processing request: data not in JSON format: " + "x" * 1000
                     + "... (2001 characters)", 1)]),
        (None, [("info", "MGMT: an empty data was received from Quelvar WAF",
                 "MGMT: an empty data was received from Quelvar WAF", 1)]),
        (json.dumps({"command": "service nginx reload", "lic_key_sha1": "0" * 40}).encode(), [
            ("error", "An error occurred during key validation: the hash from the keys does not match",
             "An error occurred during key validation: the hash from the keys does not match", 1)]),
        (json.dumps({"x": "y" * 2000}).encode(), [
            ("error", "MGMT: an error occurred while processing data: unknown command ({})",
             "MGMT: an error occurred while processing data: unknown command ({'x': '" + "y" * 993
             + "... (2009 characters))", 1)]),
        # an address of 1,000 characters: the look-up's failures, in its own
        # thread (the cache refuses the key; the service refuses the connection)
        ({"geoip": LONG_ADDRESS, "request_id": "g1"}, [
            ("error", "An error occurred while processing GeoIP data from memcached: {}",
             "An error occurred while processing GeoIP data from memcached: invalid memcached key: longer than "
             "250 bytes", 1),
            ("error", "An error occurred while processing JSON data from GeoIP server for IP {}: {}",
             "An error occurred while processing JSON data from GeoIP server for IP " + LONG_ADDRESS + ": "
             "ConnectionError: ", 1)]),
    ]),
}


# Largest ordinary input: none of these failures comes from an ordinary peer
# (the firewall sends JSON, base64 zones and addresses); a single failure is
# written at once, as the first line of each kind shows.
@pytest.mark.parametrize("name", SOCKETS)
def test_a_flood_of_refused_requests_writes_a_line_a_second_per_kind(core, log, name, fake_service, set_setting):
    set_setting(geo_host="127.0.0.1:1")  # nothing listens there
    start, payloads = SOCKETS[name]
    kinds = [(i, *kind) for i, (_, ks) in enumerate(payloads) for kind in ks]
    running = RunningServer(start(core, log))
    sent = [0] * len(payloads)

    def lines(level, kind):
        return of_kind([m for lv, m in log.records if lv == level], kind)

    try:
        began = time.monotonic()
        while time.monotonic() - began < 2.5:
            for i, (payload, _) in enumerate(payloads):
                reply = close_at_once(running.address) if payload is None else exchange(running.address, payload)
                assert reply in (ERR, b"") or isinstance(payload, dict)
                sent[i] += 1
        # Then silence: the counts held back at the end of the burst are
        # written once their second has passed, with no later line to carry them.
        deadline = waits.deadline(20)
        while any(counted(lines(level, kind), kind) < sent[i] * per for i, level, kind, _, per in kinds):
            assert time.monotonic() < deadline, "a count held back was never written"
            time.sleep(0.05)
        elapsed = time.monotonic() - began
    finally:
        running.close()
    for i, level, kind, first, per in kinds:
        written = lines(level, kind)
        assert sent[i] > 20 and len(written) <= elapsed + 2, kind  # a count on its own line among them
        assert counted(written, kind) == sent[i] * per, kind
        assert written[0].startswith(first)  # the first is written at once
    assert fake_service.calls() == []
