"""Refusals under large schemas, served by gunicorn with the command line of
the shipped unit (one worker), this build beside the build in
BENCH_PREVIOUS_BUILD (or this build alone without it).

One document with three operations whose JSON body member "data" is: an
ordinary small object ("small"); a union (oneOf) of 30 objects ("union30");
a union of 80 ("union80"); each object of a union has 12 members that refer
to one component of 40 attributes. For each operation, after a first valid
request has made its validator (the worker checks the schema once: its time
is shown):

  valid      BENCH_REFUSAL_REQUESTS valid requests, one after the other: the
             median time, the worker's processor time per request and its
             peak RSS above its RSS before them;
  refused    as many requests whose body is {"data": "zzz"}: the same, and
             the size of the refusal;
  at once    8 such requests at once through the inspection client (which
             waits 5 s): how many are refused and how many pass, the time
             until the last answer and the worker's peak RSS above its RSS
             before them.

The worker's peak RSS is reset before each phase (/proc/PID/clear_refs). The
ratios: this build / previous, per operation (goal: a refusal costs about
what a valid request does, under every schema)."""
import http.client
import json
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests"))
sys.path.insert(0, str(HERE))

import orv_core  # noqa: E402
from bench_api_firewall import Client, generate_document, generated_by, percentile, processor_seconds, served_text  # noqa: E402
from support.fixtures import FakeService, RecordingLogger  # noqa: E402
from support.peak_memory import proc_kb  # noqa: E402

SCHEMA = "api.bench.example"
REQUESTS = int(os.environ.get("BENCH_REFUSAL_REQUESTS", "10"))
AT_ONCE = 8
SHAPES = {"small": 0, "union30": 30, "union80": 80}
# A union's valid body is its last member's, which its every member is tried for, as an invalid one is.
VALID = {"small": {"kind": "k0", "name": "x"}, "union30": {"kind": "k29", "m3": {"a1": "x"}},
         "union80": {"kind": "k79", "m3": {"a1": "x"}}}
INVALID = "zzz"


def member(k):
    return {"type": "object", "required": ["kind"], "properties": {
        "kind": {"type": "string", "enum": [f"k{k}"]},
        **{f"m{j}": {"$ref": "#/components/schemas/Attributes"} for j in range(12)}}}


def document():
    paths = {}
    for name, count in SHAPES.items():
        data = {"type": "object", "required": ["kind"], "properties": {
            "kind": {"type": "string"}, "name": {"type": "string", "maxLength": 10}}} if not count else {
            "oneOf": [member(k) for k in range(count)]}
        paths[f"/{name}"] = {"post": {"requestBody": {"required": True, "content": {"application/json": {
            "schema": {"type": "object", "properties": {"data": data}}}}}}}
    return {"openapi": "3.0.3", "info": {"title": "refusals", "version": "1"}, "paths": paths,
            "components": {"schemas": {"Attributes": {"type": "object", "properties": {
                f"a{i}": {"type": "string", "maxLength": 20} for i in range(40)}}}}}


def rss_kb(pid):
    return proc_kb(f"/proc/{pid}/status", "VmRSS")


def reset_peak(pid):
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def peak_above(pid, before_kb):
    return (proc_kb(f"/proc/{pid}/status", "VmHWM") - before_kb) / 1024


def sequential(port, key, worker, shape, data):
    """(median seconds, processor seconds per request, peak MB above the RSS before, answer size)."""
    client = Client(port)
    body = json.dumps({"data": data})
    before_kb = rss_kb(worker)
    reset_peak(worker)
    cpu = processor_seconds(worker)
    times, size = [], 0
    for _ in range(REQUESTS):
        t = time.perf_counter()
        client.conn.request("POST", f"/{key}/{shape}", body=body, headers={"Content-Type": "application/json"})
        response = client.conn.getresponse()
        size = len(response.read())
        times.append(time.perf_counter() - t)
    return percentile(times, 0.5), (processor_seconds(worker) - cpu) / REQUESTS, peak_above(worker, before_kb), size


def at_once(port, worker, shape):
    """8 invalid requests at once through the inspection client: (refused, passed, seconds, peak MB)."""
    orv_core.settings.api_host, orv_core.settings.api_port = "127.0.0.1", port
    jdata = {"method": "POST", "uri": f"/{shape}", "args": "", "ua": "bench", "referer": "", "cookie": "",
             "other_headers": "Content-Type: application/json\r\n", "body": json.dumps({"data": INVALID})}
    results = [None] * AT_ONCE
    log = RecordingLogger()

    def one(i):
        results[i] = orv_core.oa_request_processing(SCHEMA, jdata, f"r{i}", log)
    before_kb = rss_kb(worker)
    reset_peak(worker)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(AT_ONCE)]
    t = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - t
    # The worker may still be writing refusals that nobody waits for.
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        cpu = processor_seconds(worker)
        time.sleep(0.5)
        if processor_seconds(worker) == cpu:
            break
    refused = sum(1 for r in results if r.startswith("BODY#"))
    return refused, sum(1 for r in results if r == ""), seconds, peak_above(worker, before_kb)


def measure(name, server, port, key):
    worker = server.workers()[0]
    rows = {}
    for shape in SHAPES:
        warm = Client(port)
        warm.conn.timeout = 600
        status, first = warm.send("POST", f"/{key}/{shape}", json.dumps({"data": VALID[shape]}))
        assert status == 200, (name, shape, status)
        valid = sequential(port, key, worker, shape, VALID[shape])
        refused = sequential(port, key, worker, shape, INVALID)
        together = at_once(port, worker, shape)
        rows[shape] = valid, refused, together, first
        print(f"  {name:8s} {shape:8s} first valid {first:6.2f} s | valid p50 {valid[0] * 1000:8.1f} ms cpu "
              f"{valid[1] * 1000:8.1f} ms peak +{valid[2]:6.1f} MB | refused p50 {refused[0] * 1000:8.1f} ms cpu "
              f"{refused[1] * 1000:8.1f} ms peak +{refused[2]:6.1f} MB answer {refused[3] / 1024:8.1f} KiB | "
              f"{AT_ONCE} at once: refused {together[0]} passed {together[1]} in {together[2]:6.2f} s peak "
              f"+{together[3]:6.1f} MB", flush=True)
    return rows


def main():
    previous = os.environ.get("BENCH_PREVIOUS_BUILD")
    with tempfile.TemporaryDirectory(prefix="bench-refusals-") as tmp:
        os.environ["PATH"] = f"{FakeService.BIN}:{os.environ['PATH']}"
        os.environ["ORV_TEST_SERVICE_LOG"] = str(FakeService(Path(tmp)).log_file)
        directory = Path(tmp) / "now-build"
        directory.mkdir()
        doc = document()
        generate_document(directory, doc)
        texts = {"now": ((directory / "api.py").read_text(), directory / "schemas.json")}
        if previous:
            texts["previous"] = generated_by(previous, Path(tmp) / "previous-build", doc)
        print(f"Refusals under large schemas: one worker, {REQUESTS} requests one after the other, {AT_ONCE} at once "
              f"through the inspection client; peak: the worker's peak RSS above its RSS before the phase")
        rows = {}
        for name, (text, schemas) in texts.items():
            server, port, key = served_text(Path(tmp), name, text, schemas)
            try:
                rows[name] = measure(name, server, port, key)
            finally:
                server.stop()
        if previous:
            for shape in SHAPES:
                now, before = rows["now"][shape], rows["previous"][shape]
                print(f"  {shape:8s} now / previous: valid p50 {now[0][0] / before[0][0]:.3f}   cpu "
                      f"{now[0][1] / before[0][1]:.3f}   refusal p50 {now[1][0] / before[1][0]:.3f}   cpu "
                      f"{now[1][1] / before[1][1]:.3f}   answer {now[1][3] / before[1][3]:.4f}   {AT_ONCE} at once "
                      f"{now[2][2] / before[2][2]:.3f}   first valid {now[3] / before[3]:.3f}   (refusal / valid now: "
                      f"p50 {now[1][0] / now[0][0]:.2f})")


if __name__ == "__main__":
    main()
