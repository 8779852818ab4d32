"""The peak memory of one call into the built modules, measured in a child
process as the kernel reports it (VmHWM and VmRSS of /proc/self/status), so
that the test process's own memory does not blur it.

    grown, result, log = peak_growth(
        setup="url = ...",                          # run first: names for the calls
        warm_up="core.axo_oa_nginx_get_hash(...)",  # once, before the measure
        call="core.axo_oa_nginx_get_hash(...)")     # measured
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

_CHILD = r'''
import json, sys
import orv_core as core

class Log:
    def __init__(self):
        self.records = []
    def info(self, m): self.records.append(("info", m))
    def warning(self, m): self.records.append(("warning", m))
    def error(self, m): self.records.append(("error", m))

def figure(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024

log = Log()
job = json.loads(sys.stdin.read())
names = {"core": core, "log": log}
exec(job["setup"], names)
eval(job["warm_up"], names)
log.records.clear()
with open("/proc/self/clear_refs", "w") as f:  # the high-water mark starts again from here
    f.write("5")
base = figure("VmRSS")
result = eval(job["call"], names)
grown = figure("VmHWM") - base
print(json.dumps({"grown": grown, "result": repr(result), "log": log.records}))
'''


def peak_growth(setup: str, warm_up: str, call: str, timeout: float = 120):
    """Runs `setup`, then `warm_up`, then `call` in a new interpreter that
    imports orv_core as `core` (with a recording logger `log`); returns the
    bytes by which the process's peak resident memory grew during `call`,
    the repr of its result and the messages it logged."""
    job = json.dumps({"setup": textwrap.dedent(setup), "warm_up": warm_up, "call": call})
    done = subprocess.run([sys.executable, "-c", _CHILD], input=job, capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))
    if done.returncode != 0:
        raise AssertionError(f"the child failed ({done.returncode}): {done.stderr[-3000:]}")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return out["grown"], out["result"], [tuple(r) for r in out["log"]]
