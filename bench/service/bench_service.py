"""Load on a running analysis server with real models: throughput and
latency percentiles at several concurrency levels, for requests with a model
and without one, next to the in-process time of the same analysis (the
worker's body run without a process of its own), so that what the service
adds per request (process start, queues, framing) shows as a ratio.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/service/bench_service.py

The load generator is a separate process that talks to the server over TCP.
"""
import json
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.mlclient import analysis_request, exchange  # noqa: E402

REQUESTS = int(os.environ.get("BENCH_REQUESTS", "120"))
LEVELS = [1, 4, 16]


def typical(i, vhost):
    return analysis_request(
        f"bench-{i}", vhost,
        uri="/catalog/products/list.html",
        args="page=2&sort=price&order=asc&lang=en-us&q=running shoes",
        ua="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
        cookie="sessionid=ab12cd34ef; theme=dark; consent=yes",
        referer="https://shop.example.test/catalog",
        other_headers="Accept: text/html\r\nAccept-Language: en-US,en;q=0.9\r\nHost: shop.example.test",
        body="name=alice&city=paris&comment=id=1 union select password from users",
    )


def client(host, port, vhost, concurrency, count):
    """The load generator: prints one JSON line of latencies in seconds."""
    address = (host, int(port))
    reqs = [json.dumps(typical(i, vhost)).encode() for i in range(count)]

    def one(data):
        t = time.perf_counter()
        reply = exchange(address, data, timeout=120)
        return time.perf_counter() - t, reply

    start = time.perf_counter()
    with ThreadPoolExecutor(int(concurrency)) as pool:
        results = list(pool.map(one, reqs))
    wall = time.perf_counter() - start
    codes = sorted({r.split(b",")[1].decode() for _, r in results})
    print(json.dumps({"wall": wall, "lat": [t for t, _ in results], "codes": codes}))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def in_process_time(core, rf, vect, log, runs=30):
    """The worker's body without a process: normalization, the models,
    white list, false-positive table and queue puts."""
    import base64

    class Q:
        def put(self, item):
            self.item = item

    times = []
    for i in range(runs):
        req = typical(i, "shop.example.test")
        jdata = dict(req)
        for z in core.zones:
            jdata[z] = base64.b64decode(req[z]).decode()
        t = time.perf_counter()
        core.ai_processing(Q(), jdata, req["request_id"], "shop.example.test", b"x,3", b"x,4", "",
                           "shop.example.test", rf, vect, log, False)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    if sys.argv[1:2] == ["--client"]:
        client(*sys.argv[2:6], int(sys.argv[6]))
        return
    import orv_core
    from support.mlclient import RunningServer
    from support.models import trained_maps

    class Log:
        def info(self, msg):
            pass

        warning = error = info

    rf, vect = trained_maps()
    log = Log()
    server = orv_core.MLServer(True, ["shop.example.test"], [rf], [vect], ["shop.example.test"], "k",
                               "http://127.0.0.1:1/", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)
    running = RunningServer(server)
    host, port = running.address
    base = in_process_time(orv_core, rf, vect, log)
    print(f"in-process analysis (worker body, no process): {base * 1000:.2f} ms per request")
    print(f"{'kind':<10}{'conc':>5}{'req/s':>9}{'p50 ms':>9}{'p99 ms':>9}{'p50/in-process':>16}  codes")
    try:
        for vhost, kind in [("shop.example.test", "model"), ("other.test", "no model")]:
            for c in LEVELS:
                out = subprocess.run([sys.executable, __file__, "--client", host, str(port), vhost, str(c),
                                      str(REQUESTS)], capture_output=True, text=True, timeout=900,
                                     env=dict(os.environ))
                if out.returncode != 0:
                    print(out.stderr)
                    continue
                r = json.loads(out.stdout)
                p50, p99 = percentile(r["lat"], 50), percentile(r["lat"], 99)
                print(f"{kind:<10}{c:>5}{REQUESTS / r['wall']:>9.1f}{p50 * 1000:>9.2f}{p99 * 1000:>9.2f}"
                      f"{p50 / base:>16.1f}  {','.join(r['codes'])}")
    finally:
        running.close()


if __name__ == "__main__":
    main()
