"""What a GeoIP look-up holds in the management server, with its connection:
N requests at once against a service that answers after long enough for all
of them to be waiting together, in a server process of its own whose budget
admits them all. Measured per look-up:

- the allocator's memory in use (mallinfo2, sampled in the server every
  10 ms): every block the look-up's libraries hold, whether or not the
  kernel has been shown its pages yet (a block freed goes to the next
  look-up, which touches it);
- the threads' stacks and the interpreter's frames, as touched (the server's
  smaps, sampled): the connection's thread and the look-up's;
- the server's peak growth (VmHWM over its resident memory before).
"""
import json
import re
import threading
import time
from pathlib import Path

from support.mgmt_process import MgmtProcess
from support.mlclient import exchange
from support.peak_memory import restart_peak

# Samples the allocator in the server from after its set-up (which fixes its
# arenas) and writes them at its exit.
SAMPLER = r"""
import atexit, ctypes, json as _json, os as _os, threading as _threading, time as _time
class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]
_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2
_samples = []
def _sample():
    while True:
        m = _libc.mallinfo2()
        _samples.append((_time.time(), m.uordblks + m.hblkhd))
        _time.sleep(0.01)
_threading.Thread(target=_sample, daemon=True).start()
atexit.register(lambda: open(_os.environ["BENCH_GEOIP_SAMPLES"], "w").write(_json.dumps(_samples)))
"""

STACK_SIZES = range(8 << 20, 9 << 20)  # a thread's stack mapping: 8 MiB and its guard page


class SampledMgmtProcess(MgmtProcess):
    script = MgmtProcess.script.replace("if timeout is not None:", SAMPLER + "\nif timeout is not None:", 1)


def touched(pid):
    """kB resident in the process's threads' stacks, and in its other
    anonymous mappings but the heap (the interpreter's frames)."""
    stacks = other = 0
    kind = None
    try:
        text = Path(f"/proc/{pid}/smaps").read_text()
    except OSError:
        return 0, 0
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
        if head:
            size = int(head.group(2), 16) - int(head.group(1), 16)
            name = head.group(3)
            kind = "stack" if not name and size in STACK_SIZES else "other" if not name else None
        elif line.startswith("Rss:") and kind:
            kb = int(line.split()[1])
            if kind == "stack":
                stacks += kb
            else:
                other += kb
    return stacks, other


def held_per_look_up(tmp, settings, count, samples_file, public_address):
    """(in use KiB, stacks kB, frames kB, peak growth kB, GeoIP replies), per
    look-up of `count` at once."""
    import os

    os.environ["BENCH_GEOIP_SAMPLES"] = str(samples_file)
    with SampledMgmtProcess(tmp, settings=settings, backlog=1024) as server:
        pid = server.process.pid
        for _ in range(3):  # the trust store read, the imports, the first threads' stacks
            exchange(server.address, {"geoip": public_address()}, timeout=30)
        before = server.settled(server.status()["Threads"])
        base = touched(pid)
        start = time.time()
        restart_peak(pid)
        highest, stop = [0, 0], threading.Event()

        def sample():
            while not stop.wait(0.02):
                for i, kb in enumerate(touched(pid)):
                    highest[i] = max(highest[i], kb)

        sampler = threading.Thread(target=sample)
        sampler.start()
        replies = {}

        def ask(i):
            try:
                replies[i] = exchange(server.address, {"geoip": public_address(), "request_id": str(i)}, timeout=60)
            except OSError as e:
                replies[i] = repr(e).encode()

        clients = [threading.Thread(target=ask, args=(i,)) for i in range(count)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(60)
        stop.set()
        sampler.join()
        after = server.settled(before["Threads"])
        end = time.time()
    samples = json.loads(Path(samples_file).read_text())
    in_use_before = [v for t, v in samples if t < start][-1]
    in_use = max(v for t, v in samples if start <= t <= end) - in_use_before
    return (in_use / 1024 / count, (highest[0] - base[0]) / count, (highest[1] - base[1]) / count,
            (after["VmHWM"] - before["VmRSS"]) / count, sum(b'"country"' in r for r in replies.values()))
