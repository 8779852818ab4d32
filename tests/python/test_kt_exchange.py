"""The KT exchange of the running service: KT's exported false-positive data
published to the analysis workers as a table, and the training records sent
to KT, against the fake firewall back end."""
import base64
import json
import os
import re
import signal
import threading
import time
from pathlib import Path

import pytest

from support import waits
from support.firewall_api import FirewallApi
from support.peak_memory import measures_memory, proc_kb, restart_peak
from support.service_run import stop_process

ZONES = ["uri", "args", "ua", "cookie", "referer", "other_headers", "body"]
MIB = 1 << 20

# Run before main(): every table the main loop publishes, as its size,
# columns and last row, one JSON line each.
RECORD_TABLES = """
import json, os
out = open(os.environ["ORV_TEST_RECORD"], "a", buffering=1)
_publish = orv.update_kt_data_df
def update_kt_data_df(df):
    _publish(df)
    out.write(json.dumps([len(df), list(df.columns), df.iloc[-1].tolist() if len(df) else []]) + "\\n")
orv.update_kt_data_df = update_kt_data_df
"""


def lines_of(path, count, svc, timeout=180):
    """The first `count` JSON lines the service's patch wrote to `path`."""
    deadline = waits.deadline(timeout)
    while True:
        got = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
        if len(got) >= count:
            return got[:count]
        if svc.proc.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"{len(got)} of {count} lines in {path}:\n" + "\n".join(svc.lines()[-30:]))
        time.sleep(0.05)


def record(i, **extra):
    """An exported record as the back end sends it: the host, the seven
    zones, one of them holding the false positive."""
    return {"vhost": f"shop{i % 50}.example.test", "uri": "", "args": f"q=select chair {i} from stock",
            "ua": "", "cookie": "", "referer": "", "other_headers": "", "body": "", **extra}


def dropped_message(count):
    return (f"The exported FP data from Quelvar WAF KT: {count} record members other than the host and the zones "
            "have been dropped")


def test_the_largest_ordinary_export_is_published_whole(backend, fake_service, run, tmp_path):
    """250,000 ordinary records (61.5 MiB of base64), the largest export the
    bound is made for: every record is a row, and the member a back end adds
    to its records (its id) is dropped, counted once for the whole export.
    An export past the bound is refused, and the table stays as it was."""
    count = 250000
    records = [record(i, uri=f"/catalog/item/{i}", id=i) for i in range(count)]
    assert len(json.dumps(records[123456])) == 192  # 194 with the ", " after it
    api = FirewallApi(backend, models={})
    api.set_kt(hash_text="kt-big", records=records)
    svc = run(api.base_url)
    tables = tmp_path / "tables.jsonl"
    svc.start(patch=RECORD_TABLES, env={"ORV_TEST_RECORD": str(tables)})
    [(rows, columns, last)] = lines_of(tables, 1, svc)
    assert (rows, columns) == (count, ZONES + ["vhost"])
    assert last == [records[-1][c] for c in columns]
    got = svc.wait_log(dropped_message(count))
    assert sum(m.startswith("The exported FP data from Quelvar WAF KT: ") for m in got) == 1
    assert not [m for m in got if "get_kt_data_uri" in m]

    records += [record(i, uri=f"/catalog/item/{i}", id=i) for i in range(count, count + 30000)]
    api.set_kt(hash_text="kt-bigger", records=records)
    refused = (f"An error occurred while receiving data from {api.base_url}get_kt_data_uri: "
               "AnswerTooLarge: the answer is longer than 67108864 bytes")
    svc.wait_log(refused, timeout=60)
    assert len(lines_of(tables, 1, svc)) == 1 and len(tables.read_text().splitlines()) == 1


@pytest.mark.parametrize("body, published", [(b"[not base64]", True), (b"\xff[not utf-8]", False)],
                         ids=["no base64", "no UTF-8 text"])
def test_an_answer_that_holds_no_export(backend, fake_service, run, tmp_path, body, published):
    """A body that is no base64 text publishes an empty table; one that is
    no UTF-8 text is a failed download, and nothing is published."""
    api = FirewallApi(backend, models={})
    backend.script(api.path("get_kt_hash_uri"), body="kt-odd")
    backend.script(api.path("get_kt_data_uri"), body=body)
    svc = run(api.base_url)
    tables = tmp_path / "tables.jsonl"
    svc.start(patch=RECORD_TABLES, env={"ORV_TEST_RECORD": str(tables)})
    failed = f"An error occurred while receiving data from {api.base_url}get_kt_data_uri: "
    if published:
        assert lines_of(tables, 1, svc) == [[0, ZONES + ["vhost"], []]]
        assert not [m for m in svc.messages() if m.startswith(failed)]
    else:
        got = svc.wait_log(failed + "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte")
        assert tables.read_text() == "" and not [m for m in got if "Traceback" in m]


@measures_memory
def test_the_table_follows_the_records_not_their_member_names(backend, fake_service, run, tmp_path):
    """6,000 records with a member name each of their own (110 KB on the
    wire) cost the main process no more than 6,000 real records: the table
    holds the zones and the host, not a column per name."""
    api = FirewallApi(backend, models={})
    api.set_kt(hash_text="kt-0", records=[record(0)])
    svc = run(api.base_url)
    tables = tmp_path / "tables.jsonl"
    svc.start(patch=RECORD_TABLES, env={"ORV_TEST_RECORD": str(tables)})
    lines_of(tables, 1, svc)
    pid = svc.proc.pid

    def growth(hash_text, records, published):
        if not restart_peak(pid):
            pytest.skip("the kernel does not let the peak be restarted")
        base = proc_kb(f"/proc/{pid}/status", "VmRSS")
        api.set_kt(hash_text=hash_text, records=records)
        table = lines_of(tables, published, svc)[-1]
        return (proc_kb(f"/proc/{pid}/status", "VmHWM") - base) * 1024, table

    real, real_table = growth("kt-1", [record(i) for i in range(6000)], 2)
    hostile, hostile_table = growth("kt-2", [{f"m{i}": i} for i in range(6000)], 3)
    assert real_table[:2] == hostile_table[:2] == [6000, ZONES + ["vhost"]]
    assert hostile_table[2] == [None] * 8
    assert hostile < real + 32 * MIB, f"{hostile / MIB:.0f} MiB against {real / MIB:.0f} MiB for real records"
    got = svc.wait_log(dropped_message(6000))
    assert sum(m.startswith("The exported FP data from Quelvar WAF KT: ") for m in got) == 1


# Run before main(): the main loop's publications are replaced by a table of
# 200,000 rows, one of whose cells the manager takes in as time.sleep(n)
# (first 5 s past the limit, then 120 s): as a large table's arrival takes
# seconds on a busy host, without holding the manager's interpreter. A line
# before and after each publication.
PUBLISH_LARGE_TABLE = """
import json, os, time
import pandas as pd
out = open(os.environ["ORV_TEST_RECORD"], "a", buffering=1)
_publish = orv.update_kt_data_df

class Arrival:
    def __init__(self, seconds):
        self.seconds = seconds
    def __reduce__(self):
        return (time.sleep, (self.seconds,))

rows = 200000
large = pd.DataFrame({c: [f"{c} item {i}" for i in range(rows)] for c in orv_core.zones + ["vhost"]})
waits = [orv_core.settings.shared_state_timeout + 5, 120.0]

def update_kt_data_df(df):
    table = large.copy()
    table.iat[0, 0] = Arrival(waits.pop(0))
    started = time.monotonic()
    out.write(json.dumps(["publishing"]) + "\\n")
    _publish(table)
    out.write(json.dumps(["published", len(orv_core.ns.kt_data_df), time.monotonic() - started]) + "\\n")
orv.update_kt_data_df = update_kt_data_df
open(os.environ["ORV_TEST_MANAGER"], "w").write(str(orv_core.manager._process.pid))
"""


def test_a_large_table_is_published_while_the_manager_answers(backend, fake_service, run, tmp_path):
    """A publication that takes longer than the shared state's limit is no
    loss while the manager answers the watch's own call; a manager that
    stops answering during one is still declared lost at the limit."""
    # The service's own limit: the table's arrival holds its manager for a
    # moment, longer on a loaded machine.
    limit = 10
    api = FirewallApi(backend, models={})
    svc = run(api.base_url)
    events, manager_pid = tmp_path / "publish.jsonl", tmp_path / "manager.pid"
    svc.start(patch=PUBLISH_LARGE_TABLE,
              env={"ORV_TEST_RECORD": str(events), "ORV_TEST_MANAGER": str(manager_pid)})
    published = lines_of(events, 2, svc)[1]
    assert published[:2] == ["published", 200000] and published[2] > limit
    # cycles go on, the watch asking the manager about every second
    cycles = len(backend.received(api.path("get_kt_hash_uri")))
    backend.wait_for(cycles + 5, path=api.path("get_kt_hash_uri"), timeout=120)
    assert svc.proc.poll() is None
    assert not [m for m in svc.messages() if "shared state" in m or "get_kt_data_uri" in m]

    # the next publication waits 120 s in the manager; the manager stops meanwhile
    api.set_kt(hash_text="kt-2", records=[record(1)])
    lines_of(events, 3, svc)
    manager = int(manager_pid.read_text())
    time.sleep(0.5)  # the table is in the manager's hands
    stop_process(manager)
    try:
        assert svc.wait_exit(timeout=120) == 1
    finally:
        try:
            os.kill(manager, signal.SIGCONT)
        except ProcessLookupError:
            pass
    lost = f"The shared state is unreachable: its manager process did not answer within {limit} s"
    assert [m for m in svc.messages() if "The shared state is unreachable" in m] == [lost]
    assert [c for c in fake_service.calls() if c == ["orv_main", "restart"]] == [["orv_main", "restart"]]


# Run before main(): the training records r0, r1, ... put on q_kt, r0
# first, the others once the main loop has taken it, one every ORV_TEST_PACE seconds; and
# the sender threads alive, sampled: the most at once, the number now and
# when, one line each time either changes.
FEED_RECORDS = """
import json, os, threading, time
out = open(os.environ["ORV_TEST_RECORD"], "a", buffering=1)
def senders():
    return sum("kt_sender" in t.name for t in threading.enumerate())
def feed():
    orv_core.q_kt.put("r0")
    # until a sender runs, or r0 has been taken (a KT that answers at once
    # can have seen its sender end between two looks)
    while not senders() and not orv_core.q_kt.empty():
        time.sleep(0.01)
    pace = float(os.environ["ORV_TEST_PACE"])
    for i in range(1, int(os.environ["ORV_TEST_RECORDS"])):
        orv_core.q_kt.put(f"r{i}")
        time.sleep(pace)
    out.write(json.dumps(["fed", time.monotonic()]) + "\\n")
def watch():
    most = now = -1
    while True:
        n = senders()
        if n > most or n != now:
            most, now = max(most, n), n
            out.write(json.dumps(["senders", most, now, time.monotonic()]) + "\\n")
        time.sleep(0.005)
threading.Thread(target=feed, daemon=True).start()
threading.Thread(target=watch, daemon=True).start()
"""


# A KT answer past the bound a test sets (max_answer_bytes).
LARGE_ANSWER = 1 << 17


class Feed:
    """The service fed with `count` training records, one every `pace`
    seconds, as FEED_RECORDS does, against KT answering with `answer`
    (request -> a status, "reset" to reset the connection, or "large" for a
    200 past LARGE_ANSWER), and resetting every connection from `outage[0]`
    s after the first request for `outage[1]` s; what KT accepted, in its
    order."""

    def __init__(self, backend, run, tmp_path, count, pace, answer, settings=None, delay=0.0, wait_scale=0.02,
                 outage=None):
        self.api = FirewallApi(backend, models={})
        self.accepted = []

        def decided(request):  # once per request, when its answer is due
            if not hasattr(request, "kt"):
                since = request.time - backend.received(self.kt_path)[0].time
                request.kt = "reset" if outage and outage[0] <= since < sum(outage) else answer(request)
            return request.kt

        def kt(request):
            if decided(request) == 200:
                self.accepted.append(base64.b64decode(request.body).decode())
            return 200 if decided(request) == "large" else decided(request)

        self.kt_path = self.api.path("set_kt_data_uri")
        self.kt_url = self.api.base_url + "set_kt_data_uri"
        backend.script(self.kt_path, status=kt, delay=delay, reset=lambda request: decided(request) == "reset",
                       body=lambda request: b"x" * LARGE_ANSWER if decided(request) == "large" else b"")
        self.backend = backend
        self.svc = run(self.api.base_url, wait_scale=wait_scale)
        self.log = tmp_path / "senders.jsonl"
        self.svc.start(patch=FEED_RECORDS, settings=settings,
                       env={"ORV_TEST_RECORD": str(self.log), "ORV_TEST_RECORDS": str(count),
                            "ORV_TEST_PACE": str(pace)})

    def events(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()] if self.log.exists() else []

    def fed(self, timeout=180):
        deadline = waits.deadline(timeout)
        while not [e for e in self.events() if e[0] == "fed"]:
            assert time.monotonic() < deadline and self.svc.proc.poll() is None, self.events()[-3:]
            time.sleep(0.05)

    def senders_now(self):
        return [e for e in self.events() if e[0] == "senders"][-1][2]

    def most_senders(self):
        return max(e[1] for e in self.events() if e[0] == "senders")

    def attempts(self, record=None):
        return [r for r in self.backend.received(self.kt_path)
                if record is None or base64.b64decode(r.body) == record.encode()]

    def failures_said(self, count):
        """The failed attempts' messages, once `count` are in the log."""
        said = f"An error occurred while sending data to {self.kt_url}: "
        return [m for m in self.svc.wait_log(said, count=count) if m.startswith(said)]

    def wait_accepted(self, expected, within):
        deadline = waits.deadline(within)
        while len(self.accepted) < len(expected):
            assert time.monotonic() < deadline, \
                f"{len(self.accepted)} of {len(expected)} accepted {within} s after the last"
            time.sleep(0.05)
        assert sorted(self.accepted, key=lambda r: int(r[1:])) == expected  # each once


@pytest.mark.parametrize("rate, seconds, refused, outage, within", [
    (10, 20, None, None, 15), (10, 20, "r0", None, 15),
    # a busy firewall's: a sender for every 8 records waiting delivers each
    # within 2 s of its turn (8 senders delivered 32 a second)
    (50, 20, None, None, 5),
    # KT resets every connection for 2 s: the records it could not take wait
    (50, 8, None, (3, 2), 5),
], ids=["every record accepted", "the first refused for good", "50 a second", "50 a second through resets"])
def test_delivery_keeps_pace_with_kt(backend, fake_service, run, tmp_path, rate, seconds, refused, outage, within):
    """KT answers each record in 0.25 s and records come in at an ordinary
    rate (shortened cycles): every record is accepted within seconds of the
    last, by at most kt_senders at once. A record KT refuses for good is
    retried 30 s (scaled) apart, and no record waits behind it. A short
    outage in which KT resets every connection costs no record: each failed
    attempt is said, and its record sent again once KT takes records."""
    count = rate * seconds
    feed = Feed(backend, run, tmp_path, count, pace=1 / rate, delay=0.25, outage=outage,
                answer=lambda request: 503 if base64.b64decode(request.body).decode() == refused else 200)
    feed.fed()
    expected = [f"r{i}" for i in range(count) if f"r{i}" != refused]
    feed.wait_accepted(expected, within)
    assert 1 < feed.most_senders() <= 64  # kt_senders
    if outage:
        resets = [r for r in feed.attempts() if r.kt == "reset"]
        assert resets
        said = feed.failures_said(len(resets))
        assert len(said) == len(resets) and all(": ConnectionError: " in m for m in said), said[:3]
    if refused:
        retries = feed.attempts(refused)
        assert len(retries) >= 3
        # each retry 30 s after the refusal before it: 0.6 s here, the answer's 0.25 s between
        assert all(b.time - a.time >= 0.6 for a, b in zip(retries, retries[1:])), [r.time for r in retries]


# Run before main(): r0 and r1 put on q_kt at once (one cycle's batch), then,
# once the main loop has taken them and their first attempts have been
# answered, ORV_TEST_RECORDS more (r2, r3, ...) at once.
TWO_THEN_MANY = """
import os, threading, time
def feed():
    orv_core.q_kt.put("r0")
    orv_core.q_kt.put("r1")
    while not orv_core.q_kt.empty():
        time.sleep(0.01)
    time.sleep(float(os.environ["ORV_TEST_THEN"]))
    for i in range(2, 2 + int(os.environ["ORV_TEST_RECORDS"])):
        orv_core.q_kt.put(f"r{i}")
threading.Thread(target=feed, daemon=True).start()
"""


@pytest.mark.parametrize("refused", [set(), {"r0", "r1"}], ids=["KT takes every record", "two refused in a row"])
def test_a_refusal_holds_back_only_its_own_record(backend, fake_service, run, tmp_path, refused):
    """KT refuses the first two records once each (503), a cycle's only
    records: each waits its 30 s (scaled), and the 200 records of the next
    cycle go at once, by several senders, all accepted before either
    refused record is sent again (the sender left after the two refusals
    neither pauses for 30 s nor keeps others from starting)."""
    # 30 s are 6 s here, a cycle 2 s (longer where the suite's processes run
    # slower: the 200 records must be able to go within a refused one's wait)
    count, scale = 200, 0.2 * waits.FACTOR
    api = FirewallApi(backend, models={})
    kt_path = api.path("set_kt_data_uri")
    first = set()

    def status(request):
        body = base64.b64decode(request.body).decode()
        if body in refused and body not in first:
            first.add(body)
            return 503
        return 200

    backend.script(kt_path, status=status, delay=0.01)
    svc = run(api.base_url, wait_scale=scale)
    svc.start(patch=TWO_THEN_MANY, env={"ORV_TEST_RECORDS": str(count), "ORV_TEST_THEN": "0.5"})
    everything = {f"r{i}" for i in range(count + 2)}

    deadline = waits.deadline(120)
    while True:
        got = backend.received(kt_path)
        bodies = [base64.b64decode(r.body).decode() for r in got]
        if set(bodies) >= everything and all(bodies.count(r) == 2 for r in refused):
            break
        assert time.monotonic() < deadline and svc.proc.poll() is None, (len(set(bodies)), sorted(refused))
        time.sleep(0.05)
    assert len(bodies) == count + 2 + len(refused)  # each once, the refused ones twice
    if refused:
        assert bodies[:2] == ["r0", "r1"]
        retries = [i for i, b in enumerate(bodies) if b in refused][2:]
        # Every record of the next cycle before either refused one's retry.
        assert min(retries) >= count + 2, [bodies[i - 1:i + 2] for i in retries]
        retry_wait = 30 * scale
        for name in refused:
            a, b = [r.time for r in got if base64.b64decode(r.body).decode() == name]
            assert b - a >= retry_wait
    said = svc.wait_log("The request has been sent to Quelvar WAF KT", count=count + 2)
    assert sum(m.startswith("An error occurred while interacting with Quelvar WAF KT, retrying after 30 seconds: "
                            "<Response [503]>") for m in said) == len(refused)


def test_a_record_that_fails_for_itself_is_given_up_and_said(backend, fake_service, run, tmp_path):
    """While KT takes the others, a record whose every attempt is reset is
    given up at its fifth such failure, and one whose attempt fails otherwise
    (an answer past its bound) at its first; each failure's line says
    whether its record is kept for another attempt, the one that gives a
    record up says why, once, and the records given up are counted once a
    cycle. The others are all accepted, and the senders end."""
    count = 40
    poison = {"r5": "reset", "r7": "large"}
    feed = Feed(backend, run, tmp_path, count, pace=0.1, delay=0.05, settings={"max_answer_bytes": LARGE_ANSWER // 2},
                answer=lambda request: poison.get(base64.b64decode(request.body).decode(), 200))
    feed.fed()
    feed.wait_accepted([f"r{i}" for i in range(count) if f"r{i}" not in poison], 15)
    waits.wait_until(lambda: feed.senders_now() == 0, timeout=15, what="the senders' end")
    reset, large = feed.attempts("r5"), feed.attempts("r7")
    assert len(reset) >= 5 and len(large) == 1
    time.sleep(1)  # ten pauses after a failure (scaled): nothing more
    assert len(feed.attempts("r5")) == len(reset)
    said = feed.failures_said(len(reset) + 1)
    assert len(said) == len(reset) + 1
    kept = " (the record is kept for another attempt)"
    resets = [m for m in said if ": ConnectionError: " in m]
    assert len(resets) == len(reset)
    assert all(m.endswith(kept) for m in resets[:-1]), resets
    assert resets[-1].endswith(" (the record has been given up: 5 of its attempts could not reach Quelvar WAF KT "
                               "while it took other records)"), resets[-1]
    [too_large] = [m for m in said if ": AnswerTooLarge: " in m]
    assert too_large.endswith(" (the record has been given up)")
    counted = feed.svc.wait_log("The training records for Quelvar WAF KT given up since the last cycle: ")
    numbers = [re.fullmatch(r".*: (\d+) \((\d+) since the start\)", m).groups()
               for m in counted if m.startswith("The training records for Quelvar WAF KT given up")]
    assert sum(int(n) for n, _ in numbers) == 2 and int(numbers[-1][1]) == 2, numbers
    # and once more by the stop, which loses none
    os.kill(feed.svc.proc.pid, signal.SIGTERM)
    assert feed.svc.wait_exit(60) == -signal.SIGTERM
    assert [m for m in feed.svc.messages() if m.startswith("Quelvar AI ORV is stopping")] == [
        "Quelvar AI ORV is stopping: no training records waiting for Quelvar WAF KT have been lost "
        "(2 were given up while it ran)"]


# KT down for 90 cycles, or 30 at the 5-s pace: tens of the one sender's attempts
@pytest.mark.parametrize("failure, pause, cycles", [(503, 30, 90), ("reset", 5, 30)], ids=["refusing", "resetting"])
@pytest.mark.parametrize("bound", [None, 201], ids=["bound of the service", "three records"])
def test_an_outage_of_kt_adds_records_not_threads(backend, fake_service, run, tmp_path, bound, failure, pause,
                                                  cycles):
    """While KT refuses everything, or resets every connection, for many
    cycles, one sender is left, which sends at most once per 30 s, or 5 s
    (scaled), and the records wait; past the bound the oldest waiting are
    dropped and counted. Once KT accepts, everything that waited is sent,
    each once, and the senders end."""
    count, refusing = 40, threading.Event()
    refusing.set()
    feed = Feed(backend, run, tmp_path, count, pace=0.02, wait_scale=0.005,
                answer=lambda request: failure if refusing.is_set() else 200,
                settings={} if bound is None else {"kt_backlog_bytes": bound})
    feed.fed()
    began = time.monotonic()
    hashes = feed.api.path("get_kt_hash_uri")
    backend.wait_for(len(backend.received(hashes)) + cycles, path=hashes, timeout=300)
    outage = time.monotonic() - began
    attempts = len(backend.received(feed.kt_path))
    refusing.clear()
    deadline = waits.deadline(180)
    while not (f"r{count - 1}" in feed.accepted and feed.senders_now() == 0):
        assert time.monotonic() < deadline, (feed.accepted, feed.events()[-3:])
        time.sleep(0.05)

    assert feed.most_senders() <= 64
    # The outage keeps one sender, once the first attempts have failed.
    timeline = [e for e in feed.events() if e[0] == "senders"]
    during = [e for e in timeline if e[3] <= began + 1][-1:] + [e for e in timeline if began + 1 < e[3] < began + outage]
    assert max(e[2] for e in during) <= 1, during
    # the sender's attempts that far apart (0.15 s, or 0.025 s, here), a few more at the start
    assert attempts <= outage / (pause * 0.005) + 8 * 3, (attempts, outage)
    numbers = [int(r[1:]) for r in feed.accepted]
    assert len(numbers) == len(set(numbers))  # each once
    said = [m for m in feed.svc.messages() if m.startswith("The training records waiting for Quelvar WAF KT")]
    if bound is None:
        assert sorted(numbers) == list(range(count)) and said == []
    else:
        dropped = [int(re.fullmatch(r".* passed 201 bytes: the (\d+) oldest have been dropped", m).group(1))
                   for m in said]
        assert dropped and sum(dropped) == count - len(numbers)


@pytest.mark.parametrize("kt_status", [200, 503, "reset"],
                         ids=["KT takes every record", "KT refuses them", "KT cannot be reached"])
def test_a_stop_says_how_many_records_waiting_for_kt_it_loses(backend, fake_service, run, tmp_path, kt_status):
    """Records waiting for KT when the service stops (those KT could not be
    reached with among them) are lost with it: the stop says how many, once
    its processes have ended, on a line of the log as the service writes its
    own; when none waits it says nothing."""
    count = 300
    feed = Feed(backend, run, tmp_path, count, pace=0.001, answer=lambda request: kt_status)
    feed.fed()
    if kt_status == 200:
        deadline = waits.deadline(30)
        while len(feed.accepted) < count:
            assert time.monotonic() < deadline, f"{len(feed.accepted)} of {count} accepted"
            time.sleep(0.05)
        # KT has answered every record, and the service has taken each answer.
        feed.svc.wait_log("The request has been sent to Quelvar WAF KT", count=count)
    else:
        # Two more cycles: every record has left q_kt for the backlog.
        hashes = feed.api.path("get_kt_hash_uri")
        backend.wait_for(len(backend.received(hashes)) + 2, path=hashes, timeout=60)
    os.kill(feed.svc.proc.pid, signal.SIGTERM)
    assert feed.svc.wait_exit(60) == -signal.SIGTERM
    lost = [m for m in feed.svc.messages() if "training records waiting for Quelvar WAF KT" in m]
    if kt_status == 200:
        assert lost == []
    else:
        assert lost == [f"Quelvar AI ORV is stopping: the {count} training records waiting for Quelvar WAF KT "
                        f"have been lost"]
        (line,) = [line for line in feed.svc.lines() if line.endswith(lost[0])]
        assert f" MAIN         WARNING  {lost[0]}" in line
        # dated in local time, as the log's other lines
        assert abs(time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) - time.time()) < 120
