"""The management server over real TCP: reception and dispatch, nginx
commands through the `service` stand-in, and GeoIP requests against a real
memcached and a loopback HTTPS server playing the GeoIP service."""
import contextlib
import hashlib
import json
import os
import resource
import secrets
import socket
import threading
import time
from pathlib import Path

import pytest

from support import waits
from support.backend import StalledListener
from support.ports import free_port
from support.log_rate import counted, of_kind, refused
from support.mgmt_process import MgmtProcess, Peak
from support.ml_process import MlProcess
from support.mlclient import (RunningServer, clients_holding, enough_descriptors, exchange, idle_connections,
                              send_while_reading, trickle)
from support.waits import wait_until
from support.peak_memory import measures_memory, restart_peak

ERR = b'{"status": "error"}'
KEY = "lic-K3y-\u00e9"
DIGEST = hashlib.sha1(KEY.encode()).hexdigest()
TOKEN = "Tk-81d7e5f2c9"
HEADERS = {"User-Agent": "Quelvar AI ORV test"}


@pytest.fixture
def mgmt(core, log, memcached, drain_events):
    """Starts a management server; returns its address. Events logged so far
    are dropped, so `events()` shows this test's only."""
    servers = []

    def start(key=KEY, proxies=None, timeout=None):
        server = core.MGMTServer(key, TOKEN, proxies or {}, HEADERS, "127.0.0.1", 0, log, False)
        if timeout is not None:
            server.timeout = timeout  # the idle limit
        running = RunningServer(server)
        servers.append(running)
        drain_events()
        return running.address

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def events(drain_events):
    """(level, category, message) of the events logged since the last call."""
    return lambda: [(e[2], e[3], e[5]) for e in drain_events()]


def public_address():
    return f"2001:db8:{secrets.randbelow(1 << 16):x}:{secrets.randbelow(1 << 16):x}::{secrets.randbelow(1 << 16):x}"


# ---- the server ------------------------------------------------------------


def test_server_holds_its_values_and_defaults_to_the_management_handler(core, log):
    proxies, headers = {"https": "http://proxy:3128"}, {"User-Agent": "x"}
    server = core.MGMTServer("k", "t", proxies, headers, "127.0.0.1", 0, log, True)
    try:
        assert (server.key, server.geo_token, server.sys_proxy, server.headers, server.log, server.debug) == (
            "k", "t", proxies, headers, log, True)
        assert server.RequestHandlerClass is core.MGMTHandler
        assert server.socket.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
    finally:
        server.server_close()


def test_address_in_use_raises_and_leaves_the_address_free_later(core, log):
    port = free_port()
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    with pytest.raises(OSError):
        core.MGMTServer("k", "t", {}, {}, "127.0.0.1", port, log, False)
    holder.close()
    core.MGMTServer("k", "t", {}, {}, "127.0.0.1", port, log, False).server_close()


def test_a_silent_peer_does_not_delay_another(mgmt, events):
    address = mgmt()
    silent = socket.create_connection(address)
    try:
        assert exchange(address, {}, timeout=10) == ERR
    finally:
        silent.close()


# ---- reception and dispatch --------------------------------------------------


@pytest.mark.parametrize("payload, close_write, logged", [
    (b"", True, ("info", "MGMT: an empty data was received from Quelvar WAF")),
    (b'{"a": "\xff"}', False, ("error", "MGMT: an error occurred while receiving the request from Quelvar WAF: "
                                        "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte")),
    (b"42", True, ("warn", "MGMT: an error occurred while processing request: data not in JSON format: 42")),
    (b'"geoip"', True, ("warn", 'MGMT: an error occurred while processing request: data not in JSON format: "geoip"')),
    ("\ufeff{}".encode(), False, ("warn", "MGMT: an error occurred while processing request: data not in JSON "
                                          "format: \ufeff{}")),
    (b'{"a": 1} {"b": 2}', False, ("warn", 'MGMT: an error occurred while processing request: data not in JSON '
                                           'format: {"a": 1} {"b": 2}')),
    # An integer longer than the interpreter converts is no JSON it can read.
    (b'{"GEOIP": ' + b"7" * 4301 + b"}", False, ("warn", 'MGMT: an error occurred while processing request: data '
                                                        'not in JSON format: {"GEOIP": ' + "7" * 990
                                                        + "... (4312 characters)")),
    (b"{}", False, ("error", "MGMT: an error occurred while processing data: unknown command ({})")),
    (b'{"Command": "service nginx reload", "GEOIP": "8.8.8.8", "n": [1, true, null, "x"]}', False,
     ("error", "MGMT: an error occurred while processing data: unknown command ({'Command': 'service nginx reload', "
               "'GEOIP': '8.8.8.8', 'n': [1, True, None, 'x']})")),
])
def test_requests_answered_with_the_default_reply(mgmt, events, payload, close_write, logged):
    address = mgmt()
    assert exchange(address, payload, close_write=close_write) == ERR
    level, message = logged
    assert events() == [(level, "mgmt", message)]


RECEIVE_FAILED = "MGMT: an error occurred while receiving the request from Quelvar WAF: "
NOT_JSON = "MGMT: an error occurred while processing request: data not in JSON format: "


@pytest.mark.parametrize("pieces, settings, logged", [
    # Past the size bound: answered at once, the rest never read.
    ([b"{" + b"x" * 5000], {"mgmt_max_request_bytes": 1000},
     ("error", RECEIVE_FAILED + "the request is longer than 1000 bytes")),
    # A "}" that does not close the text: judged as it stands once nothing more comes.
    ([b'{"}'], {"frame_settle_wait": 0.2}, ("warn", NOT_JSON + '{"}')),
    ([b"{{}"], {"frame_settle_wait": 0.2}, ("warn", NOT_JSON + "{{}")),
    # A client that stops sending, or never sends: the idle limit.
    ([b'{"geoip": "8.8.8.8"'], {}, ("error", RECEIVE_FAILED + "timed out")),
    ([], {}, ("error", RECEIVE_FAILED + "timed out")),
    # Rejected texts are logged shortened, with their length.
    ([b"x" * 5000 + b"}"], {}, ("warn", NOT_JSON + "x" * 1000 + "... (5001 characters)")),
    # The analysis socket's bound is not the management socket's.
    ([b'{"a": "' + b"x" * 5000 + b'"}'], {"max_request_bytes": 1000},
     ("error", "MGMT: an error occurred while processing data: unknown command ({'a': '" + "x" * 993 +
      "... (5009 characters))")),
])
def test_reception_is_bounded_in_size_and_time(mgmt, events, set_setting, pieces, settings, logged):
    set_setting(**settings)
    address = mgmt(timeout=0.5)
    with socket.create_connection(address, timeout=30) as s:  # stays open: the server ends the exchange
        for piece in pieces:
            s.sendall(piece)
        assert s.recv(100) == ERR
    assert events() == [(logged[0], "mgmt", logged[1])]


def test_command_outside_the_allow_list_is_logged_shortened(mgmt, events, fake_service):
    address = mgmt()
    assert exchange(address, command("x" * 3000)) == b""
    assert events()[1] == ("error", "mgmt", 'An error occurred while checking the command: command "' + "x" * 1000 +
                           '... (3000 characters)" not in the allowed list')


def test_shutdown_does_not_wait_on_clients(core, log):
    running = RunningServer(core.MGMTServer(KEY, TOKEN, {}, HEADERS, "127.0.0.1", 0, log, False))
    silent = socket.create_connection(running.address)
    unfinished = socket.create_connection(running.address)
    unfinished.sendall(b'{"geoip": ')
    try:
        time.sleep(0.3)  # both are being read by now
        start = time.monotonic()
        running.close()
        assert time.monotonic() - start < 5  # the idle limit is 10 s
        assert not running.thread.is_alive()
    finally:
        silent.close()
        unfinished.close()
    assert set(log.records) <= {("error", RECEIVE_FAILED + "the server is shutting down")}


def test_array_reaches_the_dispatch_and_gets_no_reply(mgmt, events):
    address = mgmt()
    assert exchange(address, b'[{"command": "x"}]', close_write=True) == b""
    assert events() == [("error", "mgmt", "MGMT: an error occurred while processing data: "
                                          "'list' object has no attribute 'keys'")]


def test_peer_gone_before_the_reply_is_reported_once(core, log, events):
    running = RunningServer(core.MGMTServer(KEY, TOKEN, {}, HEADERS, "127.0.0.1", 0, log, False))
    try:
        events()
        with socket.create_connection(running.address) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.sendall(b"not json}")
        deadline = waits.deadline(10)
        while not log.records and time.monotonic() < deadline:
            time.sleep(0.02)
    finally:
        running.close()  # waits for the handler to end
    # The reset may or may not beat the reply: the peer is told nothing more
    # either way, and the handler returns normally.
    got = events()
    assert got[0] == ("warn", "mgmt", "MGMT: an error occurred while processing request: data not in JSON format: "
                                      "not json}")
    assert all(m.startswith("MGMT: an error occurred while receiving the request") for _, _, m in got[1:])


# ---- what clients may cost the server ----------------------------------------


def test_a_trickling_request_is_cut_at_the_whole_request_limit(mgmt, events):
    address = mgmt(timeout=1)
    start = time.monotonic()
    assert trickle(address, b'{"geoip": ', within=6) == ERR
    assert time.monotonic() - start < 4
    assert events() == [("error", "mgmt", RECEIVE_FAILED + "timed out")]


NO_ROOM = "no room for the request: the management connections hold their limit of 3145728 bytes"


# Past their first few KiB, requests may take a third of the budget: 1 MiB
# here, for the buffer, the decoded text and the parse.
@pytest.mark.parametrize("payload, logged", [
    # A long text costs about nine times its length to read, decode and parse.
    (b'{"a": "' + b"x" * 100_000 + b'"}', ("error", "MGMT: an error occurred while processing data: unknown command")),
    # Small values cost the parse far more than their text.
    (b'{"a": [' + b"[]," * 33_000 + b'[]]}', ("error", RECEIVE_FAILED + NO_ROOM)),
    # Refused as it is read, once its buffer would pass the budget.
    (b'{"a": "' + b"x" * 3_000_000, ("error", RECEIVE_FAILED + NO_ROOM)),
], ids=["long text", "many small values", "past the budget unfinished"])
def test_requests_are_read_and_parsed_within_the_budget(mgmt, events, set_setting, payload, logged):
    set_setting(mgmt_max_held_bytes=3 << 20, mgmt_max_request_bytes=4 << 20)
    address = mgmt()
    assert send_while_reading(address, payload) == ERR
    ((level, category, message),) = events()
    assert (level, category) == ("error", "mgmt") and message.startswith(logged[1])


def test_a_look_up_past_the_budget_gets_the_failure_form_at_once(mgmt, events, geo_service, set_setting):
    # Look-ups may take 82 % of the budget: 524 KiB here, room for two
    # look-ups (120 KiB each) beside three connections' shares (64 KiB each),
    # not for a third.
    set_setting(mgmt_max_held_bytes=640 << 10)
    geo_service.script("/geoip/v3", body={"status": "success", "cc": "DE"}, delay=1)
    address = mgmt()
    running, replies = [], {}
    for i in (1, 2):
        running.append(threading.Thread(target=ask, args=(address, i, {"geoip": public_address(), "request_id": str(i)},
                                                          replies)))
        running[-1].start()
    geo_service.wait_for(2)
    third = public_address()
    start = time.monotonic()
    # the reply of a look-up that found nothing, which the firewall reads as such
    assert exchange(address, {"geoip": third, "request_id": "3"}) == b'{"status": "fail", "request_id": "3"}'
    assert time.monotonic() - start < 1  # not after the look-up's 2-s wait
    for t in running:
        t.join()
    assert {i: json.loads(r) for i, r in replies.items()} == {
        i: {"status": "success", "request_id": str(i), "country": "DE"} for i in (1, 2)}
    logged = events()
    assert ("error", "mgmt", "MGMT: an error occurred while processing data: no room for a GeoIP look-up: the "
                             "management connections hold their limit of 655360 bytes") in logged
    assert ("info", "geo", f"GeoIP request for {third} has been processed unsuccessfully (ID: 3)") in logged
    # The first look-ups' shares have gone back.
    assert exchange(address, {"geoip": "10.0.0.1", "request_id": "4"}) == b'{"status": "fail", "request_id": "4"}'


@pytest.mark.parametrize("answer, budget", [
    ('{"status": "success", "cc": "DE", "isp": "Example ISP", "mobile": false, "proxy": false}', 320 << 10),
    ('{"status": "success", "cc": "DE", "pad": "' + "x" * (60 << 10) + '"}', 32 << 20),
    ('{"status": "success", "cc": "DE", "pad": "' + "x" * (60 << 10) + '"}', 320 << 10),
], ids=["an ordinary answer", "a 60-KiB answer", "a 60-KiB answer past the budget"])
def test_an_answer_longer_than_the_look_up_holds_is_counted_before_it_is_parsed(mgmt, events, geo_service,
                                                                                set_setting, answer, budget):
    # 320 KiB: room for one look-up and its ordinary answer, not for a long
    # answer's text and parse.
    set_setting(mgmt_max_held_bytes=budget)
    geo_service.script("/geoip/v3", body=answer, headers={"Content-Type": "application/json"})
    address = mgmt()
    ip = public_address()
    reply = json.loads(geoip_reply(address, ip, request_id="1"))
    if budget == 320 << 10 and len(answer) > 4096:
        assert reply == {"status": "fail", "request_id": "1"}
        assert events()[1] == ("error", "geo", f"An error occurred while processing JSON data from GeoIP server for "
                                               f"IP {ip}: no room for the GeoIP answer: the management connections "
                                               f"hold their limit of 327680 bytes")
    else:
        assert reply["country"] == "DE"


@measures_memory
def test_clients_sending_large_requests_hold_a_bounded_memory(tmp_path):
    # The shipped bounds: 1 MiB a request, 48 MiB for all connections, a
    # third of it for requests past their connections' first shares.
    with MgmtProcess(tmp_path, timeout=2) as server:
        threads = server.status()["Threads"]
        exchange(server.address, {})  # the first request's imports
        before = server.settled(threads)
        data = b'{"a": "' + b"x" * ((1 << 20) - 100)  # within the bound, never finished
        # Each cut at the time limit, or refused before.
        with clients_holding(server.address, data, 64):
            time.sleep(1)
            # Requests of the firewall's size are still served meanwhile.
            for i in range(5):
                assert exchange(server.address, {"geoip": "10.0.0.1", "request_id": f"r{i}"}, timeout=10) == \
                    b'{"status": "fail", "request_id": "r%d"}' % i
            time.sleep(1.5)
        after = server.settled(before["Threads"])
    assert after["Threads"] == before["Threads"]
    # 64 requests of 1 MiB held at once would take 64 MB and more.
    assert after["VmHWM"] - before["VmHWM"] < 48 << 10


@measures_memory
def test_unknown_commands_of_a_megabyte_stay_within_the_budget_and_give_their_memory_back(tmp_path):
    # Texts whose notation is far longer than the request: a character outside
    # the BMP and C1 controls, each written as four characters.
    request = json.dumps({"a": "\U0001f600" + "\u0080" * 300_000, "b": ["\u0085" * 100] * 2000},
                         ensure_ascii=False).encode()
    with MgmtProcess(tmp_path, timeout=10) as server:
        threads = server.status()["Threads"]
        exchange(server.address, {"a": "\u0080"})  # the first request's imports
        before = server.settled(threads)
        time.sleep(1)  # the first message of this kind in the rounds is written
        grown, resident = [], []
        for _ in range(3):
            restart_peak(server.process.pid)
            clients = [threading.Thread(target=exchange, args=(server.address, request)) for _ in range(40)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(60)
            after = server.settled(before["Threads"])
            grown.append(after["VmHWM"] - before["VmRSS"])
            resident.append(after["VmRSS"] - before["VmRSS"])
        log = server.log()
    # The message shows the notation's first thousand characters, never built whole.
    assert ("error", "MGMT: an error occurred while processing data: unknown command ({'a': '\U0001f600" +
            "\\x80" * 248 + f"... ({len(repr(json.loads(request)))} characters))") in log
    # kB: the third of the budget of 48 MiB that requests may take, and the
    # threads' own
    assert max(grown) < 40 << 10
    assert max(resident) < 16 << 10


@measures_memory
def test_look_ups_hold_no_more_memory_than_the_budget_counts(tmp_path, memcached_server):
    # A service that takes connections and never answers their TLS handshake:
    # each look-up holds its session, verified against the system's store,
    # for its 5-s connect time-out.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1024)
    budget = 8 << 20
    settings = {"mgmt_max_held_bytes": budget, "geo_host": f"127.0.0.1:{silent.getsockname()[1]}",
                "memcached_port": memcached_server.port, "ca_file": ""}
    try:
        with MgmtProcess(tmp_path, settings=settings) as server:
            replies, grown = look_ups_at_once(server, 60)
    finally:
        silent.close()
    assert len(replies) == 60
    assert grown < (budget >> 10) + (4 << 10)  # kB: the budget, and the connections' threads beyond it


@measures_memory
def test_a_hundred_look_ups_at_once_hold_what_they_are_counted_at(tmp_path, tls_backend, tls_cert,
                                                                 memcached_server):
    # A trust store the size of the system's: its bundle with the test
    # service's certificate. A look-up that read it anew took about 0.5 MB.
    system = Path("/etc/ssl/certs/ca-certificates.crt")
    if not system.exists():
        pytest.skip("the system has no CA bundle")
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(system.read_bytes() + Path(tls_cert[0]).read_bytes())
    # Written a while ago, as an installed bundle is: a bundle written within
    # the file system's clock tick is compared at each use until it settles.
    os.utime(bundle, (time.time() - 60, time.time() - 60))
    tls_backend.script("/geoip/v3", body={"status": "success", "cc": "DE"}, delay=0.4)
    settings = {"geo_host": f"127.0.0.1:{tls_backend.port}", "ca_file": str(bundle),
                "memcached_port": memcached_server.port}
    with MgmtProcess(tmp_path, settings=settings, backlog=128) as server:
        replies, grown = look_ups_at_once(server, 100)
    # Each look-up ran to its answer (a busy machine may keep one past the
    # 2-s wait: the failure form).
    assert len(replies) == 100 and all(b'"country": "DE"' in r or b'"fail"' in r for r in replies.values())
    # kB: a connection's share and a look-up's (64 and 120 KiB) each, and
    # the connections' threads beyond them.
    assert grown < 100 * (64 + 120) + (4 << 10)


def test_clients_in_numbers_past_the_budget_are_refused_without_a_thread(tmp_path):
    budget = 2 << 20  # room for 10 connections (their first shares hold a third of it)
    with MgmtProcess(tmp_path, settings={"mgmt_max_held_bytes": budget}, timeout=2) as server:
        threads = server.status()["Threads"]
        exchange(server.address, {})
        before = server.settled(threads)
        peak = Peak(server)
        start, replies, took = time.monotonic(), {}, {}
        clients = []
        try:
            # Each sends its first byte at once: a connection that has sent
            # nothing when the budget is full is closed for the next one.
            for _ in range(100):
                c = socket.create_connection(server.address, timeout=10)
                clients.append(c)
                c.sendall(b"{")
                c.setblocking(False)
            # One byte now and then from each: no single wait ends a connection.
            while len(replies) < len(clients) and time.monotonic() - start < 8:
                time.sleep(0.2)
                for i, c in enumerate(clients):
                    if i in replies:
                        continue
                    try:
                        reply = c.recv(100)
                    except BlockingIOError:
                        with contextlib.suppress(OSError):
                            c.send(b" ")
                        continue
                    except OSError:
                        reply = b"reset"
                    replies[i], took[i] = reply, time.monotonic() - start
        finally:
            for c in clients:
                c.close()
            peak.stop()
        after = server.settled(before["Threads"])
        # One more that times out a second later: the counts held back are all written.
        time.sleep(1)
        with socket.create_connection(server.address, timeout=10) as last:
            assert last.recv(100) == ERR
        log = server.log()
    assert list(replies.values()) == [ERR] * len(clients)
    assert peak.threads <= before["Threads"] + budget // (64 << 10)
    assert after["Threads"] == before["Threads"]
    # The refused are answered at once, the others at the time limit.
    at_once = sum(t < 1 for t in took.values())
    assert at_once >= len(clients) - 10
    # the time-outs, a count on its own line among them
    timed_out = [m for m in of_kind([m for _, m in log], RECEIVE_FAILED + "{}") if "no room" not in m]
    assert len(timed_out) <= 4 and counted(timed_out, RECEIVE_FAILED + "{}") == len(clients) - at_once + 1
    assert all(m.startswith((RECEIVE_FAILED + "timed out", RECEIVE_FAILED + "... (")) for m in timed_out)
    # A line for a burst, and its count once its second has passed: room for
    # 10 connections, the last eighth kept for requests that have come whole.
    lines = [m for _, m in log if "no room" in m]
    assert lines[0] == (RECEIVE_FAILED + "no room for another connection: the management connections are 8 of the "
                        "10 the server admits at once, the rest kept for requests that have come whole (connections "
                        "refused since the last message: 1)")
    assert len(lines) <= 3 and refused([m for _, m in log], RECEIVE_FAILED + "{}") == at_once


# ---- every connection answered under load -------------------------------------

@pytest.fixture
def unreachable_geo(memcached_server):
    """Settings of a management process whose geolocation service never
    answers a connection attempt (each look-up waits for its 5-s connect time-out) and
    whose cache is the test session's memcached."""
    stalled = StalledListener()
    yield {"geo_host": f"127.0.0.1:{stalled.port}", "memcached_port": memcached_server.port}
    stalled.close()


def ask(address, key, request, replies):
    try:
        replies[key] = exchange(address, request, timeout=60)
    except OSError as e:
        replies[key] = repr(e)


def ask_geoip(address, i, replies):
    ask(address, i, {"geoip": public_address(), "request_id": str(i)}, replies)


def look_ups_at_once(server, count):
    """After a first look-up (the trust store read, the imports), `count`
    GeoIP requests at once; returns their replies and how far the server's
    peak grew above what it held before them, in kB."""
    threads = server.status()["Threads"]
    exchange(server.address, {"geoip": public_address()}, timeout=30)
    before = server.settled(threads)
    restart_peak(server.process.pid)
    replies = {}
    clients = [threading.Thread(target=ask_geoip, args=(server.address, i, replies)) for i in range(count)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(60)
    return replies, server.settled(before["Threads"])["VmHWM"] - before["VmRSS"]


@pytest.fixture
def answering_geo(tls_backend, tls_cert, memcached_server):
    """Settings of a management process whose geolocation service answers
    every look-up with a record after 0.4 s."""
    tls_backend.script("/geoip/v3", body={"status": "success", "cc": "DE"}, delay=0.4)
    return {"geo_host": f"127.0.0.1:{tls_backend.port}", "ca_file": tls_cert[0],
            "memcached_port": memcached_server.port}


def geoip_requests_at(address, rate, count, first=0):
    """`count` GeoIP requests, `rate` a second, each on a connection and a
    thread of its own; their replies by request identifier. A sender held up
    by a busy machine goes on at the same rate from where it is, never in a
    burst that makes up for the delay."""
    replies, clients = {}, []
    due = time.monotonic()
    for i in range(first, first + count):
        now = time.monotonic()
        time.sleep(max(0.0, due - now))
        due = max(due, now) + 1 / rate
        clients.append(threading.Thread(target=ask_geoip, args=(address, i, replies)))
        clients[-1].start()
    for c in clients:
        c.join(60)
    return replies


@pytest.mark.parametrize("service, rate, seconds", [("answering_geo", 60, 5), ("unreachable_geo", 10, 4)],
                         ids=["60 a second, the service answering", "10 a second, the service unreachable"])
def test_geoip_requests_at_ordinary_rates_each_get_their_reply(tmp_path, request, service, rate, seconds):
    # Up to 60 a second with the service answering (about 30 look-ups at
    # once), 10 a second with it unreachable (each look-up waits 5 s to
    # connect: 40 at once); the flood of 50 a second below goes past the budget.
    with MgmtProcess(tmp_path, settings=request.getfixturevalue(service), backlog=128) as server:
        replies = geoip_requests_at(server.address, rate, rate * seconds)
    success = {i for i, r in replies.items() if r == b'{"status": "success", "request_id": "%d", "country": "DE"}' % i}
    failed = {i for i, r in replies.items() if r == b'{"status": "fail", "request_id": "%d"}' % i}
    other = {r for i, r in replies.items() if i not in success | failed}
    # Never the default reply: the budget holds every look-up. A look-up that
    # a busy machine keeps past the 2-s wait gets the failure form.
    assert len(replies) == rate * seconds and not other, f"{len(replies) - len(success | failed)} others: {other}"
    if service == "answering_geo":
        assert len(success) >= 0.9 * len(replies), f"{len(failed)} failure forms"
    else:
        assert not success


# The firewall's rate against a service answering in 0.4 s, as a hosted one
# over the internet often does: 300 a second need 120 look-ups at once before
# any queueing. Beside it the same rate against a service that takes each
# request and never answers, so that every look-up is held until its 2-s
# reply: 600 would run at once, past what the budget holds.
@pytest.mark.not_sanitized("sends at the firewall's rate and measures the server's memory and threads, which the "
                           "sanitizers' slower code, shadow and quarantine change")
@pytest.mark.parametrize("service", ["answering", "hanging"])
def test_geoip_requests_at_the_firewalls_rate_against_a_slow_service(tmp_path, core, answering_geo, tls_backend,
                                                                   service):
    enough_descriptors(8192)  # the unit's limit admits far more management connections than these
    if service == "hanging":
        tls_backend.script("/geoip/v3", body={"status": "success", "cc": "DE"}, delay=30)
    with MgmtProcess(tmp_path, settings=answering_geo, backlog=1024) as server:
        exchange(server.address, {"geoip": "2001:db8::1"}, timeout=30)  # the trust store read, the imports
        threads = server.status()["Threads"]
        before = server.settled(threads)
        restart_peak(server.process.pid)
        peak = Peak(server)
        try:
            replies = geoip_requests_at(server.address, 300, 1200)
        finally:
            peak.stop()
        after = server.settled(before["Threads"])
        log = [m for _, m in server.log()]
    budget = core.settings.mgmt_max_held_bytes  # the server's, shipped
    success = {i for i, r in replies.items() if r == b'{"status": "success", "request_id": "%d", "country": "DE"}' % i}
    failed = {i for i, r in replies.items() if r == b'{"status": "fail", "request_id": "%d"}' % i}
    default = {i for i, r in replies.items() if r == ERR}
    assert len(replies) == 1200 and success | failed | default == set(replies), \
        {r for i, r in replies.items() if i not in success | failed | default}
    if service == "answering":
        # Every look-up had room: a failure form only where a busy machine
        # kept a look-up past the 2-s wait, each with its time-out message.
        no_room = counted(log, "MGMT: an error occurred while processing data: {}")
        assert not default and no_room == 0, f"{no_room} look-ups without room"
        assert len(failed) == counted(log, "A timeout occurred while receiving GeoIP data for {}")
        assert len(success) >= 0.95 * len(replies), f"{len(failed)} failure forms"
    else:
        # Each answered, at its 2-s wait or at once where the budget held no
        # more look-ups; the server holds no more than its budget, and a
        # thread for each connection it admits and for its look-up at most.
        assert not success
        # Past the 219 look-ups the budget holds, the next find no room (the
        # failure form, said in the log). Whether the server ever held that
        # many depends on how fast a busy machine let it take them, which the
        # client's send times do not tell: the bound on its threads below is
        # what shows the budget binding (unbound, 600 would be held at once).
        assert peak.threads <= before["Threads"] + 2 * (budget // (64 << 10) * 33 // 100)
        assert after["VmHWM"] - before["VmRSS"] < (budget >> 10) + (4 << 10)  # kB
    assert after["Threads"] <= before["Threads"]


def test_geoip_requests_with_the_service_unreachable_are_each_answered(tmp_path, unreachable_geo):
    # 50 requests a second: their look-ups pile up for 5 s each, past the budget.
    with MgmtProcess(tmp_path, settings=unreachable_geo) as server:
        replies, clients = {}, []
        for i in range(200):
            clients.append(threading.Thread(target=ask_geoip, args=(server.address, i, replies)))
            clients[-1].start()
            time.sleep(0.02)
        for c in clients:
            c.join(60)
    failed = {i for i, r in replies.items() if r == b'{"status": "fail", "request_id": "%d"}' % i}
    refused = {i for i, r in replies.items() if r == ERR}
    # The failure form after the 2-s wait, or the default reply at once where
    # the budget holds no more look-ups: never silence.
    assert failed | refused == set(range(200)), {r for r in replies.values() if r != ERR and b"fail" not in r}
    assert len(failed) >= 10


@pytest.mark.parametrize("outage, rate, budget", [
    ("unreachable", 40, 16 << 20),  # its look-ups wait 5 s to connect
    ("hanging", 80, 32 << 20),      # the service takes them and never answers: 5 s for each read, 10 s in all
], ids=["the service unreachable, 40 a second", "the service hanging, 80 a second, then answering"])
def test_geoip_requests_through_an_outage_get_the_failure_form_and_then_answers(tmp_path, memcached_server, tls_backend,
                                                                              tls_cert, outage, rate, budget):
    # Waits half their length: the reply at 1 s, the service's time-outs at
    # 2.5 s (5 s in all). The budget (the shipped one for the hanging
    # service) holds the look-ups of `rate` a second (184 KiB each with its
    # connection, within 82 % of it: 73 and 146 at once) while
    # each is held until its client has its reply, not until the service's
    # time-outs would have ended it: 40 at once (unreachable), 80
    # (hanging), against 100 and 400.
    settings = {"wait_scale": 0.5, "mgmt_max_held_bytes": budget, "memcached_port": memcached_server.port,
                "ca_file": tls_cert[0], "geo_host": f"127.0.0.1:{tls_backend.port}"}
    stalled = StalledListener()
    if outage == "unreachable":
        settings["geo_host"] = f"127.0.0.1:{stalled.port}"
    else:
        tls_backend.script("/geoip/v3", body={"status": "success", "cc": "DE"}, delay=30)
    try:
        with MgmtProcess(tmp_path, settings=settings, backlog=1024) as server:
            during = geoip_requests_at(server.address, rate, 3 * rate)
            tls_backend.script("/geoip/v3", body={"status": "success", "cc": "DE"})  # the service answers again
            after = geoip_requests_at(server.address, rate, rate, first=1000) if outage == "hanging" else {}
            log = server.log()
    finally:
        stalled.close()
    failed = {i for i, r in during.items() if r == b'{"status": "fail", "request_id": "%d"}' % i}
    assert failed == set(range(3 * rate)), {r for r in during.values() if b"fail" not in r}
    assert [m for _, m in log if "no room" in m] == []  # every request had its look-up
    answered = {i for i, r in after.items() if r == b'{"status": "success", "request_id": "%d", "country": "DE"}' % i}
    assert answered == set(after), {r for r in after.values() if b"success" not in r}


def test_commands_with_the_key_run_in_a_burst_of_geoip_requests(tmp_path, unreachable_geo, fake_service):
    fake_service.set_exit(3, "nginx-debug status")
    reload = {"command": "service nginx reload", "lic_key_sha1": hashlib.sha1(b"k").hexdigest()}
    with MgmtProcess(tmp_path, settings=unreachable_geo) as server:
        replies, clients = {}, []
        for i in range(300):
            clients.append(threading.Thread(target=ask_geoip, args=(server.address, i, replies)))
            if i % 60 == 30:  # a command in the thick of the burst
                clients.append(threading.Thread(target=ask, args=(server.address, f"command {i}", reload, replies)))
        for c in clients:
            c.start()
        for c in clients:
            c.join(60)
        log = server.log()
    assert fake_service.calls().count(["nginx", "reload"]) == 5
    assert log.count(("info", 'Command "service nginx reload" completed successfully')) == 5
    assert [r for k, r in replies.items() if str(k).startswith("command")] == [b""] * 5  # a command has no reply
    assert all(r == ERR or b'"fail"' in r for k, r in replies.items() if not str(k).startswith("command"))


@contextlib.contextmanager
def geoip_flood(address, every=0.005):
    """While the block runs, a GeoIP request of a private address every
    `every` seconds (on the plain build: the sanitized server takes several
    times longer for each, and a flood it cannot keep up with only piles up
    threads), each on its connection."""
    stop, asked = threading.Event(), []
    every = waits.seconds(every)

    def flood():
        while not stop.wait(every):
            asked.append(threading.Thread(target=ask, args=(address, len(asked), {"geoip": "10.0.0.1"}, {})))
            asked[-1].start()

    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        yield
    finally:
        stop.set()
        flooder.join()
        for t in asked:
            t.join(60)


# At the unit's 16,384 descriptors the management server's 48-MiB budget
# binds: 253 connections, whose first shares hold a third of it, the rest
# staying for what serving them takes. A local client holds 520 connections
# that send nothing, or 700 that send "{" and stop (each opened again as soon
# as it is closed), alone or beside a flood of GeoIP requests; the operator's
# keyed reloads all run, and its GeoIP requests each get their look-up.
@pytest.mark.parametrize("count, sent, flood", [(520, b"", False), (700, b"{", False), (700, b"{", True)],
                         ids=["silent", "stopped", "stopped beside a GeoIP flood"])
def test_silent_or_stopped_connections_never_starve_the_operator(tmp_path, tls_backend, tls_cert, memcached_server,
                                                                fake_service, count, sent, flood):
    enough_descriptors(count + 2500)
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 16384:
        pytest.skip("the unit's 16,384 descriptors are past the hard limit")
    fake_service.set_exit(3, "nginx-debug status")
    tls_backend.script("/geoip/v3", body='{"cc": "DE", "status": "success"}')
    settings = {"geo_host": f"127.0.0.1:{tls_backend.port}", "ca_file": tls_cert[0],
                "memcached_port": memcached_server.port, "frame_settle_wait": 0.5}
    reload = {"command": "service nginx reload", "lic_key_sha1": hashlib.sha1(b"k").hexdigest()}
    with MlProcess(tmp_path, settings=settings, descriptor_limit=16384, with_management=True) as server:
        exchange(server.mgmt_address, {"geoip": "2001:db8::ff"}, timeout=60)  # the look-up's first loading
        answers = []
        with idle_connections(server.mgmt_address, count, sent=sent) as idle, \
                (geoip_flood(server.mgmt_address) if flood else contextlib.nullcontext()):
            wait_until(lambda: idle["closed"] > 0, timeout=30, what="hostile connections answered")
            for i in range(8):
                answers.append(exchange(server.mgmt_address, reload, timeout=60) == b"")
                ip = f"2001:db8::{i + 1:x}"
                answers.append(exchange(server.mgmt_address, {"geoip": ip, "request_id": str(i)}, timeout=60)
                               == b'{"status": "success", "request_id": "%d", "country": "DE"}' % i)
        log = server.log()
    assert all(answers), answers
    assert fake_service.calls().count(["nginx", "reload"]) == 8
    assert log.count(("info", 'Command "service nginx reload" completed successfully')) == 8


# ---- nginx commands ----------------------------------------------------------

RECEIVED = ("info", "mgmt", "Nginx reload/restart request received from Quelvar WAF")
KEY_MISMATCH = ("error", "mgmt", "An error occurred during key validation: the hash from the keys does not match")


def command(cmd="service nginx reload", digest=DIGEST, **extra):
    req = {"command": cmd, "lic_key_sha1": digest}
    req.update(extra)
    return req


@pytest.mark.parametrize("probe, ran", [(3, "service nginx reload"), (0, "service nginx-debug reload")])
@pytest.mark.parametrize("action", ["reload", "restart"])
def test_allowed_command_runs_against_the_service_the_probe_names(mgmt, events, fake_service, probe, ran, action):
    fake_service.set_exit(probe, "nginx-debug status")
    address = mgmt()
    ran = ran.replace("reload", action)
    assert exchange(address, command(f"service nginx {action}", geoip="8.8.8.8")) == b""
    assert fake_service.calls() == [["nginx-debug", "status"], ran.split()[1:]]
    assert events() == [RECEIVED, ("info", "mgmt", f'Command "{ran}" received from Quelvar WAF'),
                        ("info", "mgmt", f'Command "{ran}" completed successfully')]


@pytest.mark.parametrize("digest", [DIGEST.upper(), " " + DIGEST, DIGEST + " ", DIGEST[:-1], int(DIGEST[:8], 16),
                                    None, [DIGEST], hashlib.sha1(KEY.strip("\u00e9").encode()).hexdigest()])
def test_wrong_key_digest_runs_nothing(mgmt, events, fake_service, digest):
    for cmd in ("service nginx reload", "service nginx restart", "rm -rf /"):  # the key is tested first
        address = mgmt()  # a server of its own: a second mismatch within the second is held back
        assert exchange(address, command(cmd, digest)) == b""
        assert events() == [RECEIVED, KEY_MISMATCH]
    assert fake_service.calls() == []


@pytest.mark.parametrize("cmd, shown", [
    ("service nginx reload ", "service nginx reload "),
    ("service nginx stop", "service nginx stop"),
    ("service  nginx reload", "service  nginx reload"),
    (["service", "nginx", "reload"], "['service', 'nginx', 'reload']"),
    (None, "None"),
])
def test_command_outside_the_allow_list_runs_nothing(mgmt, events, fake_service, cmd, shown):
    address = mgmt()
    assert exchange(address, command(cmd)) == b""
    assert events() == [RECEIVED, ("error", "mgmt", f'An error occurred while checking the command: command '
                                                    f'"{shown}" not in the allowed list')]
    assert fake_service.calls() == []


def test_command_without_key_digest(mgmt, events, fake_service):
    address = mgmt()
    assert exchange(address, {"command": "service nginx reload"}) == b""
    assert events() == [RECEIVED, ("error", "mgmt", "MGMT: an error occurred while processing data: 'lic_key_sha1'")]
    assert fake_service.calls() == []


def test_command_that_hangs_is_ended_at_the_time_limit(mgmt, events, fake_service, set_setting):
    fake_service.set_exit(3, "nginx-debug status")
    fake_service.set_hang("nginx restart")
    # A limit the status query before the restart keeps within on this build.
    limit = round(waits.seconds(2))
    set_setting(command_timeout=limit)
    address = mgmt()
    assert exchange(address, command("service nginx restart")) == b""
    assert events()[1:] == [("info", "mgmt", 'Command "service nginx restart" received from Quelvar WAF'),
                            ("error", "mgmt", 'An error occurred while executing command "service nginx restart": '
                                              f"Command '['service', 'nginx', 'restart']' timed out after {limit} seconds")]
    assert len(fake_service.hung()) == 1


def test_failing_command_is_reported_with_its_exit_status(mgmt, events, fake_service):
    fake_service.set_exit(1, "nginx-debug status")
    fake_service.set_exit(1, "nginx reload")
    address = mgmt()
    assert exchange(address, command()) == b""
    assert events()[1:] == [("info", "mgmt", 'Command "service nginx reload" received from Quelvar WAF'),
                            ("error", "mgmt", 'An error occurred while executing command "service nginx reload": '
                                              "Command '['service', 'nginx', 'reload']' returned non-zero exit "
                                              "status 1.")]


def test_service_manager_missing(mgmt, events, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    address = mgmt()
    assert exchange(address, command()) == b""
    assert events() == [
        RECEIVED,
        ("error", "mgmt", "An error occurred while processing nginx-debug service status: "
                          "[Errno 2] No such file or directory: 'service'"),
        ("info", "mgmt", 'Command "service nginx reload" received from Quelvar WAF'),
        ("error", "mgmt", 'An error occurred while executing command "service nginx reload": '
                          "[Errno 2] No such file or directory: 'service'"),
    ]


# ---- GeoIP requests ----------------------------------------------------------


def geoip_reply(address, ip, **members):
    req = {"geoip": ip}
    req.update(members)
    return exchange(address, req)


@pytest.mark.parametrize("members, rid, shown", [
    ({}, "0", "0"),
    ({"request_id": "r-7"}, "r-7", "r-7"),
    ({"request_id": 42}, "42", "42"),
    ({"request_id": None}, "None", "None"),
    ({"request_id": ""}, "", None),
])
def test_address_that_is_not_public_gets_the_failure_form(mgmt, events, members, rid, shown):
    address = mgmt()
    reply = geoip_reply(address, " 10.0.0.1", **members)
    assert reply == b'{"status": "fail", "request_id": "%s"}' % rid.encode()
    suffix = f" (ID: {shown})" if shown is not None else ""
    assert events() == [("info", "geo", f"GeoIP request for  10.0.0.1 received from Quelvar WAF{suffix}"),
                        ("info", "geo", f"GeoIP request for  10.0.0.1 has been processed unsuccessfully{suffix}")]


def test_record_becomes_the_success_form(mgmt, events, geo_service):
    ip = public_address()
    geo_service.script("/geoip/v3", body='{"cc": "DE", "status": "success", "mobile": false, "asn": 1, '
                                         '"crawler": "\u00e9"}')
    address = mgmt()
    reply = geoip_reply(address, ip, request_id=7)
    assert reply == b'{"status": "success", "mobile": false, "crawler": "\\u00e9", "request_id": "7", "country": "DE"}'
    assert events() == [("info", "geo", f"GeoIP request for {ip} received from Quelvar WAF (ID: 7)"),
                        ("info", "geo", f"GeoIP request for {ip} (DE) has been processed successfully (ID: 7)")]
    (req,) = geo_service.received()
    assert req.args == [("geo_token", TOKEN), ("ip", ip)] and req.header("User-Agent") == HEADERS["User-Agent"]


@pytest.mark.parametrize("stored, logged", [
    # A record without a country code is reported and answered as a failure.
    ("{'status': 'success'}", ("error", "geo", "An error occurred while processing GeoIP data in JSON format "
                                               "(data: {'status': 'success'}): 'cc'")),
    ("{'status': 'success', 'cc': ''}", None),
    # A record that cannot be written as JSON: the failure form, and no
    # success message for it.
    ("{'status': 'success', 'cc': 'FR', 'proxy': {1}}",
     ("error", "geo", "An error occurred while loading GeoIP data into JSON format (data: {'status': 'success', "
                      "'proxy': {1}, 'request_id': 'r', 'country': 'FR'}): Object of type set is not JSON "
                      "serializable")),
])
def test_cached_records_without_a_usable_success_form(mgmt, events, memcached, geo_service, stored, logged):
    ip = public_address()
    memcached.set("geoip_" + ip, stored)
    address = mgmt()
    assert geoip_reply(address, ip, request_id="r") == b'{"status": "fail", "request_id": "r"}'
    got = events()
    assert got[1:] == ([logged] if logged else []) + [
        ("info", "geo", f"GeoIP request for {ip} has been processed unsuccessfully (ID: r)")]
    assert geo_service.received() == []


@pytest.mark.parametrize("answer", [
    {"delay": 30},  # silent: the request's read time-out ends it, without a message
    # trickling, yet fast enough for the client's progress bound (2 KiB a
    # second): only the bound on the whole exchange ends it
    {"body": [b"{"] + [b" " * 1024] * 60, "pace": 0.5},
])
def test_look_up_past_its_limit_gets_the_failure_form(mgmt, events, geo_service, set_setting, answer):
    geo_service.script("/geoip/v3", **answer)
    set_setting(wait_scale=0.25)  # 2 s become 0.5 s; the request's own 5 s (10 s in all) 1.25 s (2.5 s)
    address = mgmt()
    ip = public_address()
    start = time.monotonic()
    assert geoip_reply(address, ip) == b'{"status": "fail", "request_id": "0"}'
    assert time.monotonic() - start >= 0.5
    assert events() == [("info", "geo", f"GeoIP request for {ip} received from Quelvar WAF (ID: 0)"),
                        ("warn", "geo", f"A timeout occurred while receiving GeoIP data for {ip}"),
                        ("info", "geo", f"GeoIP request for {ip} has been processed unsuccessfully (ID: 0)")]
    # The look-up is given up with the reply: it ends at once, before the
    # request's own time-outs would end it (1.25 s, 2.5 s), without a message.
    deadline = waits.deadline(10)
    while any(t.name == "geoip-lookup" for t in threading.enumerate()) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not any(t.name == "geoip-lookup" for t in threading.enumerate())
    assert time.monotonic() - start < 1.25 * waits.FACTOR
    assert events() == []


def test_concurrent_look_ups_are_answered_each_with_its_own_record(mgmt, geo_service):
    countries = {public_address(): cc for cc in ("DE", "FR", "NL", "SE", "PL", "IT")}
    geo_service.script("/geoip/v3", body=lambda req: {"status": "success", "cc": countries[dict(req.args)["ip"]]})
    address = mgmt()
    replies = {}

    def ask(ip):
        replies[ip] = json.loads(geoip_reply(address, ip, request_id=ip))

    threads = [threading.Thread(target=ask, args=(ip,)) for ip in countries]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert {ip: (r["request_id"], r["country"]) for ip, r in replies.items()} == {
        ip: (ip, cc) for ip, cc in countries.items()}


def test_long_geoip_member_that_is_not_text_is_shown_shortened(mgmt, events, geo_service):
    # C1 controls: the notation is twice as long as the request.
    ip = ["\u0085" * 200_000, 7]
    request = json.dumps({"geoip": ip}, ensure_ascii=False).encode()
    assert exchange(mgmt(), request) == b'{"status": "fail", "request_id": "0"}'
    shown = repr(ip)[:1000] + f"... ({len(repr(ip))} characters)"
    assert events() == [
        ("info", "geo", f"GeoIP request for {shown} received from Quelvar WAF (ID: 0)"),
        ("error", "geo", f"An error occurred while processing JSON data from GeoIP server for IP {shown}: "
                         "'list' object has no attribute 'strip'"),
        ("info", "geo", f"GeoIP request for {shown} has been processed unsuccessfully (ID: 0)")]


def test_geoip_member_that_is_not_text(mgmt, events, geo_service):
    address = mgmt()
    assert geoip_reply(address, 42) == b'{"status": "fail", "request_id": "0"}'
    assert events()[1] == ("error", "geo", "An error occurred while processing JSON data from GeoIP server for IP 42: "
                                           "'int' object has no attribute 'strip'")
