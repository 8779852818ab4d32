"""The peak memory of one call into the built modules, measured in a child
process as the kernel reports it (VmHWM and VmRSS of /proc/self/status), so
that the test process's own memory does not blur it.

    grown, result, log = peak_growth(
        setup="url = ...",                          # run first: names for the calls
        warm_up="core.axo_oa_nginx_get_hash(...)",  # once, before the measure
        call="core.axo_oa_nginx_get_hash(...)")     # measured

proc_kb and restart_peak read and restart what the kernel keeps, for any
process (the benchmarks watch their servers with them).
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]


# A test that measures a process's memory: the sanitizers' shadow memory and
# the quarantine of freed blocks change what it measures.
measures_memory = pytest.mark.not_sanitized("measures a process's memory, which the sanitizers' shadow and quarantine change")


def proc_kb(path, name):
    """The figure `name` of a /proc file of "Name: value kB" lines (status,
    smaps_rollup, meminfo), in kB; 0 where the file cannot be read (a
    process that has ended)."""
    try:
        for line in Path(path).read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def restart_peak(pid="self"):
    """Starts the peak resident memory (VmHWM) of process `pid` again from its
    present VmRSS; False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return False
    return True


_CHILD = r'''
import json, sys
import orv_core as core
from support.peak_memory import proc_kb, restart_peak

class Log:
    def __init__(self):
        self.records = []
    def info(self, m): self.records.append(("info", m))
    def warning(self, m): self.records.append(("warning", m))
    def error(self, m): self.records.append(("error", m))

log = Log()
job = json.loads(sys.stdin.read())
names = {"core": core, "log": log}
exec(job["setup"], names)
eval(job["warm_up"], names)
log.records.clear()
if not restart_peak():
    sys.exit("the kernel does not let the peak be restarted")
base = proc_kb("/proc/self/status", "VmRSS")
result = eval(job["call"], names)
grown = (proc_kb("/proc/self/status", "VmHWM") - base) * 1024
print(json.dumps({"grown": grown, "result": repr(result), "log": log.records}))
'''


def peak_growth(setup: str, warm_up: str, call: str, timeout: float = 120):
    """Runs `setup`, then `warm_up`, then `call` in a new interpreter that
    imports orv_core as `core` (with a recording logger `log`); returns the
    bytes by which the process's peak resident memory grew during `call`,
    the repr of its result and the messages it logged."""
    job = json.dumps({"setup": textwrap.dedent(setup), "warm_up": warm_up, "call": call})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", _CHILD], input=job, capture_output=True, text=True,
                          timeout=timeout, env=env)
    if done.returncode != 0:
        raise AssertionError(f"the child failed ({done.returncode}): {done.stderr[-3000:]}")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return out["grown"], out["result"], [tuple(r) for r in out["log"]]
