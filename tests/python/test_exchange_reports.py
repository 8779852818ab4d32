"""The reports the service sends to the back end: KT uploads (kt_sender) and
the event-collector process (log_and_event_collector)."""
import base64
import json
import multiprocessing
import socket
import threading
import time

import pytest

from support import waits
from support.ports import free_port

HEADERS = {"User-Agent": "Quelvar AI ORV Service (u-1)"}
PROXIES = {"http": None, "https": None}
KT = "/qw-api/set_kt_data_uri"


def b64(text):
    return base64.b64encode(text.encode("utf-8"))


def events(drain_events):
    return [(e[2], e[3], e[5]) for e in drain_events()]


# ---- KT upload -------------------------------------------------------------------


@pytest.fixture
def send(core, log, backend, fast_waits):
    def send(batch, debug=False, url=None):
        core.kt_sender(batch, url or backend.url + KT, PROXIES, HEADERS, {"key": "K"}, log, debug)
    return send


def test_records_sent_in_order_skipping_empty_ones(send, backend, drain_events):
    send(["first é", "", "third"], debug=True)
    reqs = backend.received(KT)
    assert [r.body for r in reqs] == [b64("first é"), b64("third")]
    for r in reqs:
        assert r.method == "POST" and r.cookies == {"key": "K"}
        assert r.header("User-Agent") == HEADERS["User-Agent"] and r.header("Content-Type") is None
    assert events(drain_events) == [
        ("debug", "ml", "The data is being prepared for sending to Quelvar WAF KT"),
        ("info", "api", "The request has been sent to Quelvar WAF KT: <Response [200]>"),
        ("info", "api", "The request has been sent to Quelvar WAF KT: <Response [200]>"),
    ]


def test_empty_batch(send, backend, drain_events):
    send([], debug=True)
    assert backend.received() == []
    assert [e[2] for e in events(drain_events)] == ["The data is being prepared for sending to Quelvar WAF KT"]


def test_refused_record_is_retried_with_the_same_body(send, backend, drain_events):
    backend.script(KT, status=503, times=2)
    backend.script(KT, status=201)
    send(["r1", "r2"])
    assert [r.body for r in backend.received(KT)] == [b64("r1")] * 3 + [b64("r2")]
    retry = "An error occurred while interacting with Quelvar WAF KT, retrying after 30 seconds: <Response [503]>"
    assert events(drain_events) == [
        ("error", "api", retry), ("error", "api", retry),
        ("info", "api", "The request has been sent to Quelvar WAF KT: <Response [201]>"),
        ("info", "api", "The request has been sent to Quelvar WAF KT: <Response [201]>"),
    ]


@pytest.mark.parametrize("status, attempts", [(204, 1), (209, 1), (226, 2), (500, 2)])
def test_success_is_20x(send, backend, status, attempts):
    backend.script(KT, status=status, times=1)
    send(["r"])
    assert len(backend.received(KT)) == attempts


def test_record_refused_as_the_clients_fault_is_dropped_at_the_fifth_answer(send, backend, drain_events):
    backend.script(KT, status=404, times=5)
    send(["bad", "good"])
    assert [r.body for r in backend.received(KT)] == [b64("bad")] * 5 + [b64("good")]
    got = events(drain_events)
    assert [m for _, _, m in got[:5]] == [
        "An error occurred while interacting with Quelvar WAF KT, retrying after 30 seconds: <Response [404]>"] * 4 + [
        "An error occurred while interacting with Quelvar WAF KT: <Response [404]> (the record has been given up: "
        "Quelvar WAF KT refused it 5 times as the client's fault)"]
    assert got[5][2] == "The request has been sent to Quelvar WAF KT: <Response [200]>"


def test_request_errors_drop_the_record(core, send, backend, tls_backend, drain_events):
    refused = f"http://127.0.0.1:{free_port()}{KT}"
    send(["r1", "r2"], url=refused)
    got = events(drain_events)
    assert [(lvl, cat) for lvl, cat, _ in got] == [("error", "network")] * 2
    # each line says the record is not sent again
    assert all(m.startswith(f"An error occurred while sending data to {refused}: ConnectionError")
               and m.endswith(" (the record has been given up)") for _, _, m in got)
    # A certificate that fails verification names none of the network words.
    send(["r3"], url=tls_backend.url + KT)
    [(level, category, text)] = events(drain_events)
    assert (level, category) == ("error", "api") and "SSLError" in text
    assert text.endswith(" (the record has been given up)")
    assert len(tls_backend.received()) <= 1


def test_attempt_bounded_as_a_whole(core, send, backend, drain_events):
    old = core.settings.kt_request_timeout
    core.settings.kt_request_timeout = 0.5
    try:
        # An answer that trickles in for ever: each piece comes before any
        # read time-out would fire.
        backend.script(KT, body=[b"x"] * 100, pace=0.2, times=1)
        send(["slow", "next"])
    finally:
        core.settings.kt_request_timeout = old
    got = events(drain_events)
    assert got[0][:2] == ("error", "api") and "Request timed out" in got[0][2]
    assert [r.body for r in backend.received(KT)] == [b64("slow"), b64("next")]


def test_records_without_utf8_form_go_unencoded(send, backend, drain_events):
    send([b"raw bytes"])
    [req] = backend.received(KT)
    assert req.body == b"raw bytes"
    first = events(drain_events)[0]
    assert first == ("error", "api", "An error occurred while encoding data before sending to Quelvar WAF KT: "
                                     "'bytes' object has no attribute 'encode'")


def test_sender_as_a_thread(core, log, backend, fast_waits):
    t = threading.Thread(target=core.kt_sender,
                         args=(["a", "b"], backend.url + KT, PROXIES, HEADERS, {"key": "K"}, log, False))
    t.start()
    t.join(30)
    assert not t.is_alive() and len(backend.received(KT)) == 2


def test_sender_errors_abandon_the_batch(core, log, drain_events):
    core.kt_sender(5, "http://x", PROXIES, HEADERS, {"key": "K"}, log, False)
    [(level, category, text)] = events(drain_events)
    assert (level, category) == ("error", "api") and text.startswith("An error occurred in kt_sender: ")


# ---- event collector ---------------------------------------------------------------

EVENTS = "/qw-api/set_event"


def local_ip():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(0)
        s.connect(("10.254.254.254", 1))
        return s.getsockname()[0]
    except OSError:
        return "127.0.0.1"
    finally:
        s.close()


@pytest.fixture
def collector(core, log, backend, fast_waits, drain_events):
    """Starts the event-collector process (fork, as the main program does)
    and stops it after the test."""
    procs = []

    def start(event_status=True, debug=False, url=None):
        p = multiprocessing.get_context("fork").Process(
            target=core.log_and_event_collector,
            args=(event_status, url or backend.url + EVENTS, "K", "u-1", HEADERS, PROXIES, log, debug))
        p.start()
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.terminate()
        p.join(10)


def posted_rows(backend, until, timeout=20.0):
    """The rows of every batch posted so far, waiting until until(rows)."""
    deadline = waits.deadline(timeout)
    while True:
        rows = [row for r in backend.received(EVENTS) for row in r.json()["events"]]
        if until(rows) or time.monotonic() > deadline:
            return rows
        time.sleep(0.05)


def described(rows):
    return [base64.b64decode(r["description"]).decode("utf-8") for r in rows]


def test_events_posted_as_rows(core, log, backend, collector):
    backend.script(EVENTS, body={"status": "success"})
    before = int(time.time())
    core.log_processing(log, "warn", "api", "first é😀")
    core.log_processing(log, "info", "os", "second")
    collector()
    mine = ["first é😀", "second"]
    rows = posted_rows(backend, lambda rows: all(m in described(rows) for m in mine))
    rows = [r for r in rows if described([r])[0] in mine]  # other threads may log meanwhile
    assert described(rows) == mine
    first = rows[0]
    assert list(first) == ["ip", "uuid", "agent", "level", "category", "timestamp", "description"]
    assert first["ip"] == local_ip() and first["uuid"] == "u-1" and first["agent"] == "orv"
    assert (first["level"], first["category"]) == ("warn", "api")
    assert isinstance(first["timestamp"], int) and first["timestamp"] >= before
    req = backend.received(EVENTS)[0]
    assert req.body.startswith(b'{"key": "K", "events": [{"ip": ') and req.body.isascii()
    assert req.header("Content-type") == "application/json"
    assert req.header("User-Agent") == HEADERS["User-Agent"]


def test_many_records_in_one_batch(core, log, backend, collector):
    for i in range(40):
        core.log_processing(log, "info", "misc", f"m{i}")
    collector()
    mine = [f"m{i}" for i in range(40)]
    rows = posted_rows(backend, lambda rows: all(m in described(rows) for m in mine))
    assert [t for t in described(rows) if t in mine] == mine
    assert len(backend.received(EVENTS)[0].json()["events"]) >= 40


def test_records_dropped_when_events_are_off(core, log, backend, collector):
    for i in range(5):
        core.log_processing(log, "info", "misc", f"m{i}")
    collector(event_status=False)
    deadline = waits.deadline(20)
    while not core.q_ec.empty() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert core.q_ec.empty()
    time.sleep(0.2)
    assert backend.received() == []


def test_own_failures_become_later_events(core, log, backend, collector):
    url = backend.url + EVENTS
    # Each answer's message is an event of the following batch (debug on:
    # every success logs one).
    backend.script(EVENTS, body={"status": "success"}, times=1)
    backend.script(EVENTS, close=True, times=1)
    backend.script(EVENTS, body="not json", times=1)
    backend.script(EVENTS, body={"status": "success"})
    core.log_processing(log, "info", "misc", "hello")
    core.q_ec.put(["event", "orv", "info"])  # a record too short to be a row
    collector(debug=True)
    want = [
        f"An error occurred while sending data to {url}: ConnectionError",
        "An error occurred while processing event message: ",
        f"An error occurred while processing data from {url}: Expecting value",
        "The request has been sent to Quelvar WAF Event Collector: <Response [200]>",
    ]

    def seen(rows):
        texts = described(rows)
        return all(any(t.startswith(w) for t in texts) for w in want)

    rows = posted_rows(backend, seen)
    assert seen(rows), described(rows)
    by_text = {t: r for t, r in zip(described(rows), rows)}
    failure = next(r for t, r in by_text.items() if t.startswith(want[0]))
    assert (failure["level"], failure["category"]) == ("error", "network")
    bad_record = next(r for t, r in by_text.items() if t.startswith(want[1]))
    assert bad_record["category"] == "misc"
    assert "hello" in described(rows)


def stored_ids(n):
    """A success answer that lists the ids the collector stored."""
    return {"status": "success", "stored": [f"3f6c2a1e-8d4b-4c1a-9e7f-{i:012d}" for i in range(n)]}


SENT = "The request has been sent to Quelvar WAF Event Collector: <Response [200]>"


@pytest.mark.parametrize("answer, said", [
    (stored_ids(300), SENT),
    (stored_ids(20000), SENT),  # about 1 MB, near the answer's bound
    (stored_ids(40000), "AnswerTooLarge: the answer is longer than 1048576 bytes"),
], ids=["300 ids", "20000 ids", "past the bound"])
def test_a_success_answer_is_read_for_its_status_whatever_else_it_lists(core, log, backend, collector, answer, said):
    backend.script(EVENTS, body=answer)
    core.log_processing(log, "info", "misc", "hello")
    collector(debug=True)
    rows = posted_rows(backend, lambda rows: any(said in t for t in described(rows)))
    texts = described(rows)
    assert any(said in t for t in texts), texts
    assert not any("holds more than" in t for t in texts)


def test_own_failure_does_not_bring_the_next_post_at_once(core, log, backend, collector, set_setting):
    # Each 20x answer that cannot be read is logged, and its message is an
    # event of the next batch: without a wait, post follows post.
    backend.script(EVENTS, body="<html>stored</html>")
    core.log_processing(log, "info", "misc", "hello")
    set_setting(wait_scale=0.1)  # waits of 0.1 s, doubling to 3 s
    collector()
    backend.wait_for(1, path=EVENTS)
    time.sleep(3)
    posts = backend.received(EVENTS)
    assert 2 <= len(posts) <= 8, len(posts)
    texts = [t for p in posts for t in described(p.json()["events"])]
    assert any(t.startswith(f"An error occurred while processing data from {backend.url + EVENTS}: Expecting value")
               for t in texts)
