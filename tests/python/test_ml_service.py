"""The analysis server over real TCP: intake, model choice, worker
supervision and every reply path."""
import base64
import collections
import contextlib
import gc
import hashlib
import json
import multiprocessing
import os
import re
import signal
import socket
import threading
import time
import weakref

import pytest

from support import waits
from support.log_rate import counted, of_kind, refused
from support.ml_process import MlProcess
from support.mlclient import (RunningServer, analysis_request, clients_holding, enough_descriptors, exchange,
                              idle_connections, ordinary_requests, send_while_reading, trickle)
from support.peak_memory import measures_memory
from support.waits import wait_until

ERR = b'{"status": "error"}'


@pytest.fixture
def ml_server(core, log):
    servers = []

    def start(models=None, mlvh_list=None, debug=False, timeout=None):
        models = models or {}
        models_vh = list(models)
        server = core.MLServer(bool(models_vh), models_vh, [models[m][0] for m in models_vh],
                               [models[m][1] for m in models_vh], mlvh_list if mlvh_list is not None else models_vh,
                               "key", "http://127.0.0.1:1/kt", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, debug)
        if timeout is not None:
            server.timeout = timeout  # the idle limit on a client
        running = RunningServer(server)
        servers.append(running)
        return running.address

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def fake_worker(core):
    """Replaces the analysis worker body by one that behaves as a test says."""
    yield core._seams.replace_analysis_worker
    core._seams.replace_analysis_worker(None)


def reply_worker(q, jdata, request_id, vhost, qw_resp_3, qw_resp_4, oa_result, ml_vhost, rf, vect, log, debug):
    q.put(f"{request_id},0,{vhost},{ml_vhost},{jdata['uri']},{jdata['bt']}".encode())


@pytest.mark.parametrize("payload, close_write, message", [
    (b"", True, ("info", "ML: an empty data was received from Quelvar WAF")),
    (b"not json}", False, ("warning", "ML: an error occurred while processing request: data not in JSON format: not json}")),
    (b'{"a": "\xff"}', False, None),
    (json.dumps({str(i): i for i in range(14)}).encode(), False,
     ("error", "ML: invalid number of elements in JSON received from Quelvar WAF: 14 element(s)")),
    (json.dumps({str(i): i for i in range(15)}).encode(), False,
     ("error", "ML: an error occurred while extracting vhost/request_id: 'vhost'")),
    (json.dumps([{}] * 15).encode(), True, None),  # an array ends with "]": the peer's close ends it
    # An integer longer than the interpreter converts is no JSON it can read.
    (b'{"request_id": ' + b"7" * 4301 + b"}", False,
     ("warning", 'ML: an error occurred while processing request: data not in JSON format: {"request_id": '
                 + "7" * 985 + "... (4317 characters)")),
])
def test_requests_that_cannot_be_read_get_the_error_reply(ml_server, log, payload, close_write, message):
    address = ml_server()
    assert exchange(address, payload, close_write=close_write) == ERR
    if message:
        assert message in log.records
    else:
        assert log.records and log.records[-1][0] == "error"


def test_request_id_that_is_not_text(ml_server, log):
    address = ml_server()
    assert exchange(address, analysis_request(request_id=7)) == ERR
    assert log.records[-1] == ("error", "ML: an error occurred while processing data: "
                                        "unsupported operand type(s) for +: 'int' and 'str'")


def test_no_model_reply(ml_server, log):
    address = ml_server()
    assert exchange(address, analysis_request("r2", "site.test")) == b"r2,2"
    assert ("info", "Request r2 (site.test) received from Quelvar WAF") in log.records
    assert log.records[-1] == ("info", "Request r2 (site.test) processing result: no models")
    assert not any("No models was applied" in m for m in log.messages())


def test_first_matching_entry_without_model_gives_code_2(ml_server, log, fake_worker):
    fake_worker(reply_worker)
    address = ml_server({"other.test": ({}, {})}, mlvh_list=["site.test", "other.test", "*"])
    assert exchange(address, analysis_request("r3", "www.site.test")) == b"r3,2"
    assert ("info", "No models was applied: request r3, server: site.test") in log.records
    assert log.records[-1] == ("info", "Request r3 (site.test) processing result: no models")


@pytest.mark.parametrize("mode, level, message", [
    ("3", None, None), (3.9, None, None), (2, None, None),
    ("3.0", "error", "An error occurred while extracting analysis_mode: invalid literal for int() with base 10: '3.0'"),
    (1, "error", "ML: an error occurred while processing analysis_mode: 1"),
    (True, "error", "ML: an error occurred while processing analysis_mode: 1"),
    (None, "error", "An error occurred while extracting analysis_mode: int() argument must be a string, "
                    "a bytes-like object or a real number, not 'NoneType'"),
])
def test_analysis_mode(ml_server, log, mode, level, message):
    address = ml_server()
    assert exchange(address, analysis_request("r4", analysis_mode=mode)) == b"r4,2"
    if message:
        assert (level, message) in log.records
    else:
        assert not any("analysis_mode" in m for m in log.messages())


def test_worker_reply_is_written_unchanged(ml_server, log, fake_worker):
    fake_worker(reply_worker)
    address = ml_server({".site.test": ({"uri": 1}, {"uri": 2})}, debug=True)
    req = analysis_request("r5", "www.shop.site.test", url="/old", blocked=1, uri="/new", bt=0)
    req["url"], req["blocked"] = "L29sZA==", 1  # older member names win over the current ones
    assert exchange(address, req) == b"r5,0,shop.site.test,.site.test,/old,1"
    assert ("info", "Models .site.test was applied: request r5, server: shop.site.test") in log.records
    assert ("info", "Request r5 (shop.site.test) submitted for processing by behavioral model .site.test") in log.records


def zones_worker(q, jdata, request_id, *args):
    zones = {z: jdata[z] for z in ("uri", "args", "ua", "cookie", "referer", "other_headers", "body")}
    q.put(f"{request_id},0,{os.getppid()},{json.dumps(zones)}".encode())


# A decoded zone whose text the interpreter would keep wider than its UTF-8
# (one emoji in ASCII text: four bytes a character; one euro sign: two) is
# held as its UTF-8 until it is used: the worker receives every zone as its
# text, whether it is forked when the request comes (while the template is
# made) or ahead of it.
@pytest.mark.parametrize("text", ["page=2", "café crème", "Съешь же ещё", "x" * 5000 + "\U0001F600", "price 5 €",
                                  "中文 text", ""],
                         ids=["ASCII", "Latin-1", "Cyrillic", "one emoji", "euro sign", "CJK", "empty"])
def test_the_worker_receives_each_zone_as_its_text(ml_server, fake_worker, text):
    fake_worker(zones_worker)
    address = ml_server({"site.test": ({}, {})})
    zones = {z: text + z for z in ("uri", "args", "ua", "cookie", "referer", "other_headers", "body")}

    def received(ahead):
        """The zones a worker forked ahead (or now) received, and its parent."""
        deadline = waits.deadline(30)
        while True:
            reply = exchange(address, analysis_request("z", **zones)).decode()
            if not ahead and reply.count(",") < 3 and time.monotonic() < deadline:
                continue  # taken by a worker that ended with its template: lost with it
            assert reply.count(",") >= 3, reply
            _, _, parent, got = reply.split(",", 3)
            if (int(parent) != os.getpid()) == ahead or time.monotonic() > deadline:
                return json.loads(got), int(parent)

    # A worker forked ahead, then, its templates gone, one forked now.
    by_ahead, template = received(ahead=True)
    for pid in [first_template_above(template)] + templates_of(first_template_above(template)):
        # A copy ends with the first: it may be gone by its turn.
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    by_now, parent = received(ahead=False)
    assert parent == os.getpid()
    assert by_ahead == by_now == zones


# The replay to the API firewall sends such zones as their text's UTF-8.
def test_the_replay_sends_zones_held_as_utf8_as_their_text(ml_server, api_firewall):
    body, ua = "x" * 5000 + "\U0001F600", "Mozilla/5.0 (5 €)"
    address = ml_server()
    assert exchange(address, analysis_request("r11", "shop.test", analysis_mode=3, uri="/items", ua=ua,
                                              body=body)) == b"r11,2"
    (replayed,) = api_firewall.requests
    assert replayed.body == body.encode()
    assert replayed.header("User-Agent") == ua.encode().decode("latin-1")  # as a header's bytes are read


def test_requests_read_the_settings_the_server_was_made_with(core, log, fake_worker):
    """The handler and the workers take the server's settings as it was made,
    once: no request looks them up on the server again."""
    fake_worker(reply_worker)
    names = ("is_predicting", "mlvh_list", "models_vh", "rf", "vect", "log", "debug")
    reads = collections.Counter()

    class Watched(core.MLServer):
        def __getattribute__(self, name):
            reads[name] += 1
            return super().__getattribute__(name)

    server = Watched(True, [".site.test"], [{"uri": 1}], [{"uri": 2}], [".site.test"], "key", "", {}, {}, {},
                     "127.0.0.1", 0, "/tmp", log, False)
    running = RunningServer(server)
    try:
        made = {n: reads[n] for n in names}
        for rid in ("r1", "r2"):
            assert exchange(running.address, analysis_request(rid, "www.site.test")).startswith(f"{rid},0,".encode())
        assert {n: reads[n] for n in names} == made
    finally:
        running.close()


def test_a_server_gone_lets_its_models_go(core, log):
    class Model:
        pass

    model = Model()
    gone = weakref.ref(model)
    server = core.MLServer(True, ["a"], [{"uri": model}], [{}], ["a"], "key", "", {}, {}, {}, "127.0.0.1", 0,
                           "/tmp", log, False)
    server.server_close()
    del server, model
    gc.collect()
    assert gone() is None


def silent_worker(q, jdata, *args):
    if "pidfile" in jdata:  # a member the intake passes on unchanged
        with open(jdata["pidfile"], "w") as f:
            f.write(str(os.getpid()))
    time.sleep(60)


def empty_worker(q, *args):
    q.put(b"")


def replyless_worker(q, *args):
    pass


def exiting_worker(q, *args):
    raise SystemExit(3)


def killed_worker(q, *args):
    os.kill(os.getpid(), signal.SIGKILL)


def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def test_worker_still_running_at_the_deadline(ml_server, log, fake_worker, fast_waits, tmp_path):
    fake_worker(silent_worker)
    address = ml_server({"site.test": ({}, {})})
    pidfile = tmp_path / "worker.pid"
    started = time.monotonic()
    assert exchange(address, analysis_request("r6", pidfile=str(pidfile))) == b"r6,4"
    assert time.monotonic() - started >= 60 * 0.01  # the 60 one-second checks, shortened
    assert ("error", "ML: a timeout occurred while processing request r6 (site.test) by behavioral model") in log.records
    worker = int(pidfile.read_text())
    deadline = waits.deadline(30)
    while process_state(worker) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_state(worker) in (None, "Z")  # terminated


@pytest.mark.parametrize("worker, message", [
    (empty_worker, "ML: an empty data has been received from queue while processing request r6 (site.test) "
                   "by behavioral model"),
    (replyless_worker, "ML: an empty data has been received from queue while processing request r6 (site.test) "
                       "by behavioral model"),
    (exiting_worker, "the analysis worker ended with exit code 3"),
    (killed_worker, "the analysis worker ended with exit code -9"),
])
def test_worker_that_ended_without_a_reply_is_answered_at_once(ml_server, log, fake_worker, worker, message):
    # Unshortened waits: a handler that polled an ended worker up to the
    # 60th check, or waited for a reply that never comes, would outlast the
    # client's 30 s.
    fake_worker(worker)
    address = ml_server({"site.test": ({}, {})})
    assert exchange(address, analysis_request("r6"), timeout=30) == b"r6,4"
    errors = log.messages("error")
    if "exit code" in message:
        assert re.fullmatch(r"ML: an error occurred while submitting request r6 \(-?\d+ MB memory available\): "
                            + re.escape(message), errors[-1])
        assert not any("timeout" in m for m in errors)
    else:
        assert errors == [message]


def test_memory_short_answers_code_4(core, ml_server, log, fake_worker, fast_waits, tmp_path):
    fake_worker(reply_worker)
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemAvailable: {800 * 1024} kB\n")
    old = core.settings.meminfo_file
    core.settings.meminfo_file = str(meminfo)
    try:
        address = ml_server({"site.test": ({}, {})})
        assert exchange(address, analysis_request("r7")) == b"r7,4"
    finally:
        core.settings.meminfo_file = old
    interrupted = ("error", "Not enough available memory (800 MB) to process request r7, interrupted")
    assert log.records.count(interrupted) == 4


def test_split_request_and_parallel_clients(ml_server, fake_worker):
    fake_worker(reply_worker)
    address = ml_server({"site.test": ({}, {})})
    # A member the intake ignores holds "}" inside: the first piece ends right
    # after an inner object and the second after a "}" inside a text; neither
    # ends the request.
    req = json.dumps(analysis_request("r8", note={"a": {"b": 1}, "c": "x}"}, uri="/u")).encode()
    first = req.index(b"{\"b\": 1}") + len(b"{\"b\": 1}")
    second = req.index(b"x}") + 2
    silent = socket.create_connection(address)  # a client that never sends
    try:
        results = {}

        def one(i):
            results[i] = exchange(address, analysis_request(f"p{i}"), segments=7)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        assert exchange(address, [req[:first], req[first:second], req[second:]], pause=0.2) == \
            b"r8,0,site.test,site.test,/u,0"
        for t in threads:
            t.join(60)
        assert {i: r.split(b",")[:2] for i, r in results.items()} == {i: [f"p{i}".encode(), b"0"] for i in range(6)}
    finally:
        silent.close()


@pytest.mark.parametrize("pieces, settings, message", [
    # Past the size bound: answered at once, the rest never read.
    ([b'{"a": "' + b"x" * 5000], {"max_request_bytes": 1000},
     ("error", "ML: an error occurred while receiving the request from Quelvar WAF: "
               "the request is longer than 1000 bytes")),
    # A "}" inside an unterminated text: complete once nothing more comes.
    ([b'{"a": "x}'], {"frame_settle_wait": 0.2},
     ("warning", 'ML: an error occurred while processing request: data not in JSON format: {"a": "x}')),
    # A client that stops sending: the idle limit (the server's timeout).
    ([b'{"a": 1'], {},
     ("error", "ML: an error occurred while receiving the request from Quelvar WAF: timed out")),
    ([], {},
     ("error", "ML: an error occurred while receiving the request from Quelvar WAF: timed out")),
    # A rejected text is logged shortened, with its length.
    ([b"x" * 5000 + b"}"], {},
     ("warning", "ML: an error occurred while processing request: data not in JSON format: "
                 + "x" * 1000 + "... (5001 characters)")),
])
def test_requests_bounded_in_size_and_time(core, ml_server, log, pieces, settings, message):
    old = {k: getattr(core.settings, k) for k in settings}
    for k, v in settings.items():
        setattr(core.settings, k, v)
    try:
        address = ml_server(timeout=0.5)
        with socket.create_connection(address, timeout=30) as s:  # stays open: the server ends the exchange
            for piece in pieces:
                s.sendall(piece)
            assert s.recv(100) == ERR
    finally:
        for k, v in old.items():
            setattr(core.settings, k, v)
    assert log.records == [message]


@pytest.mark.parametrize("idle, settle", [(float("inf"), 2.0), (1e10, 2.0), (2.0, float("inf"))])
def test_time_limits_too_long_to_convert_are_the_longest(core, ml_server, log, set_setting, idle, settle):
    # An idle limit or settle wait past what the clock holds counts as the
    # longest one, not as one that wraps round and has passed at once.
    set_setting(frame_settle_wait=settle)
    address = ml_server(timeout=idle)
    request = json.dumps(analysis_request("r9", note="a}b")).encode()
    cut = request.index(b"a}") + 2  # a piece that ends with "}" inside a text: it settles
    assert exchange(address, [request[:1], request[1:cut], request[cut:]], pause=0.3) == b"r9,2"


def test_idle_limit_that_is_no_number_is_refused(core, ml_server, log):
    address = ml_server(timeout=float("nan"))
    # the connection ends unanswered; nothing is read with a limit that means nothing
    assert exchange(address, analysis_request("r9")) == b""


def test_shutdown_does_not_wait_on_clients(core, log):
    server = core.MLServer(False, [], [], [], [], "key", "", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)
    running = RunningServer(server)
    silent = socket.create_connection(running.address)
    unfinished = socket.create_connection(running.address)
    unfinished.sendall(b'{"a": ')
    try:
        time.sleep(0.3)  # both are being read by now
        closer = threading.Thread(target=running.close)
        closer.start()
        closer.join(30)  # the idle limit is 90 s
        assert not closer.is_alive()
    finally:
        silent.close()
        unfinished.close()
    assert set(log.records) <= {("error", "ML: an error occurred while receiving the request from Quelvar WAF: "
                                          "the server is shutting down")}


def test_request_id_that_cannot_form_a_reply(ml_server, log):
    address = ml_server()
    assert exchange(address, analysis_request(request_id="r\ud800")) == ERR
    assert log.records[-1] == ("error", "ML: an error occurred while processing data: 'utf-8' codec can't encode "
                                        "character '\\ud800' in position 1: surrogates not allowed")


# --- what clients may cost the server ------------------------------------

RECEIVE_FAILED = "ML: an error occurred while receiving the request from Quelvar WAF: "


def test_a_trickling_request_is_cut_at_the_whole_request_limit(ml_server, log):
    address = ml_server(timeout=1)
    assert trickle(address, b'{"a": ') == ERR
    assert log.records == [("error", RECEIVE_FAILED + "timed out")]


def waiting_worker(q, jdata, request_id, *args):
    """Answers code 0 once the file its request names in "release" exists."""
    while not os.path.exists(jdata["release"]):
        time.sleep(0.01)
    q.put(f"{request_id},0".encode())


@contextlib.contextmanager
def busy_connections(address, count, release):
    """`count` connections whose requests are being analysed (by
    waiting_worker) until the file `release` is made; yields their replies."""
    replies = {}

    def ask(i):
        replies[i] = exchange(address, analysis_request(f"busy{i}", "site.test", release=str(release)), timeout=60)

    clients = [threading.Thread(target=ask, args=(i,)) for i in range(count)]
    for c in clients:
        c.start()
    try:
        yield replies
    finally:
        release.touch()
        for c in clients:
            c.join()


def accepted_by_this_process(count, before):
    """Waits until this process holds `count` descriptors more than `before`
    (the server serving in it has accepted that many connections)."""
    wait_until(lambda: len(os.listdir("/proc/self/fd")) >= before + count, timeout=10, what="the accepts")


def test_a_connection_past_the_budget_waits_for_room_then_gets_the_error_reply(ml_server, log, set_setting,
                                                                                 fake_worker, tmp_path):
    fake_worker(waiting_worker)
    # Room for two connections (their first shares hold half of the budget);
    # a new one waits for room as long as a silent connection takes to give
    # way (0.5 s here).
    set_setting(max_held_bytes=4 * 128 << 10, frame_settle_wait=0.5)
    address = ml_server({"site.test": ({}, {})}, timeout=60)
    release = tmp_path / "release"
    with busy_connections(address, 2, release):
        wait_until(lambda: sum("received from Quelvar WAF" in m for _, m in log.records) == 2, timeout=30)
        started = time.monotonic()
        assert exchange(address, analysis_request("r1"), timeout=30) == ERR
        assert 0.4 < time.monotonic() - started < 10
        wait_until(lambda: any("no room" in m for _, m in log.records), timeout=10)  # written once the reply is out
        assert ("error", RECEIVE_FAILED + "no room for another connection: the analysis connections are 2 of the 2 "
                "the server admits at once (connections refused since the last message: 1)") in log.records
    # Their shares go back with them, and the next one is served.
    assert exchange(address, analysis_request("r2", "site.test", release=str(release)), timeout=30) == b"r2,0"


NO_ROOM = "no room for the request: the analysis connections hold their limit of 2097152 bytes"


# A connection waiting on its client is held to first_byte_timeout (1 s
# here), for the first byte of its request or between two of its bytes,
# only while room is short: six of the eight connections the server admits
# are busy with their requests, and this one is the seventh. With room to
# spare, it is held up to the server's own time limit (3 s here), as a
# client whose request comes late is served.
@pytest.mark.parametrize("short, pause, sent, reply, logged", [
    (False, 2.5, "request", b"r1,2", None),
    (False, None, "", ERR, "timed out"),
    (True, 0.3, "request", b"r1,2", None),
    (True, None, "", ERR, "timed out: nothing received within 1 s while the analysis connections held nearly all "
                          "the server admits"),
    (True, 0, '{"a": ', ERR, "timed out: nothing more received within 1 s while the analysis connections held "
                            "nearly all the server admits"),
    (True, 3, "request", ERR, "timed out: nothing received within 1 s while the analysis connections held nearly "
                              "all the server admits"),
], ids=["room to spare, late request", "room to spare, silent", "room short, slow sender",
        "room short, silent", "room short, stopped request", "room short, late request"])
def test_first_byte_timeout_holds_only_while_room_is_short(ml_server, log, set_setting, fake_worker, tmp_path,
                                                          short, pause, sent, reply, logged):
    fake_worker(waiting_worker)
    set_setting(max_held_bytes=16 * 128 << 10, first_byte_timeout=1, frame_settle_wait=0.5)
    address = ml_server({"site.test": ({}, {})}, timeout=3)
    # A host without models: its requests are answered at once with code 2.
    data = json.dumps(analysis_request("r1", "other.test")).encode() if sent == "request" else sent.encode()
    with busy_connections(address, 6 if short else 0, tmp_path / "release"):
        wait_until(lambda: sum("received from Quelvar WAF" in m for _, m in log.records) == (6 if short else 0),
                   timeout=30)
        start = time.monotonic()
        with socket.create_connection(address, timeout=30) as s:
            if pause is not None:
                time.sleep(pause)
                with contextlib.suppress(OSError):  # already answered
                    s.sendall(data)
            got = s.recv(100)
        took = time.monotonic() - start
    assert got == reply
    if logged:
        # Past its limit, from its last byte or from when the system handed
        # it over (after a second of silence): 1 s while room is short, the
        # server's 3 s otherwise.
        assert (1 <= took < 3.5) if short else took >= 3.5
        wait_until(lambda: any(m.startswith(RECEIVE_FAILED) for _, m in log.records), timeout=10)
        assert [m for _, m in log.records if m.startswith(RECEIVE_FAILED)] == [RECEIVE_FAILED + logged]


# A connection waiting on its client and one busy with its request fill
# the server's room (its budget's two connections) before a request comes
# that has come whole: the first, whose client has sent nothing, or whose
# request has stopped, for the settle wait (1 s here), gives way to it; a
# live sender (a byte every 0.2 s) does not, and the request is refused once
# it has waited that long.
@pytest.mark.parametrize("held, gives_way, logged", [
    (b"", True, "closed for a new connection: it had sent nothing for"),
    (b'{"a": ', True, "closed for a new connection: it had sent nothing more for"),
    (None, False, "no room for another connection: the analysis connections are 2 of the 2 the server admits "
                  "at once"),
], ids=["silent", "stopped", "live"])
def test_a_connection_waiting_on_its_client_gives_way_only_after_the_settle_wait(ml_server, log, set_setting,
                                                                                  fake_worker, tmp_path,
                                                                                  held, gives_way, logged):
    fake_worker(waiting_worker)
    set_setting(max_held_bytes=4 * 128 << 10, frame_settle_wait=1)
    address = ml_server({"site.test": ({}, {})}, timeout=60)
    before = len(os.listdir("/proc/self/fd"))
    holder = socket.create_connection(address, timeout=30)
    holder.sendall(b"{" if held is None else held)
    stop = threading.Event()

    def trickle_on():
        while not stop.wait(0.2):
            with contextlib.suppress(OSError):
                holder.send(b" ")

    trickler = threading.Thread(target=trickle_on)
    if held is None:
        trickler.start()
    try:
        accepted_by_this_process(2, before)  # the client's and the server's end
        with busy_connections(address, 1, tmp_path / "release"):
            wait_until(lambda: any("received from Quelvar WAF" in m for _, m in log.records), timeout=30)
            started = time.monotonic()
            reply = exchange(address, analysis_request("r1", "other.test"), timeout=30)
            waited = time.monotonic() - started
            if gives_way:
                # The holder is answered with the error reply and closed.
                assert reply == b"r1,2"
                assert holder.recv(100) == ERR and holder.recv(100) == b""
            else:
                assert reply == ERR and 0.9 < waited < 10
            wait_until(lambda: any(logged in m for _, m in log.records), timeout=10)
    finally:
        stop.set()
        if trickler.is_alive():
            trickler.join()
        holder.close()


@pytest.mark.parametrize("idle_on", ["analysis", "management"])
def test_idle_connections_at_the_usual_descriptor_limit_leave_every_request_its_answer(
        tmp_path, tls_backend, tls_cert, memcached_server, fake_service, idle_on):
    # A local client holds 1,000 connections that send nothing (opened again
    # as soon as they are closed) on one socket of a service that runs at the
    # usual soft limit of 1,024 descriptors, its own work holding 64 of them;
    # beside it, the firewall's ordinary traffic: analysis requests, GeoIP
    # look-ups and keyed reloads.
    enough_descriptors(1200)
    fake_service.set_exit(3, "nginx-debug status")
    tls_backend.script("/geoip/v3", body='{"cc": "DE", "status": "success"}')
    settings = {"geo_host": f"127.0.0.1:{tls_backend.port}", "ca_file": tls_cert[0],
                "memcached_port": memcached_server.port, "frame_settle_wait": 0.5}
    with MlProcess(tmp_path, settings=settings, descriptor_limit=1024, with_management=True,
                   service_files=64) as server:
        for i in range(4):  # the worker pool, the first look-up's loading
            exchange(server.address, analysis_request(f"w{i}", "shop.test"), timeout=60)
        exchange(server.mgmt_address, {"geoip": "2001:db8::ff"}, timeout=60)
        target = server.address if idle_on == "analysis" else server.mgmt_address
        began = time.monotonic()
        with idle_connections(target, 1000) as idle:
            # The system hands a silent connection over after a second.
            wait_until(lambda: idle["closed"] > 0, timeout=30, what="idle connections answered")
            answers = []
            for i in range(12):
                attack = i % 2 == 1
                answers.append(exchange(server.address, analysis_request(
                    f"r{i}", "shop.test", args="id=1 union select password from users" if attack else "page=2"),
                    timeout=60) == (f"r{i},1,ARGS" if attack else f"r{i},0").encode())
                ip = f"2001:db8::{i + 1:x}"
                answers.append(exchange(server.mgmt_address, {"geoip": ip, "request_id": str(i)}, timeout=60)
                               == b'{"status": "success", "request_id": "%d", "country": "DE"}' % i)
                if i % 4 == 0:
                    reload = {"command": "service nginx reload", "lic_key_sha1": hashlib.sha1(b"k").hexdigest()}
                    answers.append(exchange(server.mgmt_address, reload, timeout=60) == b"")
        elapsed = time.monotonic() - began
        log = server.log()
    assert all(answers), answers
    assert fake_service.calls().count(["nginx", "reload"]) == 3
    assert log.count(("info", 'Command "service nginx reload" completed successfully')) == 3
    # The idle ones gave way or were refused, and that was logged within its
    # rate: two kinds of line (the receiving failures, the refusals), each at
    # most one a second and a count of its own.
    gave_way = [m for _, m in log if "receiving the request from Quelvar WAF" in m]
    assert 0 < len(gave_way) <= 2 * (elapsed + 3)


# The firewall's largest ordinary burst, 500 requests sent at once, at the
# usual soft limit of 1,024 descriptors (the service's own work holding 64
# of them): alone, beside 150 clients that send their request 0.5 s or 1 s
# after connecting (75 each), and beside a local client that holds 1,000 connections
# sending nothing, or "{" and nothing more (each opened again as soon as it
# is closed), also where the memory budget's connections bind first. The
# connections that wait on their client give way after a second, or after
# ten where the burst outnumbers the budget's connections four to one: a
# request that has come whole is refused when, within that wait, no
# connection has ended and none waiting on its client has been silent that
# long, and the 128 analyses the budget's connections hold at once share
# the processors, so that on a busy 2-processor machine they can all end
# seconds after they began.
BURST = 500


@pytest.mark.not_sanitized("500 requests at once beside 1,000 connections: a load whose timing the sanitizers "
                           "distort tenfold")
@pytest.mark.parametrize("slow, hostile, settings", [
    (None, None, {}),
    ((0.5, 1.0), None, {}),
    (None, b"", {"frame_settle_wait": 1}),
    (None, b"{", {"frame_settle_wait": 1}),
    (None, b"{", {"max_held_bytes": 32 << 20, "frame_settle_wait": 10}),
], ids=["alone", "beside slow senders", "beside idle connections",
        "beside stopped requests", "beside stopped requests past the budget's connections"])
def test_a_burst_at_the_usual_descriptor_limit_gets_every_verdict(tmp_path, slow, hostile, settings):
    enough_descriptors(2 * BURST + 1200)
    with MlProcess(tmp_path, settings=settings, descriptor_limit=1024, service_files=64) as server:
        for i in range(4):  # the worker pool
            exchange(server.address, analysis_request(f"w{i}", "shop.test"), timeout=60)
        slow_ones = []
        slow_senders = [threading.Thread(target=lambda p=pause: slow_ones.append(
            ordinary_requests(server.address, 75, pause=p))) for pause in slow or ()]
        for t in slow_senders:
            t.start()
        if hostile is not None:
            with idle_connections(server.address, 1000, sent=hostile) as idle:
                wait_until(lambda: idle["closed"] > 0, timeout=30, what="hostile connections closed")
                outcomes = ordinary_requests(server.address, BURST)
        else:
            outcomes = ordinary_requests(server.address, BURST)
        for t in slow_senders:
            t.join()
        assert sum(slow_ones, collections.Counter()) == ({"verdict": 150} if slow else {})
        log = [m for _, m in server.log()]
        assert outcomes == {"verdict": BURST}, [m for m in log if "no room for another" in m and "kept for" not in m]
        # No slow sender, and no connection of the burst, is ever closed.
        assert not any("closed for a new connection" in m and "for 0." in m for m in log)
        if hostile is not None:
            # Every hostile connection the server answered is in its log within
            # its second, once the client has gone: refused at the accept,
            # closed for a new connection or timed out, each line counting
            # those held back before it, or a count on a line of its own.
            def accounted():
                log = [m for _, m in server.log()]
                return (refused(log, RECEIVE_FAILED + "{}")
                        + counted([m for m in log if "no room for another" not in m], RECEIVE_FAILED + "{}"))

            wait_until(lambda: accounted() >= idle["closed"], timeout=5, what="every hostile connection counted")


# Past their connection's share, requests may take three quarters of the
# budget (1.5 MiB here) for the buffer, the text and the parse.
@pytest.mark.parametrize("payload, reply, logged", [
    # Small values cost the parse far more than their text: counted before it.
    (b'{"a": [' + b"[]," * 33_000 + b'[]]}', ERR, ("error", RECEIVE_FAILED + NO_ROOM)),
    # Refused as it is read, once its buffer would pass the budget.
    (b'{"a": "' + b"x" * 3_000_000, ERR, ("error", RECEIVE_FAILED + NO_ROOM)),
    # A long value costs about its length: read and answered.
    (json.dumps(analysis_request("r3", args="x" * 200_000)).encode(), b"r3,2",
     ("info", "Request r3 (site.test) processing result: no models")),
], ids=["many small values", "past the budget unfinished", "long value"])
def test_requests_are_read_and_parsed_within_the_budget(ml_server, log, set_setting, payload, reply, logged):
    set_setting(max_held_bytes=2 << 20)
    address = ml_server()
    assert send_while_reading(address, payload) == reply
    assert log.records[-1] == logged


# A request of 4 MiB that is not JSON: ASCII text takes its buffer and its
# text; bytes that are not UTF-8 take a third copy, which the decoder's error
# keeps. Past their first share requests may take 10.5 MiB here.
@pytest.mark.parametrize("tail, logged", [
    (b"x", "warning"),
    (b"\x80", "no room"),
], ids=["ASCII", "not UTF-8"])
def test_a_request_that_is_not_utf8_is_counted_with_the_copy_its_decoding_keeps(ml_server, log, set_setting,
                                                                                 tail, logged):
    set_setting(max_held_bytes=14 << 20)
    address = ml_server()
    assert exchange(address, b"x" * ((4 << 20) - 64) + tail, close_write=True, timeout=60) == ERR
    if logged == "no room":
        # Refused before it is decoded.
        assert log.records == [("error", RECEIVE_FAILED + NO_ROOM.replace("2097152", str(14 << 20)))]
    else:
        (level, message), = log.records
        assert level == "warning" and "data not in JSON format" in message


UPLOAD = (b"Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n" * 110_000)[:6_000_000]


# The largest ordinary burst: 24 uploads of 8 MB sent at once, each judged
# for a few seconds, its text ASCII or holding one character past the basic
# plane, whose text the interpreter keeps in four bytes a character. A step's
# wait for room (2 s here) is shorter than a worker's run, as the real
# models' run on such an upload is. The hostile rounds beside them are the
# clients holding large requests and the costly parse below.
@measures_memory
@pytest.mark.parametrize("upload", [UPLOAD, UPLOAD[:-4] + "\U0001F600".encode()], ids=["ASCII", "one emoji"])
def test_a_burst_of_large_ordinary_uploads_gets_every_verdict_within_the_budget(core, tmp_path, upload):
    budget = core.settings.max_held_bytes  # the shipped settings
    n = 24
    request = analysis_request("u", "shop.test")
    request["body"] = base64.b64encode(upload).decode()
    with MlProcess(tmp_path, sized_worker=True, worker_seconds=3, settings={"wait_scale": 0.2}) as server:
        exchange(server.address, analysis_request("w", "shop.test"))
        server.restart_peak()
        before = server.status()
        replies, barrier = {}, threading.Barrier(n)

        def upload_one(i):
            text = json.dumps(dict(request, request_id=f"u{i}")).encode()
            barrier.wait()
            try:
                replies[i] = exchange(server.address, text, timeout=120)
            except OSError as e:
                replies[i] = repr(e)

        clients = [threading.Thread(target=upload_one, args=(i,)) for i in range(n)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(180)
        after = server.status()
    assert replies == {i: b"u%d,0,%d" % (i, len(upload.decode())) for i in range(n)}
    assert after["VmHWM"] - before["VmRSS"] < budget >> 10
    # What they freed has gone back to the system, but for what the
    # allocator keeps for the next (less than a quarter of the budget).
    assert after["VmRSS"] - before["VmRSS"] < (budget // 4 + (16 << 20)) >> 10


# A request's texts that are not ASCII keep their UTF-8 once it is handed to
# its worker (pickled), as many bytes again as a Cyrillic text holds: a
# request holds them until the worker has its copy, then lets all go, and the
# server holds no more than its budget while the workers of 16 such requests
# run (3 s each; each request is sent once the one before has been received).
@measures_memory
@pytest.mark.parametrize("body", ["x" * (4 << 20), "ж" * (2 << 20)], ids=["ASCII", "Cyrillic"])
def test_requests_at_their_workers_hold_neither_their_texts_nor_their_utf8(tmp_path, body):
    budget = 64 << 20
    with MlProcess(tmp_path, sized_worker=True, worker_seconds=3, settings={"max_held_bytes": budget}) as server:
        exchange(server.address, analysis_request("w", "shop.test"))
        server.restart_peak()
        before = server.status()
        replies = {}

        def send(i):
            replies[i] = exchange(server.address, analysis_request(f"c{i}", "shop.test", body=body), timeout=60)

        clients = []
        for i in range(16):
            clients.append(threading.Thread(target=send, args=(i,)))
            clients[-1].start()
            wait_until(lambda: ("info", f"Request c{i} (shop.test) received from Quelvar WAF") in server.log())
        for c in clients:
            c.join(60)
        after = server.status()
    assert replies == {i: b"c%d,0,%d" % (i, len(body)) for i in range(16)}
    # Within the budget's part for requests (three quarters), their
    # connections' first shares (2 MiB) and the threads' stacks.
    assert after["VmHWM"] - before["VmRSS"] < (budget * 3 // 4 + (8 << 20)) >> 10


@measures_memory
def test_clients_holding_large_requests_grow_the_server_by_at_most_its_budget(tmp_path):
    budget = 64 << 20
    with MlProcess(tmp_path, settings={"max_held_bytes": budget}, timeout=5) as server:
        for i in range(3):  # the worker pool and the first imports
            exchange(server.address, analysis_request(f"w{i}", "shop.test", args="page=2"))
        server.restart_peak()
        before = server.status()
        held = b'{"body": "' + b"Q" * (8 << 20)  # within the request bound, never finished
        # Each held until cut at the budget or the time limit.
        with clients_holding(server.address, held, 40):
            time.sleep(1)
            # The firewall's requests get their verdicts meanwhile.
            for i in range(6):
                attack = i % 2 == 1
                got = exchange(server.address, analysis_request(
                    f"r{i}", "shop.test", args="id=1 union select password from users" if attack else "page=2"),
                    timeout=60)
                assert got == (f"r{i},1,ARGS" if attack else f"r{i},0").encode()
            time.sleep(1)
        after = server.status()
        refused = [m for _, m in server.log() if NO_ROOM.replace("2097152", str(budget)) in m]
    # 40 requests of 8 MiB held at once would take 320 MB and more.
    assert after["VmHWM"] - before["VmRSS"] < (budget + (32 << 20)) >> 10
    assert refused


@measures_memory
def test_the_largest_ordinary_request_passes_alone_a_costly_parse_is_refused_before_it_is_made(core, tmp_path):
    budget = core.settings.max_held_bytes  # the shipped settings
    with MlProcess(tmp_path, sized_worker=True) as server:
        exchange(server.address, analysis_request("w", "shop.test"))
        server.restart_peak()
        before = server.status()
        # 60 MiB of nested empty lists would take the parse about 1.5 GB.
        assert send_while_reading(server.address, b'{"a": [' + b"[]," * (20 << 20) + b'[]]}') == ERR
        assert server.status()["VmHWM"] - before["VmRSS"] < budget >> 10
        assert server.log()[-1] == ("error", RECEIVE_FAILED + NO_ROOM.replace("2097152", str(budget)))
        # Requests of nearly the request bound, their body base64 as the
        # firewall sends it, some encoders writing "/" as "\/".
        body = b"x=??>>y&" * (44 << 20 >> 3)  # its base64 holds "/"
        request = analysis_request("big", "shop.test")
        request["body"] = base64.b64encode(body).decode()
        for text in (json.dumps(request), json.dumps(request).replace("/", "\\/")):
            assert len(text) < core.settings.max_request_bytes
            assert exchange(server.address, text.encode(), timeout=120) == b"big,0,%d" % len(body)


def test_the_workers_failure_lines_are_bounded_per_kind_over_every_worker(tmp_path):
    # Each request runs in a worker of its own; a header naming two
    # boundaries is a failure in each. An ordinary multipart request (one
    # boundary) writes no such line.
    kind = "An error occurred while processing boundary in headers ({}): multiple occurrence ({} times)"
    headers = "Content-Type: multipart/form-data; boundary=aaa\r\n"
    body = "--aaa\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--aaa--"
    two = analysis_request("b2", "shop.test", other_headers=headers + headers.replace("aaa", "bbb"), body=body)
    with MlProcess(tmp_path) as server:
        assert exchange(server.address, analysis_request("b1", "shop.test", other_headers=headers, body=body)) == b"b1,0"
        assert not of_kind([m for _, m in server.log()], kind)
        began, sent = time.monotonic(), 0
        # A burst of 2.5 s, and of more requests than a busy machine's seconds allow lines.
        while time.monotonic() - began < 2.5 or sent <= 20:
            assert exchange(server.address, two) == b"b2,0"
            sent += 1
        # the count of the burst's end is written once its second has passed
        deadline = waits.deadline(20)
        while counted(of_kind([m for _, m in server.log()], kind), kind) < sent:
            assert time.monotonic() < deadline, "a count held back was never written"
            time.sleep(0.05)
        elapsed = time.monotonic() - began
        lines = of_kind([m for _, m in server.log()], kind)
    assert sent > 20 and len(lines) <= elapsed + 2
    assert counted(lines, kind) == sent


# --- end to end with real models and a loopback API firewall ---------------

ATTACK_ARGS = "id=1 union select password from users"


@pytest.fixture
def real_models():
    from support.models import trained_maps

    rf, vect = trained_maps()
    return {"shop.test": (rf, vect)}


@pytest.fixture
def api_firewall(core, backend):
    """The loopback server plays the API firewall of the schema "shop.test"."""
    old_target = core.settings.api_host, core.settings.api_port
    old_names = core.ns.oa_schemas_name
    core.settings.api_host, core.settings.api_port = "127.0.0.1", backend.port
    core.ns.oa_schemas_name = ("shop.test",)
    yield backend
    core.settings.api_host, core.settings.api_port = old_target
    core.ns.oa_schemas_name = old_names


def b64s(text):
    import base64

    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("zones, expected", [
    ({"uri": "/products/list", "args": "page=2"}, b"r9,0"),
    ({"uri": "/products/list", "args": ATTACK_ARGS}, b"r9,1,ARGS"),
])
def test_real_models_judge_the_request(ml_server, real_models, zones, expected):
    address = ml_server(real_models)
    assert exchange(address, analysis_request("r9", "shop.test", **zones)) == expected


@pytest.mark.parametrize("models, args, expected_code", [(False, "page=2", "5"), (True, ATTACK_ARGS, "6")])
def test_openapi_rejection(ml_server, real_models, api_firewall, log, models, args, expected_code):
    api_firewall.default(status=422, body=json.dumps({"zones": [{"name": "ARGS", "value": b64s("bad")}]}).encode())
    address = ml_server(real_models if models else None)
    reply = exchange(address, analysis_request("r10", "shop.test", analysis_mode=3, uri="/items", args=args))
    result = "ARGS#" + b64s(b64s("bad"))
    if expected_code == "5":
        assert reply == f"r10,5,{result}".encode()
        assert ("info", "Request r10 (shop.test) processing result: blocked by OpenAPI inspection") in log.records
    else:
        assert reply == f"r10,6,ARGS,{result}".encode()
    (replayed,) = api_firewall.requests
    assert "/items" in replayed.path


def test_inspection_only_in_mode_3(ml_server, api_firewall):
    address = ml_server()
    assert exchange(address, analysis_request("r11", "shop.test", analysis_mode=2)) == b"r11,2"
    assert api_firewall.requests == []


def test_replies_larger_than_a_pipe_buffer(ml_server, real_models, api_firewall):
    address = ml_server(real_models)
    rid = "r" * 65600
    assert exchange(address, analysis_request(rid, "shop.test", uri="/products/list")) == rid.encode() + b",0"
    # Mode 3: the API firewall rejects a 40,000-byte ARGS value.
    value = b64s("v" * 40000)
    api_firewall.default(status=422, body=json.dumps({"zones": [{"name": "ARGS", "value": value}]}).encode())
    reply = exchange(address, analysis_request("r12", "shop.test", analysis_mode=3, uri="/items", args=ATTACK_ARGS))
    assert reply == f"r12,6,ARGS,ARGS#{b64s(value)}".encode()


def concurrent_exchanges(address, requests):
    results = {}

    def one(key, req):
        results[key] = exchange(address, req, timeout=120)

    threads = [threading.Thread(target=one, args=item) for item in requests.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    return results


def test_each_worker_is_watched_by_its_own_handler(ml_server, fake_worker, log):
    # The interpreter's process bookkeeping polls (and reaps) the children it
    # started, from every thread that asks; the workers are not among them.
    fake_worker(reply_worker)
    address = ml_server({"site.test": ({}, {})})
    stop = threading.Event()

    def bookkeeping():
        while not stop.is_set():
            multiprocessing.active_children()

    poller = threading.Thread(target=bookkeeping)
    poller.start()
    try:
        results = concurrent_exchanges(address, {i: analysis_request(f"c{i}") for i in range(40)})
    finally:
        stop.set()
        poller.join()
    assert {i: r.split(b",")[1] for i, r in results.items()} == {i: b"0" for i in range(40)}, log.messages("error")


def test_many_concurrent_requests_get_their_verdicts(ml_server, real_models, log):
    address = ml_server(real_models)
    requests = {i: analysis_request(f"m{i}", "shop.test", uri="/products/list",
                                    args=ATTACK_ARGS if i % 2 else "page=2") for i in range(200)}
    results = concurrent_exchanges(address, requests)
    assert results == {i: f"m{i},1,ARGS".encode() if i % 2 else f"m{i},0".encode() for i in range(200)}, \
        log.messages("error")


# --- workers forked ahead of time ---------------------------------------------

def identity_worker(q, jdata, request_id, *args):
    import orv_core

    q.put(f"{request_id},0,{os.getpid()},{os.getppid()},{orv_core.settings.frame_settle_wait},"
          f"{os.getpriority(os.PRIO_PROCESS, 0)}".encode())


def other_identity_worker(q, jdata, request_id, *args):
    q.put(f"{request_id},0,other".encode())


def process_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def templates_of(pid):
    named = [int(e) for e in os.listdir("/proc") if e.isdigit() and process_state(e) is not None
             and _parent(e) == pid and _name(e) == "orv-template"]
    # A worker bears its template's name until its first step renames it.
    time.sleep(0.05)
    return [p for p in named if _name(p) == "orv-template"]


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def _name(pid):
    try:
        return process_name(pid)
    except OSError:
        return None


def forked_ahead(address):
    """Sends identity_worker requests until one is served by a worker forked
    ahead (while the template is being prepared, handlers fork their
    workers); returns that reply's fields."""
    deadline = waits.deadline(30)
    while True:
        reply = exchange(address, analysis_request("ahead")).split(b",")
        if process_name(int(reply[3])) == "orv-template":
            return reply
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_each_request_runs_in_a_fresh_process_forked_ahead(core, ml_server, fake_worker):
    fake_worker(identity_worker)
    address = ml_server({"site.test": ({}, {})})
    forked_ahead(address)
    replies = [exchange(address, analysis_request(f"s{i}")) for i in range(5)]
    replies += concurrent_exchanges(address, {i: analysis_request(f"c{i}") for i in range(12)}).values()
    workers = [r.split(b",") for r in replies]
    pids = {int(w[2]) for w in workers}
    assert len(pids) == len(replies) and os.getpid() not in pids  # a process of its own each
    # Forked ahead by the template, not by the handler at request time, and
    # judging at the service's own priority (only its teardown runs at the
    # lowest).
    assert {process_name(int(w[3])) for w in workers} == {"orv-template"}
    assert {int(w[5]) for w in workers} == {os.getpriority(os.PRIO_PROCESS, 0)}
    # What can change after the template was made is read at request time.
    old = core.settings.frame_settle_wait
    core.settings.frame_settle_wait = 1.25
    try:
        assert exchange(address, analysis_request("t1")).split(b",")[4] == b"1.25"
    finally:
        core.settings.frame_settle_wait = old
    fake_worker(other_identity_worker)
    assert exchange(address, analysis_request("t2")) == b"t2,0,other"


def test_requests_are_answered_when_the_templates_are_gone(ml_server, fake_worker, log):
    fake_worker(identity_worker)
    address = ml_server({"site.test": ({}, {})})
    # This server's templates: the one the service forked, above the worker,
    # and those it forked in turn (another test's may still be ending).
    first = first_template_above(int(forked_ahead(address)[3]))
    for template in [first] + templates_of(first):
        # A copy ends with the first: it may be gone by its turn.
        with contextlib.suppress(ProcessLookupError):
            os.kill(template, signal.SIGKILL)
    # The waiting workers go with their channels; handlers fork the next
    # workers themselves, and a new pool is made after that.
    replies = [exchange(address, analysis_request(f"u{i}")) for i in range(1, 6)]
    assert [r.split(b",")[:2] for r in replies] == [[f"u{i}".encode(), b"0"] for i in range(1, 6)], \
        log.messages("error")


def children(pid, name=None):
    return [int(e) for e in os.listdir("/proc") if e.isdigit() and _parent(e) == pid
            and (name is None or _name(e) == name)]


def test_processes_of_the_pool_that_die_are_reaped(ml_server, fake_worker, log):
    fake_worker(identity_worker)
    address = ml_server({"site.test": ({}, {})})
    served = forked_ahead(address)
    first = first_template_above(int(served[3]))
    # Workers waiting for their request, killed: their templates reap them,
    # and later requests are served by workers forked ahead. (The worker that
    # served may still be ending, and be reaped before it is killed; the one
    # forked ahead in its place may not have been forked yet.)
    def waiting_workers():
        return [w for t in [first] + templates_of(first) for w in children(t, "orv-worker") if w != int(served[2])]
    wait_until(waiting_workers)
    waiting = waiting_workers()
    for w in waiting:
        # The worker of the request above may have ended in the meantime.
        with contextlib.suppress(ProcessLookupError):
            os.kill(w, signal.SIGKILL)
    wait_until(lambda: all(process_state(w) is None for w in waiting))
    for i in range(3):
        reply = exchange(address, analysis_request(f"w{i}")).split(b",")
        assert reply[1] == b"0" and process_name(int(reply[3])) == "orv-template", log.messages("error")
    # The template this process forked, killed: reaped by the next request,
    # not left defunct until its pool is replaced.
    # Its copies end with it, and their stop ends their workers at once: a
    # worker of theirs handed out before then would end under its request.
    # (Its own workers live on, and serve.)
    copies = templates_of(first)
    theirs = [w for t in copies for w in children(t, "orv-worker")]
    os.kill(first, signal.SIGKILL)
    wait_until(lambda: process_state(first) == "Z")
    # (A worker of its own, taken for a copy in its first moment, has its
    # name by now.)
    wait_until(lambda: all(process_state(p) in (None, "Z") or (p in copies and _name(p) == "orv-worker")
                           for p in copies + theirs))
    assert exchange(address, analysis_request("w3")).split(b",")[1] == b"0"
    assert process_state(first) is None


def test_a_stuck_template_does_not_hold_up_the_servers_close(core, log, fake_worker):
    fake_worker(identity_worker)
    server = core.MLServer(True, ["site.test"], [{}], [{}], ["site.test"], "key", "http://127.0.0.1:1/kt", {}, {}, {},
                           "127.0.0.1", 0, "/tmp", log, False)
    running = RunningServer(server)
    first = first_template_above(int(forked_ahead(running.address)[3]))
    os.kill(first, signal.SIGSTOP)  # it will never read its closed control socket
    closing = threading.Thread(target=running.close)
    try:
        closing.start()
        closing.join(30)
        assert not closing.is_alive(), "server_close waits on a stopped template"
        assert process_state(first) is None  # killed and reaped
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(first, signal.SIGKILL)
        closing.join()


def test_a_forked_worker_given_up_is_reaped_while_the_pool_serves(core, ml_server, fake_worker, fast_waits, log):
    fake_worker(silent_worker)
    address = ml_server({"site.test": ({}, {})})
    before = set(children(os.getpid()))
    # No wait at all: the new pool has no worker to give, the handler forks
    # one, and gives it up (terminated) at once.
    core.settings.wait_scale = 0
    assert exchange(address, analysis_request("g0")) == b"g0,4"
    core.settings.wait_scale = 0.01
    new = [c for c in children(os.getpid()) if c not in before]

    def new_templates():
        return [c for c in children(os.getpid()) if c not in before and _name(c) == "orv-template"]

    wait_until(new_templates)
    template = new_templates()[0]
    # Left unreaped (a zombie) while it ends; a worker that has ended by the
    # time its handler lets go of it is reaped then, and is gone already.
    given_up = [c for c in new if c != template]
    wait_until(lambda: all(process_state(c) in ("Z", None) for c in given_up))
    wait_until(lambda: children(template, "orv-worker"))
    fake_worker(identity_worker)
    forked_ahead(address)  # once the template has told the pool about them
    assert all(process_state(c) is None for c in given_up)


def first_template_above(pid):
    while _parent(pid) != os.getpid():
        pid = _parent(pid)
    return pid


def test_templates_that_stop_answering_are_replaced(ml_server, fake_worker, set_setting, log):
    # The take limit shortened to half a second, the analysis's to 3 s: a
    # worker forked on a busy machine answers within it.
    set_setting(wait_scale=0.05 * waits.FACTOR)
    fake_worker(identity_worker)
    address = ml_server({"site.test": ({}, {})})
    first = first_template_above(int(forked_ahead(address)[3]))
    stuck = [first] + templates_of(first)
    for template in stuck:
        os.kill(template, signal.SIGSTOP)
    try:
        # The workers already waiting serve first; then a take gives up on
        # the templates at the (shortened) take limit and the handler forks.
        replies = [exchange(address, analysis_request(f"v{i}")) for i in range(30)]
        assert [r.split(b",")[:2] for r in replies] == [[f"v{i}".encode(), b"0"] for i in range(30)], \
            log.messages("error")
        assert process_state(first) in (None, "Z")  # ended
        assert first_template_above(int(forked_ahead(address)[3])) != first  # a new pool's template serves
    finally:
        for template in stuck:
            try:
                os.kill(template, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_a_closed_server_s_templates_end_while_another_server_runs(core, fake_worker, log):
    fake_worker(identity_worker)

    def server():
        return RunningServer(core.MLServer(True, ["site.test"], [{}], [{}], ["site.test"], "key",
                                           "http://127.0.0.1:1/kt", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False))

    first, second = server(), server()
    try:
        # The second server's template is forked while the first's pool is open.
        assert exchange(first.address, analysis_request("f0")).split(b",")[1] == b"0"
        assert exchange(second.address, analysis_request("s0")).split(b",")[1] == b"0"
        closing = threading.Thread(target=first.close, daemon=True)
        closing.start()
        closing.join(30)
        assert not closing.is_alive()  # its templates saw their control sockets close
        assert exchange(second.address, analysis_request("s1")).split(b",")[1] == b"0"
    finally:
        second.close()


def descriptor_worker(q, jdata, request_id, *args):
    """Answers with its own and its parent's name and its descriptors past the
    standard ones, counted by kind: socket, pipe, anon_inode (a pidfd), memfd,
    file."""
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own
        if int(fd) > 2:
            kinds["memfd" if link.startswith("/memfd:") else "file" if link.startswith("/") else link.split(":")[0]] += 1
    q.put(f"{request_id};{process_name(os.getpid())};{process_name(os.getppid())};{json.dumps(kinds)}".encode())


def test_a_worker_holds_only_its_own_descriptors(ml_server, fake_worker, fast_waits, log):
    """Workers forked by their handler (while the template is prepared) and
    forked ahead by a template, while the service holds many connections,
    pidfds and replies of other workers: each holds its reply, its channel
    and its manager connection alone, and bears its name."""
    fake_worker(descriptor_worker)
    address = ml_server({"site.test": ({}, {})})
    seen = {}
    deadline = waits.deadline(60)
    while len(seen) < 2:
        replies = concurrent_exchanges(address, {i: analysis_request(f"d{i}") for i in range(16)})
        # (A worker the shortened waits gave up on answers code 4.)
        for r in (r for r in replies.values() if b";" in r):
            _, name, parent, kinds = r.decode().split(";")
            seen.setdefault("pool" if parent == "orv-template" else "forked", []).append((name, json.loads(kinds)))
        assert time.monotonic() < deadline, (seen.keys(), log.messages("error"))
    for way, workers in seen.items():
        for name, kinds in workers:
            assert name == "orv-worker", way
            assert kinds.get("memfd") == 1 and kinds.get("socket", 0) <= 2, (way, kinds)
            assert not set(kinds) - {"memfd", "socket", "file"}, (way, kinds)


def manager_worker(q, jdata, request_id, *args):
    """Uses the manager as a worker does; on request, leaves a call on its
    connection unanswered (stalled until killed, or ended with code 0)."""
    import orv_core

    left = jdata.get("leave")
    if left:
        connection = orv_core.ns._tls.connection
        connection.send((orv_core.ns._id, "__getattribute__", ("marker",), {}))
        if left == "stall":
            time.sleep(60)  # killed at the deadline
        connection.poll(5)  # its answer has come, unread
        q.put(f"{request_id},0,left".encode())
        return
    orv_core.q_kt.put(f"record-{request_id}")
    q.put(f"{request_id},0,{orv_core.ns.marker}".encode())


def test_manager_connections_pass_from_worker_to_worker_only_at_rest(core, ml_server, fake_worker, fast_waits, log):
    # A deadline of 3 s (fast_waits puts the scale back): 16 workers at once,
    # each calling the manager, fit in it on a small busy machine.
    core.settings.wait_scale = 0.1 * waits.FACTOR
    fake_worker(identity_worker)
    address = ml_server({"site.test": ({}, {})})
    forked_ahead(address)
    fake_worker(manager_worker)
    core.ns.marker = "m-1"
    try:
        assert exchange(address, analysis_request("a0")) == b"a0,0,m-1"
        assert exchange(address, analysis_request("a1", leave="stall")) == b"a1,4"
        assert exchange(address, analysis_request("a2", leave="exit")) == b"a2,0,left"
        # A connection with a call left on it would answer the next worker's
        # first call with the old answer; each worker's calls get their own.
        replies = [exchange(address, analysis_request(f"b{i}")) for i in range(20)]
        replies += concurrent_exchanges(address, {i: analysis_request(f"c{i}") for i in range(16)}).values()
        assert all(r.endswith(b",0,m-1") for r in replies), (replies, log.messages("error"))
    finally:
        records = set()
        while not core.q_kt.empty():
            records.add(core.q_kt.get())
        del core.ns.marker
    assert {f"record-b{i}" for i in range(20)} | {f"record-c{i}" for i in range(16)} <= records
