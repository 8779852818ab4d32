"""Load run of the analysis server: 1,000 concurrent clients, then 2,000
sequential requests, against a server running in a process of its own with
real small models. Reports the answers by code, the time-outs, and the
server's threads, descriptors, child processes and memory before, between and
after the phases. Expected: every answer is the request's real verdict (0 or
1), no time-out, and nothing left growing once the load has passed.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/server_load/load_server.py

BENCH_CONCURRENT and BENCH_SEQUENTIAL change the two counts.
"""
import collections
import json
import os
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.mlclient import analysis_request, exchange  # noqa: E402

CONCURRENT = int(os.environ.get("BENCH_CONCURRENT", "1000"))
SEQUENTIAL = int(os.environ.get("BENCH_SEQUENTIAL", "2000"))
ATTACK = "id=1 union select password from users"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serve(log_path):
    """The server process: real models, the analysis server, a log file."""
    raise_descriptor_limit()
    import orv_core
    from support.models import trained_maps

    class FileLog:
        """One line per message, appended with one write: no lock that a
        worker forked meanwhile could find held."""

        def __init__(self, path):
            self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

        def write(self, level, msg):
            os.write(self.fd, f"{level} {msg}\n".encode("utf-8", "backslashreplace"))

        def info(self, msg):
            self.write("info", msg)

        def warning(self, msg):
            self.write("warning", msg)

        def error(self, msg):
            self.write("error", msg)

    rf, vect = trained_maps()
    server = orv_core.MLServer(True, ["shop.test"], [rf], [vect], ["shop.test"], "k", "http://127.0.0.1:1/",
                               {}, {}, {}, "127.0.0.1", 0, "/tmp", FileLog(log_path), False)
    threading.Thread(target=server.serve_forever).start()
    print(server.server_address[1], flush=True)
    # Until the load generator closes our input; read from the descriptor, as
    # a worker's start closes sys.stdin and must not meet its lock held.
    while os.read(0, 4096):
        pass
    server.shutdown()
    server.server_close()


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def snapshot(pid):
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status") if ":" in line)
    return {
        "threads": int(status["Threads"]),
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "children": len(children_of(pid)),
        "rss MB": int(status["VmRSS"].split()[0]) // 1024,
    }


def settled(pid, baseline, wait=30.0):
    """The server's figures once its handler threads and workers have ended."""
    deadline = time.monotonic() + wait
    while True:
        snap = snapshot(pid)
        if (snap["threads"] <= baseline["threads"] and snap["children"] <= baseline["children"]) or \
                time.monotonic() > deadline:
            return snap
        time.sleep(0.2)


def request(i):
    attack = i % 2 == 1
    req = analysis_request(f"load-{i}", "shop.test", uri="/catalog/products/list.html",
                           args=ATTACK if attack else "page=2&sort=price",
                           ua="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                           cookie="sessionid=ab12cd34ef; theme=dark")
    return json.dumps(req).encode(), (f"load-{i},1,ARGS" if attack else f"load-{i},0").encode()


def run_one(address, i, tally, lock):
    data, expected = request(i)
    try:
        reply = exchange(address, data, timeout=180)
    except OSError as e:
        outcome = f"client error {type(e).__name__}"
    else:
        if reply == expected:
            outcome = "real verdict " + reply.split(b",")[1].decode()
        else:
            outcome = "other answer " + (reply.split(b",")[1].decode() if b"," in reply else reply[:40].decode())
    with lock:
        tally[outcome] += 1


def concurrent_phase(address, n):
    tally, lock = collections.Counter(), threading.Lock()
    barrier = threading.Barrier(n)

    def client(i):
        barrier.wait()
        run_one(address, i, tally, lock)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return tally, time.perf_counter() - start


def sequential_phase(address, n):
    tally, lock = collections.Counter(), threading.Lock()
    start = time.perf_counter()
    for i in range(n):
        run_one(address, i, tally, lock)
    return tally, time.perf_counter() - start


def main():
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
        return
    raise_descriptor_limit()
    log_path = f"/tmp/orv-load-{os.getpid()}.log"
    server = subprocess.Popen([sys.executable, __file__, "--serve", log_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        address = ("127.0.0.1", int(server.stdout.readline()))
        for i in range(20):  # warm-up: first imports, first manager connections
            exchange(address, request(i)[0])
        before = settled(server.pid, snapshot(server.pid))
        rows = [("before", before, None, None)]
        tally, wall = concurrent_phase(address, CONCURRENT)
        rows.append((f"after {CONCURRENT} concurrent", settled(server.pid, before), tally, wall))
        tally, wall = sequential_phase(address, SEQUENTIAL)
        rows.append((f"after {SEQUENTIAL} sequential", settled(server.pid, before), tally, wall))
    finally:
        server.stdin.close()
        server.wait(60)
    with open(log_path) as f:
        log = f.read().splitlines()
    os.unlink(log_path)

    print(f"{'':<26}{'threads':>9}{'fds':>6}{'children':>10}{'rss MB':>8}   answers")
    for name, snap, tally, wall in rows:
        answers = "" if tally is None else ", ".join(f"{k}: {v}" for k, v in sorted(tally.items())) + \
            f"  ({wall:.1f} s)"
        print(f"{name:<26}{snap['threads']:>9}{snap['descriptors']:>6}{snap['children']:>10}"
              f"{snap['rss MB']:>8}   {answers}")
    timeouts = sum("a timeout occurred" in line for line in log)
    errors = [line for line in log if line.startswith("error")]
    print(f"time-outs logged by the server: {timeouts}; error lines: {len(errors)}")
    for line in errors[:5]:
        print("  " + line[:200])
    first, last = rows[0][1], rows[-1][1]
    growth = {k: last[k] - first[k] for k in ("threads", "descriptors", "children")}
    print("growth after the load (threads, fds, children): "
          + ", ".join(f"{k} {v:+d}" for k, v in growth.items())
          + f"; rss {last['rss MB'] - rows[1][1]['rss MB']:+d} MB over the sequential phase")
    wrong = sum(v for name, _, tally, _ in rows[1:] for k, v in tally.items() if not k.startswith("real verdict"))
    ok = timeouts == 0 and wrong == 0 and all(v <= 0 for v in growth.values())
    print("result: " + ("every request got its real verdict, nothing grew" if ok else "FAULTS, see above"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
