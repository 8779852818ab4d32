"""A stop of the whole service under load: bursts of analysis requests, a
busy machine, then SIGTERM or SIGKILL of the main process alone. Nothing of
the service may stay behind, and no analysis worker may hold what belongs to
another process of the service (the end of another worker's channel, a
pidfd, another worker's reply, the log)."""
import collections
import contextlib
import os
import random
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

import pytest

from support import waits
from support.firewall_api import FirewallApi
from support.slow_log import LogPipe
from support.mlclient import analysis_request, exchange
from support.service_run import DIES_WITH_TEST, has_ended, process_name, processes_of

# Workers that take the time their request names: most judge in a moment,
# some stay at work long past any stop.
TIMED_WORKERS = """
import time
def timed_worker(q, jdata, request_id, *args):
    time.sleep(float(jdata["work"]))
    q.put(f"{request_id},0".encode())
orv_core._seams.replace_analysis_worker(timed_worker)
"""
WORK = [0, 0, 0.05, 0.3, 1, 100]


SPINNER = DIES_WITH_TEST + "while True: pass"


@pytest.fixture
def cpu_load():
    """Half the processors this run may use kept busy beside the service."""
    spinners = [subprocess.Popen([sys.executable, "-c", SPINNER])
                for _ in range(max(2, len(os.sched_getaffinity(0)) // 2))]
    yield
    for s in spinners:
        s.kill()
        s.wait()


def held(pid):
    """What the descriptors of `pid` refer to: (kind, key) pairs, the key a
    pidfd's process, a socket's or a file's (device, inode), a path."""
    out = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link == "anon_inode:[pidfd]":
                    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                        target = [line.split()[1] for line in f if line.startswith("Pid:")]
                    out.add(("pidfd", int(target[0]) if target else None))
                    continue
                st = os.stat(f"/proc/{pid}/fd/{fd}")
                if stat.S_ISSOCK(st.st_mode):
                    out.add(("socket", (st.st_dev, st.st_ino)))
                elif link.startswith("/memfd:"):
                    out.add(("memfd", (st.st_dev, st.st_ino)))
                elif link.startswith("/"):
                    out.add(("path", link))
    return out


def unix_peers():
    """{inode: its peer's inode} of the system's connected Unix sockets, as
    the kernel's socket diagnostics report them."""
    SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, NLM_F_DUMP, NLMSG_DONE = 20, 1, 0x300, 3
    UDIAG_SHOW_PEER, UNIX_DIAG_PEER = 4, 2
    request = struct.pack("=BBHIII8x", socket.AF_UNIX, 0, 0, 0xFFFFFFFF, 0, UDIAG_SHOW_PEER)
    header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    peers = {}
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4) as s:  # NETLINK_SOCK_DIAG
        s.sendall(header + request)
        while True:
            data, at = s.recv(1 << 16), 0
            while at < len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind == NLMSG_DONE:
                    return peers
                inode = struct.unpack_from("=I", data, at + 20)[0]
                attr = at + 32  # past the message's header and unix_diag_msg
                while attr < at + length:
                    attr_length, attr_kind = struct.unpack_from("=HH", data, attr)
                    if attr_kind == UNIX_DIAG_PEER:
                        peers[inode] = struct.unpack_from("=I", data, attr + 4)[0]
                    attr += (attr_length + 3) & ~3
                at += (length + 3) & ~3


def foreign_descriptors(main_pid, pids):
    """Per analysis worker among `pids`, what it holds of another process of
    the service: any pidfd, a socket that the main process or another worker
    holds (a template hands its manager connection on, so templates are left
    aside; every process shares the log queue's sending end, whose other end
    is the main process's alone), another worker's reply, the log file."""
    names = {p: process_name(p) for p in pids}
    holdings = {p: held(p) for p in pids}
    main = held(main_pid)
    peers = unix_peers()
    workers = [p for p in pids if names[p] == "orv-worker"]
    found = {}

    def log_queue_end(h, mine):
        peer = ("socket", (h[1][0], peers.get(h[1][1])))
        return h in main and peer in main and peer not in mine

    for w in workers:
        others = set().union(*(holdings[o] for o in workers if o != w)) if len(workers) > 1 else set()
        bad = sorted(str(h) for h in holdings[w]
                     if h[0] == "pidfd"
                     or (h[0] == "socket" and (h in main or h in others) and not log_queue_end(h, holdings[w]))
                     or (h[0] == "memfd" and h in others)
                     or (h[0] == "path" and h[1].endswith("orv.log")))
        if bad:
            found[w] = bad
    return found


@pytest.mark.parametrize("sig, wait_scale, attempt", [
    (s, scale, a)
    for s in (signal.SIGTERM, signal.SIGKILL)
    # Shortened waits: handlers give workers up and forsake templates
    # (replaced pools, workers forked by handlers); the shipped ones: every
    # analysis slot held by a worker at work when the signal comes.
    for scale in (0.02, 1.0) for a in range(2)])
def test_a_stop_under_load_leaves_nothing_behind(backend, fake_service, run, cpu_load, sig, wait_scale, attempt):
    """Bursts of requests (the largest ordinary load: 32 clients at once, each
    sending the next request as the last is answered) while the machine is
    busy, then the signal at a moment of the burst; the service's processes,
    the templates and workers of replaced pools and the workers its handlers
    forked among them, all end within 30 s."""
    rng = random.Random(f"{sig}-{wait_scale}-{attempt}")
    api = FirewallApi(backend, vhosts=["*"])
    svc = run(api.base_url, wait_scale=wait_scale)
    api.install_models(svc.models_dir)
    svc.start(patch=TIMED_WORKERS)
    svc.wait_log("Quelvar AI ORV running on", timeout=120)
    main = svc.proc.pid
    address = ("127.0.0.1", svc.ml_port)
    stop = threading.Event()

    def client(i):
        n = 0
        while not stop.is_set():
            n += 1
            with contextlib.suppress(OSError):
                exchange(address, analysis_request(f"c{i}-{n}", vhost="shop.example.test",
                                                   work=rng.choice(WORK)), timeout=10)

    clients = [threading.Thread(target=client, args=(i,)) for i in range(32)]
    for t in clients:
        t.start()
    try:
        # Into the burst until the pool serves (a worker forked ahead is at
        # work or waiting), then a moment more.
        deadline = waits.deadline(120)
        while "orv-worker" not in map(process_name, processes_of(main)):
            assert time.monotonic() < deadline, svc.lines()[-20:]
            time.sleep(0.05)
        found = {}
        for _ in range(3):
            time.sleep(rng.uniform(0.1, 1))
            found.update(foreign_descriptors(main, processes_of(main)))
        os.kill(main, sig)
        assert svc.wait_exit(60) == -sig
    finally:
        stop.set()
    deadline = waits.deadline(30)
    while processes_of(main) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = [describe(p) for p in processes_of(main)]
    for p in processes_of(main):
        with contextlib.suppress(ProcessLookupError):
            os.kill(p, signal.SIGKILL)
    for t in clients:
        t.join(30)
    assert left == []
    assert found == {}


def describe(pid):
    """A process left behind: its name, parent, state, where it waits, and
    the kinds of its descriptors."""
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        state, parent, nice = fields[0], fields[1], fields[16]
        with open(f"/proc/{pid}/wchan") as f:
            wchan = f.read()
        kinds = collections.Counter(h[0] for h in held(pid))
        return f"{pid} {process_name(pid)} parent {parent} {state} (nice {nice}) in {wchan}, holding {dict(kinds)}"
    return f"{pid} gone"


# The stop's line, as the log writes it.
STOP_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} MAIN {9}WARNING  Quelvar AI ORV is stopping: "
                       r"the (\d+) training records waiting for Quelvar WAF KT have been lost$", re.M)
VHOST = "shop.example.test"


def make_records(address, n, prefix):
    """Analysis requests that the firewall judged attacks and the small
    models do not, until `n` have their verdict: each makes one training
    record. (A request that meets the end of a template may get code 4, and
    makes none.)"""
    made = 0
    while made < n:
        rid = f"{prefix}{made}"
        reply = exchange(address, analysis_request(rid, vhost=VHOST, bt=1, args="page=2&sort=price"),
                         timeout=waits.seconds(60))
        assert reply in (f"{rid},0".encode(), f"{rid},4".encode()), reply
        made += reply.endswith(b",0")


def parent_of(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["a template stopped", "a template killed"])
def test_only_the_stopping_service_says_what_its_stop_loses(backend, fake_service, run, sig):
    """Training records wait on q_kt (KT's hash request is left unanswered,
    so the main loop takes none). A template ended by SIGTERM, or killed
    (the copies it forked get SIGTERM at its end), says nothing of them: they
    are the service's, and the service goes on. Its own stop then says once
    how many it loses."""
    api = FirewallApi(backend, vhosts=["*"])
    held = threading.Event()

    def unanswered(request):
        held.wait(60)
        return 200

    backend.script(api.path("get_kt_hash_uri"), status=unanswered, body="kt-1")
    backend.script(api.path("set_kt_data_uri"), status=503)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    try:
        svc.start()
        svc.wait_log("Quelvar AI ORV running on", timeout=120)
        main = svc.proc.pid
        address = ("127.0.0.1", svc.ml_port)

        def templates(parent):
            return [p for p in processes_of(main) if process_name(p) == "orv-template" and parent_of(p) == parent]

        make_records(address, 10, "a")
        first = waits.wait_until(lambda: templates(main), what="the analysis server's template")[0]
        ending = [first] + templates(first)
        os.kill(first, sig)
        waits.wait_until(lambda: all(map(has_ended, ending)), what="the templates' end")
        assert not STOP_LINE.search(svc.log_file.read_text())
        make_records(address, 5, "b")  # the service goes on
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_exit() == -signal.SIGTERM
    finally:
        held.set()
    assert [int(n) for n in STOP_LINE.findall(svc.log_file.read_text())] == [15]


# What the stop says of the log records it could not write.
UNWRITTEN = re.compile(r"^Quelvar AI ORV is stopping: the (\d+) log records not yet written to .*orv\.log "
                       r"have been lost$", re.M)
RESULT = re.compile(r"Request (s\d+) \(.*?\) processing result")


@pytest.mark.parametrize("stalled", [False, True], ids=["the log takes writes", "the log takes none"])
def test_a_stop_never_waits_on_the_log_file(backend, fake_service, run, stalled):
    """Training records wait for a KT that refuses them when SIGTERM comes,
    and the lines of 20 analyses made after the log file stalled wait to be
    written. The stop ends the service within its graces (5 s, then 5 s for
    what it killed) whatever the log file does; its line is in the log, or,
    when the file takes no writes, on standard output, with the count of the
    log records it leaves unwritten (nothing said of them when the file takes
    writes: every analysis's line is in it)."""
    api = FirewallApi(backend, vhosts=["*"])
    backend.script(api.path("set_kt_data_uri"), status=503)
    svc = run(api.base_url, debug=True)
    api.install_models(svc.models_dir)
    log = LogPipe(svc.log_file)
    try:
        svc.start()
        log.wait_for("Quelvar AI ORV running on")
        make_records(("127.0.0.1", svc.ml_port), 12, "r")
        if stalled:
            log.stall()
        made = []
        while len(made) < 20:
            rid = f"s{len(made)}"
            reply = exchange(("127.0.0.1", svc.ml_port), analysis_request(rid, vhost=VHOST, args="page=2"),
                             timeout=waits.seconds(60))
            if not reply.startswith(f"{rid},4".encode()):  # code 4 logs no result
                made.append(rid)
        if not stalled:  # the lines of every analysis written, up to the last one's result
            log.wait_for(f"Request {made[-1]} ({VHOST}) processing result")
        svc.proc.send_signal(signal.SIGTERM)
        # Within the stop's graces: 5 s for those sent SIGTERM, 5 s more for
        # those then killed (the line is waited for within what is left).
        with contextlib.suppress(subprocess.TimeoutExpired):
            svc.proc.wait(waits.seconds(12))
    finally:
        log.close()
    assert svc.proc.returncode == -signal.SIGTERM, "the service did not end within its graces"
    said, logged = STOP_LINE.findall(svc.output()), STOP_LINE.findall(log.text())
    assert (said, logged) == ((["12"], []) if stalled else ([], ["12"]))
    unwritten = [int(n) for n in UNWRITTEN.findall(svc.output())]
    written = set(RESULT.findall(log.text()))
    if stalled:
        # At least each analysis's result line, none of which reached the file.
        assert len(unwritten) == 1 and unwritten[0] >= len(made), svc.output()
        assert not written
    else:
        assert unwritten == [], svc.output()
        assert written == set(made)
