"""GeoIP look-ups at ordinary rates within the management budget, the former
way next to now, in one run.

Geolocation service stand-ins (HTTPS on loopback, each answer after 0.4 s,
after 0.6 s, and a 4-KiB record after 1.2 s, each in four processes sharing
its port; geo_stand_in.py) and an unreachable one (a listening socket whose
accept queue is full: no SYN is answered, so each look-up waits its 5-s
connect time-out). The CA bundle is the system's with the stand-in's
certificate added, so a trust store read from it is as large as the
system's. Where a round names the previous build, it runs the management
server of this build and of the one BENCH_PREVIOUS_BUILD names (its build
directory) side by side, each in a process of its own.

1. The cost of one look-up: 120 at once against the 0.4-s service, without a
   budget (orv_bench_geoip, each way in a process of its own): the peak
   growth per look-up and the processor time per look-up.
     before  each look-up's HTTPS session loads the CA bundle anew
     now     the client's Session with the process's trust store
2. The management budget (the shipped one) at the rates of the goals, the
   same program: the former count (1.25 MiB a look-up) and loading, next to
   the count and client of now. Requests come at a steady rate; each gets
   the GeoIP reply, the failure form after the 2-s wait, or the default
   reply (no room).
3. What a look-up holds with its connection in the management server, this
   build and the previous: 120 and 240 at once against the 1.2-s service
   (all waiting together; a budget of 128 MiB, so that all run): the
   allocator's memory in use, the threads' stacks and the interpreter's
   frames as touched (lookup_holding.py), and the server's peak growth, each
   per look-up, next to what the build counts.
4. The management server (the shipped settings but for the geolocation
   host, the CA file and the cache) at the same rates and at 300 a second
   against the 0.6-s service, this build and the previous: the replies by
   kind, its peak growth next to its budget, its threads at their peak, its
   processor time.
5. The same servers under a hostile round: 200 clients holding the socket
   (half send without end, half send nothing, as in bench/server_load) and a
   hostile cache (every read answers 4,096 bytes of "0,", a value whose
   evaluation took 2 MB), while GeoIP requests come at 60 a second: their
   replies by kind, the hostile clients' outcomes, the server's peak growth
   next to its budget, its threads before, at their peak and after.
6. The same server through an outage of the service, by this build and the
   previous: 50 a second with the service unreachable, 30 a second with it
   hanging (it takes the connection and never answers: each look-up waits
   for its read time-outs, 10 s in all), and 100 a second with it hanging,
   then 100 a second with it answering again (a relay in front of the
   stand-in holds the connections, then passes them on).

Goals (now): 60 a second for 5 s against the 0.4-s service all get the GeoIP
reply; 5 and 10 a second with the service unreachable all get the failure
form; 300 a second against the 0.4-s service (120 look-ups at once before
any queueing) and against the 0.6-s service all get the GeoIP reply; a
look-up holds no more than the build counts; under the hostile round every
GeoIP request is answered (its GeoIP reply, or the default reply where the
flood holds the budget), the peak stays within the budget's reach (twice
it, as bench/server_load holds it: the allocator keeps some of what the
threads freed) and the threads come back; through an outage every request
gets the failure form, and once the service answers again every request its
GeoIP reply.

    make bench    or    PYTHONPATH=build .venv/bin/python bench/geoip/bench_geoip.py

BENCH_GEOIP_SECONDS scales the runs (1.0).
"""
import collections
import contextlib
import os
import secrets
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "server_load"))

from support.backend import StalledListener  # noqa: E402
from support.memcache import Memcached, ScriptedMemcached  # noqa: E402
from support.mgmt_process import MgmtProcess, Peak  # noqa: E402
from support.mlclient import exchange  # noqa: E402
from support.peak_memory import restart_peak  # noqa: E402

from load_server import endless_sender, silent_client  # noqa: E402
from lookup_holding import held_per_look_up  # noqa: E402

SCALE = float(os.environ.get("BENCH_GEOIP_SECONDS", "1.0"))
HOSTILE = 200
HOSTILE_SECONDS = 15
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# The stand-ins: their delay and the padding of their record.
STAND_INS = {"answering": (0.4, 0), "slow": (0.6, 0), "held": (1.2, 3800)}
# (name, service, rate a second, seconds, the reply every request should get)
SCENARIOS = [
    ("60/s, service 0.4 s", "answering", 60, 5, "geoip"),
    ("5/s, unreachable", "unreachable", 5, 12, "fail"),
    ("10/s, unreachable", "unreachable", 10, 12, "fail"),
    ("300/s, service 0.4 s", "answering", 300, 5, "geoip"),
]
# The server alone: the rate the budget admits in all.
SERVER_SCENARIOS = SCENARIOS + [("300/s, service 0.6 s", "slow", 300, 5, "geoip")]
# What a look-up and its connection are counted at (KiB), by build: the
# previous round's count, and this one's (management/admission.hpp).
COUNTED = {"now": 64 + 120, "previous": 64 + 144}


def build_dir():
    return Path(os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]).resolve()


def builds():
    """(name, build directory or None for this one) of the builds the
    side-by-side rounds run."""
    previous = os.environ.get("BENCH_PREVIOUS_BUILD")
    return [("now", None)] + ([("previous", previous)] if previous else [])


@contextlib.contextmanager
def build_env(build):
    """The modules of `build` for the processes started meanwhile."""
    saved = os.environ.get("PYTHONPATH")
    if build:
        os.environ["PYTHONPATH"] = build
    try:
        yield
    finally:
        if build:
            os.environ["PYTHONPATH"] = saved or ""


def budget_of(build):
    with build_env(build):
        return int(subprocess.run([sys.executable, "-c", "import orv_core; print(orv_core.settings.mgmt_max_held_bytes)"],
                                  capture_output=True, text=True, check=True, env=os.environ).stdout)


def public_address():
    return f"2001:db8:{secrets.randbelow(1 << 16):x}:{secrets.randbelow(1 << 16):x}::{secrets.randbelow(1 << 16):x}"


def native(way, url, bundle, rate, seconds):
    """One run of orv_bench_geoip: (geoip, fail, default, peak kB, cpu s,
    look-ups, their median and 90th-percentile time in s)."""
    out = subprocess.run([str(build_dir() / "orv_bench_geoip"), way, url, bundle, str(rate), str(seconds)],
                         capture_output=True, text=True, timeout=600, check=True).stdout.split()
    geoip, fail, refused, peak_kb = (int(x) for x in out[:4])
    return geoip, fail, refused, peak_kb, float(out[4]), int(out[5]), float(out[6]), float(out[7])


class Relay:
    """A TCP relay in front of `port`: while `hanging`, it takes each
    connection and never answers; otherwise it passes the connection on."""

    def __init__(self, port):
        import socket

        self.target = port
        self.hanging = True
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import socket

        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.hanging:
                self.held.append(conn)
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                conn.close()
                continue
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            for c in (a, b):
                try:
                    c.close()
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_at_rate(address, rate, seconds):
    """GeoIP requests for public addresses at `rate` for `seconds`: their
    replies by kind."""
    replies, clients = {}, []

    def ask(i):
        try:
            replies[i] = exchange(address, {"geoip": public_address(), "request_id": str(i)}, timeout=60)
        except OSError as e:
            replies[i] = repr(e).encode()

    start = time.monotonic()
    for i in range(int(rate * seconds)):
        time.sleep(max(0.0, start + i / rate - time.monotonic()))
        clients.append(threading.Thread(target=ask, args=(i,)))
        clients[-1].start()
    for c in clients:
        c.join(120)
    return collections.Counter(
        "geoip" if b'"country"' in r else "fail" if b'"fail"' in r else "default" if r == b'{"status": "error"}'
        else "other" for r in replies.values())


def measured(server, run):
    """Runs `run()` against the server settled: its result, the server's peak
    growth over its memory before (kB), its peak threads over those before,
    its processor time, and its threads before and after."""
    before = server.settled(server.status()["Threads"])
    restart_peak(server.process.pid)
    peak = Peak(server)
    cpu0 = cpu_seconds(server.process.pid)
    try:
        result = run()
    finally:
        peak.stop()
    after = server.settled(before["Threads"], wait=30)
    return (result, after["VmHWM"] - before["VmRSS"], peak.threads - before["Threads"],
            cpu_seconds(server.process.pid) - cpu0, before["Threads"], after["Threads"])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        cert, key = tmp / "cert.pem", tmp / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        bundle = tmp / "bundle.pem"
        system = Path(SYSTEM_BUNDLE)
        bundle.write_bytes((system.read_bytes() if system.exists() else b"") + cert.read_bytes())
        stand_ins = {name: subprocess.Popen([sys.executable, str(HERE / "geo_stand_in.py"), str(cert), str(key),
                                             str(delay), "4", str(pad)],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                     for name, (delay, pad) in STAND_INS.items()}
        stalled = StalledListener()
        cache = Memcached()
        try:
            ports = {name: int(p.stdout.readline()) for name, p in stand_ins.items()}
            ports["unreachable"] = stalled.port
            ok = report(ports, str(bundle), cache, tmp)
        finally:
            cache.stop()
            stalled.close()
            for p in stand_ins.values():
                p.stdin.close()
                p.wait(30)
    sys.exit(0 if ok else 1)


def report(ports, bundle, cache, tmp):
    url = {k: f"https://127.0.0.1:{p}/geoip/v3?geo_token=t&ip=2001:db8::1" for k, p in ports.items()}
    certs = Path(bundle).read_text().count("BEGIN CERTIFICATE")
    budget = {way: budget_of(build) for way, build in builds()}
    print(f"GeoIP look-ups, the CA bundle of {certs} certificates (the system's and the service's); the shipped "
          "budget " + ", ".join(f"{v >> 20} MiB {k}" for k, v in budget.items()))

    print("\n1. one look-up's cost: 120 at once against the 0.4-s service, no budget")
    cost = {way: native(way, url["answering"], bundle, 0, 120) for way in ("before", "now")}
    for way, (geoip, fail, _, peak_kb, cpu, lookups, _, _) in cost.items():
        print(f"  {way:<7} peak growth {peak_kb / 120:7.0f} kB a look-up, processor {cpu / lookups * 1000:7.1f} ms "
              f"a look-up, {geoip} of 120 answered within the 2-s wait")
    print(f"  ratio now / before: memory {cost['now'][3] / cost['before'][3]:.2f}, "
          f"processor {cost['now'][4] / cost['before'][4]:.3f}")

    print(f"\n2. within the management budget ({budget['now'] >> 20} MiB), the former count and loading next to now:"
          " GeoIP reply / failure form / default reply")
    print(f"  {'':<24}{'before':>22}{'now':>22}{'peak MB before':>16}{'now':>6}"
          f"{'look-up s, median / 90th pct., now':>38}")
    for name, service, rate, seconds, _ in SCENARIOS:
        seconds *= SCALE
        row = {way: native(way, url[service], bundle, rate, seconds) for way in ("before", "now")}
        cells = {way: f"{r[0]} / {r[1]} / {r[2]}" for way, r in row.items()}
        print(f"  {name:<24}{cells['before']:>22}{cells['now']:>22}{row['before'][3] >> 10:>16}{row['now'][3] >> 10:>6}"
              f"{row['now'][6]:>30.2f} / {row['now'][7]:.2f}")

    ok = holding_round(ports, bundle, cache, tmp)
    ok &= rates_round(ports, bundle, cache, tmp, budget)
    ok &= hostile_round(ports, bundle, tmp, budget)
    ok &= outage_round(ports, bundle, cache, tmp)
    print("result: " + ("every request got its GeoIP reply or failure form; a look-up held no more than counted; "
                        "under the hostile round every request answered, the peak within the budget's reach (twice "
                        "it, as bench/server_load holds it)" if ok else "FAULTS, see above"))
    return ok


def holding_round(ports, bundle, cache, tmp):
    print("\n3. what a look-up holds with its connection, at once against the 1.2-s service (a 4-KiB record), "
          "a budget of 128 MiB: per look-up")
    print(f"  {'':<16}{'in use KiB':>11}{'stacks kB':>10}{'frames kB':>10}{'in all KiB':>11}{'counted':>8}"
          f"{'peak growth kB':>15}{'answered':>9}")
    settings = {"geo_host": f"127.0.0.1:{ports['held']}", "ca_file": bundle, "memcached_port": cache.port,
                "mgmt_max_held_bytes": 128 << 20}
    ok, in_all = True, {}
    for count in (120, 240):
        for way, build in builds():
            with build_env(build):
                in_use, stacks, frames, grown, answered = held_per_look_up(tmp, settings, count, tmp / "samples.json",
                                                                           public_address)
            in_all[way, count] = in_use + (stacks + frames) * 1000 / 1024
            if way == "now":
                ok &= in_all[way, count] <= COUNTED[way] and answered == count
            print(f"  {way:<9}{count:>4} at once{in_use:>8.0f}{stacks:>10.0f}{frames:>10.0f}"
                  f"{in_all[way, count]:>11.0f}{COUNTED[way]:>8}{grown:>15.0f}{answered:>9}")
        if ("previous", count) in in_all:
            print(f"  ratio now / previous, in all: {in_all['now', count] / in_all['previous', count]:.2f}")
    print("  " + ("goal met" if ok else "GOAL MISSED"))
    return ok


def rates_round(ports, bundle, cache, tmp, budget):
    print("\n4. the management server, shipped budget: GeoIP reply / failure form / default reply")
    ok = True
    for name, service, rate, seconds, expected in SERVER_SCENARIOS:
        seconds *= SCALE
        total = int(rate * seconds)
        settings = {"geo_host": f"127.0.0.1:{ports[service]}", "ca_file": bundle, "memcached_port": cache.port}
        got = {}
        for way, build in builds():
            with build_env(build), MgmtProcess(tmp, settings=settings, backlog=1024) as server:
                exchange(server.address, {"geoip": public_address()}, timeout=30)  # the first look-up reads the store
                kinds, grown_kb, threads, cpu, _, _ = measured(server, lambda: send_at_rate(server.address, rate,
                                                                                         seconds))
            got[way] = kinds[expected]
            met = way != "now" or kinds[expected] == total
            ok &= met
            print(f"  {way:<9}{name:<22}{kinds['geoip']:>6} / {kinds['fail']:>4} / {kinds['default']:>4}"
                  f"{'  (other: %d)' % kinds['other'] if kinds['other'] else ''}   peak growth {grown_kb >> 10:>3} MB "
                  f"(budget {budget[way] >> 20} MiB), threads +{threads}, processor {cpu:.1f} s"
                  f"{'' if way != 'now' else '   goal met' if met else '   GOAL MISSED'}")
        if "previous" in got:
            print(f"  {'':<9}{name:<22}ratio of the expected replies now / previous: "
                  f"{got['now'] / max(got['previous'], 1):.3f}")
    return ok


def hostile_round(ports, bundle, tmp, budget):
    print(f"\n5. the same servers, {HOSTILE} hostile clients and a hostile cache for {HOSTILE_SECONDS * SCALE:g} s, "
          f"GeoIP requests at 60/s")
    cache = ScriptedMemcached(lambda key: [b"VALUE %s 0 4096\r\n" % key + b"0," * 2048 + b"\r\nEND\r\n"])
    settings = {"geo_host": f"127.0.0.1:{ports['answering']}", "ca_file": bundle, "memcached_port": cache.port}
    ok = True
    try:
        for way, build in builds():
            with build_env(build), MgmtProcess(tmp, settings=settings, backlog=1024) as server:
                exchange(server.address, {"geoip": public_address()}, timeout=30)
                stop, tally, lock = threading.Event(), collections.Counter(), threading.Lock()

                def round_():
                    hostile = [threading.Thread(target=endless_sender if i % 2 else silent_client,
                                                args=(server.address, stop, tally, lock)) for i in range(HOSTILE)]
                    for t in hostile:
                        t.start()
                    time.sleep(1)  # the flood holds the socket
                    try:
                        return send_at_rate(server.address, 60, HOSTILE_SECONDS * SCALE)
                    finally:
                        stop.set()
                        for t in hostile:
                            t.join()

                kinds, grown_kb, threads, _, threads_before, threads_after = measured(server, round_)
            answered = kinds["geoip"] + kinds["default"]
            total = sum(kinds.values())
            print(f"  {way:<9}GeoIP requests: {kinds['geoip']} GeoIP reply / {kinds['fail']} failure form / "
                  f"{kinds['default']} default reply{'  (other: %d)' % kinds['other'] if kinds['other'] else ''} "
                  f"of {total}")
            print(f"  {'':<9}hostile clients: " + ", ".join(f"{k}: {v}" for k, v in sorted(tally.items())))
            print(f"  {'':<9}threads: before {threads_before}, at their peak +{threads}, after {threads_after}; "
                  f"peak growth {grown_kb >> 10} MB (budget {budget[way] >> 20} MiB)")
            if way == "now":
                met = answered == total and threads_after <= threads_before and grown_kb <= 2 * (budget[way] >> 10)
                ok &= met
                print("  " + ("goal met" if met else "GOAL MISSED"))
    finally:
        cache.close()
    return ok


def outage_round(ports, bundle, cache, tmp):
    print("\n6. the same server through an outage of the service: GeoIP reply / failure form / default reply")
    rounds = [("50/s, unreachable", "unreachable", 50, None), ("30/s, hanging", "hanging", 30, None),
              ("100/s, hanging", "hanging", 100, "then 100/s, answering again")]
    ok = True
    for name, service, rate, then in rounds:
        seconds = 12 * SCALE
        cells = {}
        for way, build in builds():
            relay = Relay(ports["answering"])
            port = ports["unreachable"] if service == "unreachable" else relay.port
            settings = {"geo_host": f"127.0.0.1:{port}", "ca_file": bundle, "memcached_port": cache.port}
            try:
                with build_env(build), MgmtProcess(tmp, settings=settings, backlog=1024) as server:
                    during = send_at_rate(server.address, rate, seconds)
                    relay.hanging = False
                    after = send_at_rate(server.address, rate, seconds / 2) if then else None
            finally:
                relay.close()
            cells[way] = (during, after)
        for way, (during, after) in cells.items():
            line = f"  {way:<9}{name:<20}{during['geoip']:>5} / {during['fail']:>4} / {during['default']:>4}"
            if after is not None:
                line += f";  {then}: {after['geoip']:>4} / {after['fail']:>4} / {after['default']:>4}"
            print(line)
        during, after = cells["now"]
        met = during["fail"] == sum(during.values()) and (after is None or after["geoip"] == sum(after.values()))
        ok &= met
        print(f"  {'goal met' if met else 'GOAL MISSED'}")
    return ok


if __name__ == "__main__":
    main()
