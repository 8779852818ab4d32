"""What a process and the processes it forked hold in memory, as the kernel
reports it.

    tree_pss_kb(pid)          # the tree's proportional set sizes summed (kB)
    heap_private_kb(pid)      # the pages of its heap a process holds alone (kB)
    named(descendants(pid), "orv-worker")
    waiting_workers_heaps(pid)  # {worker: kB} of an analysis server's idle workers

A page that n processes share counts 1/n in each one's PSS, so the tree's sum
is what the tree holds. A forked child shares its parent's heap until it
writes to a page, which it then copies: the Private_Dirty of its [heap]
mapping is what it has copied of it (and what it grew by).
"""
import time
from pathlib import Path

from support import waits
from support.peak_memory import proc_kb


def descendants(pid):
    """The pids of the processes below `pid` (children, theirs, ...)."""
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            parent = int(stat.read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(stat.parent.name))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def named(pids, name):
    """Those of `pids` whose process name (comm) is `name`."""
    out = []
    for pid in pids:
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == name:
                out.append(pid)
        except OSError:
            pass
    return out


def tree_pss_kb(pid):
    """The PSS of `pid` and of every process below it, summed (kB)."""
    return sum(proc_kb(f"/proc/{p}/smaps_rollup", "Pss") for p in [pid] + descendants(pid))


def heap_private_kb(pid):
    """The Private_Dirty of the [heap] mappings of `pid` (kB; 0 once it has ended)."""
    total, in_heap = 0, False
    try:
        for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
            first = line.split(maxsplit=1)[0] if line else ""
            if "-" in first and not first.endswith(":"):  # a mapping's line
                in_heap = line.rstrip().endswith("[heap]")
            elif in_heap and first == "Private_Dirty:":
                total += int(line.split()[1])
    except OSError:
        return 0
    return total


def waiting_workers_heaps(pid, within=30):
    """{worker: kB of its heap it holds alone} of the analysis workers below
    `pid`, once there are two or more and two readings half a second apart
    agree (a waiting worker copies what it will write before its request
    comes, then holds still)."""
    deadline, last = waits.deadline(within), None
    while True:
        heaps = {w: heap_private_kb(w) for w in named(descendants(pid), "orv-worker")}
        heaps = {w: kb for w, kb in heaps.items() if kb}  # ended meanwhile
        if len(heaps) >= 2 and heaps == last:
            return heaps
        assert time.monotonic() < deadline, f"the waiting workers never settled: {heaps}"
        last = heaps
        time.sleep(0.5)
