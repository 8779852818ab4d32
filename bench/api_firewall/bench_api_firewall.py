"""The API firewall under load, served by gunicorn with the command line of
the shipped unit. Three measurements, in one run:

Cost per request against the size of a body schema: one worker, two
operations whose JSON bodies have 10 and 1,000 members, the same small valid
body sent to each; the median time of a request, after a first request has
made the operation's validator. The ratio: 1,000 members / 10 members
(goal: at most 3).

A benign request beside hostile ones: one worker, a benign request (a query
value that its pattern decides at once) sent again and again, alone, then
while 16 clients send requests whose pattern backtracks without end (each
takes the whole pattern time of its request); the benign request's median
and 90th percentile. The ratio: with the hostile clients / alone (goal: a
median under 100 ms with them).

The pattern time of a request beside hostile ones: one worker, valid
requests whose body holds a 64 KiB or a 128 KiB base64 value checked by a
pattern, sent one after the other while 0, 4, 16 and 32 clients send
requests whose pattern backtracks without end; the valid requests refused,
counted. Two applications in one run: "before", whose requests' pattern time
is counted on the matcher's clock (the processor time of the whole worker,
which the hostile matches spend too), and "now", where it is the request's
own (goal: 0 refused with 16 and 32 hostile clients).

The processor time of a long legitimate match: one worker, valid requests
whose JSON body holds a 1 MiB or a 2 MiB base64 value checked by a pattern,
sent one after the other with nothing else on the worker; the processor time
of the worker and of the children it forked, per request. Three applications
in one run: "previous", whose request's pattern time is counted on the
matcher's clock (as two rounds ago); "today", which tries each match for a slice of 0.02 s and decides
it again from its beginning in a forked child once the slice is cut, and
matches a top-level value twice (the pattern rule, then the validator); and
"now", where a value is matched once and a match runs to its end while the
worker is its own. The ratios: now / previous (goal: at most 1) and now /
today.

Long legitimate matches from many clients, and ordinary requests on two
workers: bench_matcher_load.py, which `run` starts after this one.

The cost per request on a large document: one worker serving a document of
5,000 operations (BENCH_COST_OPERATIONS), listings with a query and a
header, listings filtered by a deepObject and names with brackets declared
beside it, creations with a JSON body and reads of an item, 1,000 of each
(BENCH_COST_REQUESTS); the median time of each and the processor time of
the worker per request, with the application of BENCH_PREVIOUS_BUILD
("base") or, without it, this build's with the request-time functions as
they were ("today"), and now. The two workers run on one processor and take
the requests in turn, so that the machine's load falls on both alike. The
ratio: now / base or today (goal: at most 1.1).

Large schema sets: for 2,000, 5,000 and 20,000 operations, the size of
api.py, the time until the application answers and the memory of all its
processes together.

Memory is the PSS of the gunicorn master and its workers, summed: a page that
several processes share is split among them, so the sum is what the machine
spends on the application. It is taken after every worker has loaded the
application and after requests have reached the workers (a worker that
serves requests touches the route objects, which copies their pages).

Each size is served four ways, in one run:
  before   1 / N workers   the generation as it was: every route carries its
                           own zone validation, and every worker loads the
                           application itself (no --preload, no freeze)
  now      1 / N workers   one zone validation in the common part, the
                           application loaded once before the workers fork
with N = cpu_count() + 1, as qaf.py sets it. The ratios:
  memory:   now with N workers / before with 1 worker    (goal: under 2)
  start-up: now with N workers / now with 1 worker       (goal: about 1)

Start-up is the time from starting gunicorn until every worker has loaded
the application (the first answer comes earlier without --preload).

A run stops itself when its processes together pass the memory budget
(BENCH_MEMORY_GB, default: the smaller of 8 GB and 40 % of the memory
available at the start) or the machine's available memory falls under
10 %; its row then says where it stopped. BENCH_SIZES changes the sizes
("2000,5000"; "" for none), BENCH_REQUESTS the requests sent before memory
is taken (default 300), BENCH_VALID_REQUESTS the valid requests of each
size beside each number of hostile clients (default 20).

    make bench        or        PYTHONPATH=build .venv/bin/python bench/api_firewall/bench_api_firewall.py
"""
import ast
import base64
import http.client
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import regex

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests"))

import orv_core  # noqa: E402
from support.api_firewall import Gunicorn  # noqa: E402
from support.ports import free_port  # noqa: E402
from support.fixtures import FakeService, RecordingLogger  # noqa: E402
from support.openapi_docs import entry, stored_file  # noqa: E402
from support.peak_memory import proc_kb  # noqa: E402

SIZES = [int(n) for n in os.environ.get("BENCH_SIZES", "2000,5000,20000").split(",") if n]
REQUESTS = int(os.environ.get("BENCH_REQUESTS", "300"))
VALID_REQUESTS = int(os.environ.get("BENCH_VALID_REQUESTS", "20"))
WORKERS = os.cpu_count() + 1
SCHEMA = "api.bench.example"

# The zone validation that every route carried before it moved into the
# common part, as the generator wrote it after a route's head.
INLINE_VALIDATION = """\
    for z in set(oa_schema[{key}][{path}][{method}]):
        if z == 'uri':
            continue
        s = oa_schema[{key}][{path}][{method}][z].copy()
        if not s:
            continue
        if z in ['args', 'cookie', 'headers'] and 'properties' in s:
            d = {{}}
            if z == 'args':
                d = dict(request.query_params)
            elif z == 'cookie':
                d = dict(request.cookies)
            elif z == 'headers':
                d = dict(request.headers)
                if 'x-qwaf-oa-request-id' in d:
                    del d['x-qwaf-oa-request-id']
            r = oa_data_validation({path}, z, d, s)
            if not r[0]:
                resp = {{'zones': [{{'name': api_response_zone(z), 'value': base64.b64encode(r[1].encode()).decode('UTF-8')}}]}}
                return JSONResponse(status_code=422, content=resp, headers=response.headers)
        if z == 'body' and 'content' in s:
            rbody = False
            sbody = False
            is_required = False
            rct = str(request.headers.get('content-type')).split(';')[0]
            cts = tuple(str(ct) for ct in s['content'])
            try:
                rbody = json.loads(await request.body())
            except Exception:
                pass
            if rbody is False or not isinstance(rbody, dict):
                try:
                    rbody = dict(await request.form())
                    for k, v in rbody.copy().items():
                        try:
                            rbody[k] = json.loads(v)
                        except Exception:
                            pass
                except Exception:
                    pass
            for ct in cts:
                if rct.lower() == ct.lower() and 'schema' in s['content'][ct]:
                    sbody = s['content'][ct]['schema']
                    if 'required' in s and s['required']:
                        is_required = True
                    break
            if not sbody:
                for ct in cts:
                    if '*' not in ct:
                        continue
                    re_ct = ct.replace('.', '\\\\.').replace('+', '\\\\+').replace('*', '.*').lower()
                    if regex.match(re_ct, rct) and 'schema' in s['content'][ct]:
                        sbody = s['content'][ct]['schema']
                        if 'required' in s and s['required']:
                            is_required = True
                        break
            if not sbody:
                continue
            if not rbody:
                if is_required:
                    r = {required}
                    resp = {{'zones': [{{'name': api_response_zone(z), 'value': base64.b64encode(r.encode()).decode('UTF-8')}}]}}
                    return JSONResponse(status_code=422, content=resp, headers=response.headers)
                else:
                    continue
            r = oa_data_validation({path}, z, rbody, sbody)
            if not r[0]:
                resp = {{'zones': [{{'name': api_response_zone(z), 'value': base64.b64encode(r[1].encode()).decode('UTF-8')}}]}}
                return JSONResponse(status_code=422, content=resp, headers=response.headers)
    return
"""
CALL = "    return await oa_zones_validation(request, response, "


def document(operations, filters=False):
    """A document of `operations` operations, five per resource: a listing
    with query parameters, a creation with a JSON body, and a read, an update
    and a deletion under the item's path. With `filters`, the listing also
    takes a deepObject `filter` and names with brackets declared beside it,
    one of them a member of the object."""
    item = {"type": "object", "required": ["name"], "properties": {
        "name": {"type": "string", "maxLength": 64, "pattern": "^[A-Za-z0-9 _-]+$"},
        "tags": {"type": "array", "items": {"type": "string"}},
        "price": {"type": "number", "format": "double", "minimum": 0},
        "owner": {"type": "object", "properties": {"id": {"type": "integer"}, "email": {"type": "string",
                                                                                         "format": "email"}}}}}
    body = {"required": True, "content": {"application/json": {"schema": item}}}
    item_id = {"name": "itemId", "in": "path", "required": True, "schema": {"type": "integer", "format": "int64"}}
    listing = [
        {"name": "limit", "in": "query", "schema": {"type": "integer", "maximum": 100}},
        {"name": "q", "in": "query", "schema": {"type": "string", "pattern": "^[a-z]*$"}},
        {"name": "X-Trace-Id", "in": "header", "schema": {"type": "string", "format": "uuid"}}]
    if filters:
        listing += [
            {"name": "filter", "in": "query", "style": "deepObject", "explode": True, "schema": {
                "type": "object", "properties": {"status": {"type": "string", "enum": ["open", "closed"]},
                                                 "name": {"type": "string"}}}},
            {"name": "filter[status]", "in": "query", "schema": {"type": "string", "maxLength": 6}},
            {"name": "filter[name][eq]", "in": "query", "schema": {"type": "string", "maxLength": 16}}]
    paths = {}
    for r in range((operations + 4) // 5):
        paths[f"/v1/resource{r}/items"] = {"get": {"parameters": listing}, "post": {"requestBody": body}}
        paths[f"/v1/resource{r}/items/{{itemId}}"] = {
            "parameters": [item_id],
            "get": {"parameters": [item_id]},
            "put": {"parameters": [item_id], "requestBody": body},
            "delete": {}}
    return {"openapi": "3.0.3", "info": {"title": "bench", "version": "1"}, "paths": paths}


def inlined(text):
    """The application text as the generator wrote it before: each route's
    call of the zone validation replaced by the validation itself."""
    out = []
    for line in text.splitlines(keepends=True):
        if line.startswith(CALL):
            key, path, method = ast.literal_eval("(" + line[len(CALL):].rstrip().rstrip(")") + ")")
            required = f'Parameter "required" validation failed in path "{path}" (body)'
            out.append(INLINE_VALIDATION.format(key=repr(key), path=repr(path), method=repr(method),
                                                required=repr(required)))
        elif line.strip() != "gc.freeze()":
            out.append(line)
    return "".join(out)


def generate_document(directory, doc):
    """api.py and schemas.json of `doc`."""
    stored = directory / "openapi_schemas.json"
    stored.write_text(stored_file(entry(SCHEMA, doc)))
    log = RecordingLogger()
    published = orv_core.ns.oa_schemas_name
    orv_core.api_generator(str(stored), str(directory / "api.py"), str(directory / "schemas.json"), log)
    orv_core.ns.oa_schemas_name = published
    assert log.messages("error") == [], log.messages("error")


# ---------------------------------------------------------------- processes


def group(gunicorn):
    return [gunicorn.proc.pid] + gunicorn.workers()


def pss_mb(pids):
    return sum(proc_kb(f"/proc/{p}/smaps_rollup", "Pss") for p in pids) / 1024


def rss_mb(pids):
    return sum(proc_kb(f"/proc/{p}/status", "VmRSS") for p in pids) / 1024


def cpu_seconds(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def memory_budget_mb():
    if "BENCH_MEMORY_GB" in os.environ:
        return float(os.environ["BENCH_MEMORY_GB"]) * 1024
    return min(8 * 1024, 0.4 * proc_kb("/proc/meminfo", "MemAvailable") / 1024)


class Guard(threading.Thread):
    """Stops a run whose processes pass the budget, or when the machine runs
    short of memory."""

    def __init__(self, gunicorn, budget_mb, started):
        super().__init__(daemon=True)
        self.gunicorn, self.budget_mb, self.started = gunicorn, budget_mb, started
        self.floor_mb = 0.1 * proc_kb("/proc/meminfo", "MemTotal") / 1024
        self.stopped, self.done = None, threading.Event()

    def run(self):
        while not self.done.wait(0.2):
            held = rss_mb(group(self.gunicorn))
            available = proc_kb("/proc/meminfo", "MemAvailable") / 1024
            if held > self.budget_mb or available < self.floor_mb:
                why = "over the budget" if held > self.budget_mb else "the machine short of memory"
                self.stopped = (f"stopped after {time.monotonic() - self.started:.1f} s "
                                f"at {held / 1024:.1f} GB: {why}")
                self.gunicorn.stop()
                return


def settled(gunicorn, started, guard, idle=1.0, timeout=600):
    """The time until every worker has loaded the application: from the
    start until the workers have all been idle for `idle` seconds (loading
    is processor work). None when the run was stopped."""
    last = {}
    quiet_since = None
    while time.monotonic() - started < timeout and not guard.stopped:
        workers = gunicorn.workers()
        now = {p: cpu_seconds(p) for p in workers}
        busy = not workers or any(now[p] - last.get(p, -1) > 0.02 for p in workers)
        last = now
        if busy:
            quiet_since = None
        elif quiet_since is None:
            quiet_since = time.monotonic() - 0.25
        elif time.monotonic() - quiet_since >= idle:
            return quiet_since - started
        time.sleep(0.25)
    return None


def first_answer(gunicorn, started, guard, timeout=600):
    while time.monotonic() - started < timeout and not guard.stopped:
        if gunicorn.proc.poll() is not None:
            return None
        if gunicorn.answers():
            return time.monotonic() - started
        time.sleep(0.05)
    return None


def requests(port, key, operations, count):
    """`count` valid requests to random item routes from 8 clients; the
    median time of one."""
    resources = (operations + 4) // 5
    urls = [f"http://127.0.0.1:{port}/{key}/v1/resource{random.randrange(resources)}/items/{random.randrange(10**6)}"
            for _ in range(count)]

    def one(url):
        t = time.perf_counter()
        try:
            urllib.request.urlopen(url, timeout=60).read()
        except urllib.error.HTTPError as e:
            e.read()
        return time.perf_counter() - t

    with ThreadPoolExecutor(8) as pool:
        times = sorted(pool.map(one, urls))
    return times[len(times) // 2]


def serve(directory, operations, text, preload, workers, budget_mb):
    """One run: the row's figures, or where it stopped."""
    run_dir = Path(tempfile.mkdtemp(dir=directory))
    shutil.copy(directory / "schemas.json", run_dir / "schemas.json")
    (run_dir / "api.py").write_text(text.replace(str(directory / "schemas.json"), str(run_dir / "schemas.json")))
    port = free_port()
    orv_core.create_qaf(str(run_dir / "qaf.py"), str(run_dir / "logging.conf"), "127.0.0.1", port,
                        RecordingLogger())
    change = None if preload else (lambda argv: [a for a in argv if a != "--preload"])
    started = time.monotonic()
    gunicorn = Gunicorn(run_dir, run_dir / "logging.conf", port, workers=workers, argv_change=change, wait=False)
    guard = Guard(gunicorn, budget_mb, started)
    guard.start()
    row = {}
    try:
        row["first"] = first_answer(gunicorn, started, guard)
        row["ready"] = settled(gunicorn, started, guard) if row["first"] is not None else None
        if row["ready"] is not None:
            key = json.loads((run_dir / "schemas.json").read_text()).popitem()[0]
            row["p50"] = requests(port, key, operations, REQUESTS)
            row["pss"] = pss_mb(group(gunicorn))
            row["processes"] = len(group(gunicorn))
    finally:
        guard.done.set()
        gunicorn.stop()
        guard.join()
    row["stopped"] = guard.stopped or (None if row.get("pss") else "did not start: " + gunicorn.output.read_text()[-300:])
    shutil.rmtree(run_dir, ignore_errors=True)
    return row


def shown(row):
    if row.get("stopped"):
        return row["stopped"]
    return (f"first answer {row['first']:6.1f} s   all loaded {row['ready']:6.1f} s   "
            f"PSS {row['pss'] / 1024:6.2f} GB ({row['processes']} processes)   request p50 {row['p50'] * 1000:6.1f} ms")


def ratio(a, b, field):
    if a.get("stopped") or b.get("stopped"):
        return "n/a"
    return f"{a[field] / b[field]:.2f}"


# ---------------------------------------------------------------- requests on one worker

HOSTILE_CLIENTS = 16
HOSTILE_VALUE = "a" * 40 + "!"


def members_document(counts):
    """One operation per count: a JSON body of that many members, one of them
    checked by a pattern; and a query value checked by a pattern that
    backtracks without end on a crafted value."""
    paths = {}
    for n in counts:
        members = {f"member{i}": {"type": "string", "maxLength": 64} for i in range(n - 1)}
        members["code"] = {"type": "string", "pattern": "^[a-z]+$"}
        paths[f"/members{n}"] = {"post": {"requestBody": {"required": True, "content": {"application/json": {
            "schema": {"type": "object", "required": ["code"], "properties": members}}}}}}
    paths["/search"] = {"get": {"parameters": [
        {"name": "q", "in": "query", "schema": {"type": "string", "pattern": "^(a|a)+$"}}]}}
    return {"openapi": "3.0.3", "info": {"title": "bench", "version": "1"}, "paths": paths}


class Client:
    """One keep-alive connection; `send` gives (status, seconds)."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def send(self, method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        t = time.perf_counter()
        self.conn.request(method, path, body=body, headers=headers)
        response = self.conn.getresponse()
        response.read()
        return response.status, time.perf_counter() - t


def percentile(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(q * len(times)))]


def served_document(directory, doc):
    """gunicorn with one worker serving `doc`: (server, port, schema key)."""
    directory.mkdir()
    generate_document(directory, doc)
    port = free_port()
    orv_core.create_qaf(str(directory / "qaf.py"), str(directory / "logging.conf"), "127.0.0.1", port,
                        RecordingLogger())
    server = Gunicorn(directory, directory / "logging.conf", port, workers=1)
    return server, port, json.loads((directory / "schemas.json").read_text()).popitem()[0]


def cost_by_members(port, key, counts, requests=300):
    """The median time of a valid request to each operation, sent in turn."""
    client, body = Client(port), json.dumps({"code": "abc", "member0": "x"})
    for n in counts:  # the first request makes the operation's validator
        status, first = client.send("POST", f"/{key}/members{n}", body)
        assert status == 200, status
        print(f"  {n:5d} members: first request {first * 1000:7.1f} ms (its validator made)")
    times = {n: [] for n in counts}
    for _ in range(requests):
        for n in counts:
            status, seconds = client.send("POST", f"/{key}/members{n}", body)
            assert status == 200, status
            times[n].append(seconds)
    return {n: percentile(t, 0.5) for n, t in times.items()}


def benign_latency(port, key, requests=200):
    client, times = Client(port), []
    for _ in range(requests):
        status, seconds = client.send("GET", f"/{key}/search?q=aaaa")
        assert status == 200, status
        times.append(seconds)
    return percentile(times, 0.5), percentile(times, 0.9)


def under_hostile_load(port, key, measure, clients=HOSTILE_CLIENTS):
    """`measure()` while `clients` clients send hostile requests without
    pause; its result and the hostile answers by status."""
    stop, statuses, lock = threading.Event(), {}, threading.Lock()

    def hostile():
        client = Client(port)
        while not stop.is_set():
            try:
                status, _ = client.send("GET", f"/{key}/search?q={HOSTILE_VALUE}")
            except OSError as e:
                status = type(e).__name__
                client = Client(port)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=hostile) for _ in range(clients)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # every hostile client has a request under way
    try:
        return measure(), statuses
    finally:
        stop.set()
        for t in threads:
            t.join()


def one_worker(tmp):
    counts = (10, 1000)
    print(f"\nOne worker: requests against the size of a body schema, and a benign request beside "
          f"{HOSTILE_CLIENTS} hostile clients")
    server, port, key = served_document(Path(tmp) / "one-worker", members_document(counts))
    try:
        cost = cost_by_members(port, key, counts)
        for n in counts:
            print(f"  {n:5d} members: request p50 {cost[n] * 1000:6.2f} ms")
        print(f"  cost: 1000 members / 10 members = {cost[1000] / cost[10]:.2f}   (goal: at most 3)")
        alone = benign_latency(port, key)
        loaded, statuses = under_hostile_load(port, key, lambda: benign_latency(port, key))
        print(f"  benign request alone:                 p50 {alone[0] * 1000:7.1f} ms   p90 {alone[1] * 1000:7.1f} ms")
        print(f"  with {HOSTILE_CLIENTS} hostile clients:             p50 {loaded[0] * 1000:7.1f} ms   "
              f"p90 {loaded[1] * 1000:7.1f} ms   (goal: p50 under 100 ms)")
        print(f"  hostile answers: {dict(sorted(statuses.items(), key=str))}   (expected: all 422)")
        print(f"  benign latency: with hostile clients / alone = {loaded[0] / alone[0]:.2f}")
    finally:
        server.stop()


# ---------------------------------------------------------------- the pattern time of a request

BASE64 = "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"
HOSTILE_COUNTS = (0, 4, 16, 32)
VALUE_SIZES = (64 * 1024, 128 * 1024)

# The matcher as the application used it before: a request's pattern time
# counted on the matcher's own clock, the processor time of the whole worker.
PROCESS_CLOCK_SEARCH = """\
def pattern_search(pattern, text, anchored=False):
    budget = pattern_budget.get()
    if budget is None:
        budget = [PATTERN_TIME]
    compiled = compiled_pattern(pattern)
    start = thread_time()
    try:
        found = (compiled.match if anchored else compiled.search)(text, timeout=max(budget[0], 0.0))
    except TimeoutError:
        budget[0] = 0.0
        raise TimeoutError('Pattern {!r} could not be matched in time'.format(pattern)) from None
    budget[0] -= thread_time() - start
    return found is not None


"""


def on_process_clock(text):
    """The application text with the matcher of before."""
    start, end = text.index("def pattern_search("), text.index("def pattern_matches(")
    return text[:start] + PROCESS_CLOCK_SEARCH + text[end:]


# The request-time functions as they were before values were matched once and
# a match ran to its end: a match tried for a slice, then decided again in a
# child; numbers read in the interpreter's literal syntax; each match made anew.
SLICED_SEARCH = """\
PATTERN_SLICE = 0.02


def pattern_search(pattern, text, anchored=False):
    budget = pattern_budget.get()
    if budget is None:
        budget = [PATTERN_TIME]
    compiled = compiled_pattern(pattern)
    search = compiled.match if anchored else compiled.search
    start = thread_time()
    try:
        found = search(text, timeout=max(min(budget[0], PATTERN_SLICE), 0.0)) is not None
    except TimeoutError:
        found = None
    budget[0] -= thread_time() - start
    if found is None and budget[0] > PATTERN_TIME_SLACK:
        start = thread_time()
        found, spent = match_in_child(search, text, budget[0])
        budget[0] -= spent + thread_time() - start
    if found is None:
        budget[0] = 0.0
        raise TimeoutError('Pattern {!r} could not be matched in time'.format(pattern))
    return found
"""
TODAY_FUNCTIONS = {
    "pattern_search": SLICED_SEARCH,
    "parameter_value": """\
def parameter_value(v, schema):
    t = schema.get('type') if isinstance(schema, dict) else None
    if t == 'boolean' and v in ('true', 'false'):
        return v == 'true'
    if t in ['number', 'integer', 'boolean', 'array']:
        try:
            return ast.literal_eval(v)
        except Exception:
            pass
    return v
""",
    "field_value": """\
def field_value(v, schema):
    if isinstance(v, UploadFile):
        v = file_value(v, schema)
        if is_binary(schema):
            return v
    if is_string(schema):
        return v
    try:
        return json.loads(v)
    except Exception:
        return v
""",
    "zones_validation": """\
def zones_validation(path, operation, data, rct, oas30):
    pattern_budget.set([PATTERN_TIME])
    for z in set(operation):
        if z not in data:
            continue
        try:
            if z == 'body':
                message = body_validation(path, operation[z], rct, data[z], oas30)
            else:
                r = oa_data_validation(path, z, data[z], operation[z], zone_schema(path, z, operation[z], oas30))
                message = None if r[0] else r[1]
        except Exception as e:
            message = str(e)
        if message is not None:
            return z, message
    return None
""",
}


def with_functions(text, functions):
    """The application text with each top-level function of `functions`
    (name to its text) in place of its own."""
    for name, source in functions.items():
        start = text.index(f"\ndef {name}(") + 1
        end = text.index("\n\n\n", start) + 1
        text = text[:start] + source + text[end:]
    return text


def upload_document():
    """An upload whose base64 value a pattern checks, and the hostile search."""
    doc = members_document(())
    doc["paths"]["/upload"] = {"post": {"requestBody": {"required": True, "content": {"application/json": {
        "schema": {"type": "object", "required": ["data"], "properties": {
            "data": {"type": "string", "pattern": BASE64}}}}}}}}
    return doc


def valid_refusals(port, key, bodies):
    """Each body sent VALID_REQUESTS times: refusals and the median and
    longest time of a request, by size."""
    client, out = Client(port), {}
    for size, body in bodies.items():
        statuses, times = [], []
        for _ in range(VALID_REQUESTS):
            status, seconds = client.send("POST", f"/{key}/upload", body)
            statuses.append(status)
            times.append(seconds)
        out[size] = (sum(s == 422 for s in statuses), percentile(times, 0.5), max(times))
    return out


def pattern_time(tmp):
    print(f"\nOne worker: valid base64 values refused for pattern time beside hostile clients "
          f"({VALID_REQUESTS} requests of each size)")
    directory = Path(tmp) / "pattern-time"
    directory.mkdir()
    generate_document(directory, upload_document())
    texts = {"before": on_process_clock((directory / "api.py").read_text()), "now": (directory / "api.py").read_text()}
    bodies = {size: json.dumps({"data": base64.b64encode(os.urandom(size * 3 // 4)).decode()}) for size in VALUE_SIZES}
    rows = {}
    for name, text in texts.items():
        run_dir = directory / name
        run_dir.mkdir()
        shutil.copy(directory / "schemas.json", run_dir / "schemas.json")
        (run_dir / "api.py").write_text(text.replace(str(directory / "schemas.json"), str(run_dir / "schemas.json")))
        port = free_port()
        orv_core.create_qaf(str(run_dir / "qaf.py"), str(run_dir / "logging.conf"), "127.0.0.1", port,
                            RecordingLogger())
        server = Gunicorn(run_dir, run_dir / "logging.conf", port, workers=1)
        key = json.loads((run_dir / "schemas.json").read_text()).popitem()[0]
        try:
            for hostile in HOSTILE_COUNTS:
                rows[name, hostile], statuses = under_hostile_load(
                    port, key, lambda: valid_refusals(port, key, bodies), clients=hostile)
                print(f"  {name:6s} {hostile:2d} hostile clients: " + "   ".join(
                    f"{size // 1024:3d} KiB refused {refused:2d}/{VALID_REQUESTS} (p50 {p50 * 1000:6.0f} ms, "
                    f"max {longest * 1000:6.0f} ms)" for size, (refused, p50, longest) in rows[name, hostile].items())
                    + f"   hostile answers {dict(sorted(statuses.items(), key=str))}", flush=True)
        finally:
            server.stop()
    for hostile in HOSTILE_COUNTS:
        print(f"  refused with {hostile:2d} hostile clients, before / now: " + "   ".join(
            f"{size // 1024} KiB {rows['before', hostile][size][0]} / {rows['now', hostile][size][0]}"
            for size in VALUE_SIZES) + ("   (goal: now 0)" if hostile >= 16 else ""))


# ---------------------------------------------------------------- a long legitimate match

MATCH_SIZES = (1 << 20, 2 << 20)
MATCH_REQUESTS = int(os.environ.get("BENCH_MATCH_REQUESTS", "20"))


def processor_seconds(pid):
    """The processor time of a process and of the children it has reaped."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(stat[i]) for i in (11, 12, 13, 14)) / os.sysconf("SC_CLK_TCK")


def served_text(directory, name, text, schemas=None):
    """gunicorn with one worker serving the application `text` of the
    schemas file `schemas` (by default the one in `directory`): (server,
    port, key)."""
    schemas = schemas or directory / "schemas.json"
    run_dir = directory / name
    run_dir.mkdir()
    shutil.copy(schemas, run_dir / "schemas.json")
    (run_dir / "api.py").write_text(text.replace(str(schemas), str(run_dir / "schemas.json")))
    port = free_port()
    orv_core.create_qaf(str(run_dir / "qaf.py"), str(run_dir / "logging.conf"), "127.0.0.1", port, RecordingLogger())
    server = Gunicorn(run_dir, run_dir / "logging.conf", port, workers=1)
    return server, port, json.loads((run_dir / "schemas.json").read_text()).popitem()[0]


def interleaved_cost(sends, requests):
    """Each send() of `sends` (name to (server, send)) `requests` times, in
    turn, so that the load of the machine falls on them alike: by name, the
    median time of a request and the processor time of the server's worker
    per request (its reaped children's included), in seconds."""
    for _, send in sends.values():
        send()  # the operation's validator made
    workers = {name: server.workers()[0] for name, (server, _) in sends.items()}
    # On one processor alike, so that none runs on a faster or idler one.
    cpu = min(os.sched_getaffinity(0))
    for worker in workers.values():
        os.sched_setaffinity(worker, {cpu})
    times, before = {name: [] for name in sends}, {name: processor_seconds(w) for name, w in workers.items()}
    order = list(sends)
    for _ in range(requests):
        for name in order:
            times[name].append(sends[name][1]())
        order.reverse()  # neither goes first each time
    return {name: (percentile(times[name], 0.5), (processor_seconds(workers[name]) - before[name]) / requests)
            for name in sends}


def long_match(tmp):
    print(f"\nOne worker: the processor time of a valid request whose 1 MiB or 2 MiB base64 value a pattern "
          f"checks ({MATCH_REQUESTS} requests of each size, nothing else on the worker)")
    directory = Path(tmp) / "long-match"
    directory.mkdir()
    generate_document(directory, upload_document())
    now = (directory / "api.py").read_text()
    texts = {"previous": on_process_clock(with_functions(now, TODAY_FUNCTIONS)),
             "today": with_functions(now, TODAY_FUNCTIONS), "now": now}
    bodies = {size: json.dumps({"data": base64.b64encode(os.urandom(size * 3 // 4)).decode()}) for size in MATCH_SIZES}
    compiled = regex.compile(BASE64)
    for size, body in bodies.items():
        start = time.thread_time()
        compiled.match(json.loads(body)["data"])
        print(f"  {size >> 20} MiB: the match alone, in this process: {(time.thread_time() - start) * 1000:6.1f} ms")
    servers, refused = {name: served_text(directory, name, text) for name, text in texts.items()}, {}
    try:
        def sender(name, body):
            server, port, key = servers[name]
            client = Client(port)

            def send():
                status, seconds = client.send("POST", f"/{key}/upload", body)
                refused[name] = refused.get(name, 0) + (status == 422)
                return seconds
            return server, send

        rows = {}
        for size, body in bodies.items():
            costs = interleaved_cost({name: sender(name, body) for name in texts}, MATCH_REQUESTS)
            for name, (p50, cpu) in costs.items():
                rows[name, size] = cpu
                print(f"  {name:8s} {size >> 20} MiB: processor time {cpu * 1000:6.1f} ms per request   "
                      f"(p50 {p50 * 1000:6.1f} ms)   refused for time {refused.pop(name, 0)}/{MATCH_REQUESTS + 1}",
                      flush=True)
    finally:
        for server, _, _ in servers.values():
            server.stop()
    for size in MATCH_SIZES:
        print(f"  {size >> 20} MiB: processor time now / previous = {rows['now', size] / rows['previous', size]:.2f}"
              f" (goal: at most 1)   now / today = {rows['now', size] / rows['today', size]:.2f}")


# ---------------------------------------------------------------- the application of another build

# The generation of the application by another build, in a process of its
# own: argv[1] the stored schemas, argv[2] the directory of api.py and
# schemas.json.
GENERATE = """\
import logging, sys
import orv_core
directory = sys.argv[2]
orv_core.api_generator(sys.argv[1], directory + '/api.py', directory + '/schemas.json', logging.getLogger('bench'))
"""


def generated_by(build, directory, doc):
    """(api.py, schemas.json) as the build directory `build` generates them
    for `doc`, in `directory`, which this makes."""
    import subprocess

    directory.mkdir()
    stored = directory / "openapi_schemas.json"
    stored.write_text(stored_file(entry(SCHEMA, doc)))
    subprocess.run([sys.executable, "-c", GENERATE, str(stored), str(directory)], check=True,
                   env=dict(os.environ, PYTHONPATH=os.path.abspath(build)))
    return (directory / "api.py").read_text(), directory / "schemas.json"


def previous_application(directory, doc):
    """(api.py, schemas.json) as the build BENCH_PREVIOUS_BUILD generates them for `doc`."""
    return generated_by(os.environ["BENCH_PREVIOUS_BUILD"], directory / "previous-build", doc)


# ---------------------------------------------------------------- the cost per request on a large document

COST_OPERATIONS = int(os.environ.get("BENCH_COST_OPERATIONS", "5000"))
COST_REQUESTS = int(os.environ.get("BENCH_COST_REQUESTS", "1000"))
TRACE = "123e4567-e89b-12d3-a456-426614174000"


def large_document_cost(tmp):
    previous = os.environ.get("BENCH_PREVIOUS_BUILD")
    base = "base" if previous else "today"
    print(f"\nOne worker: the cost of a request on a document of {COST_OPERATIONS} operations, with the request-time "
          f"functions {'of BENCH_PREVIOUS_BUILD (base)' if previous else 'as they were (today)'} and now "
          f"({COST_REQUESTS} requests of each kind)")
    directory = Path(tmp) / "large-cost"
    directory.mkdir()
    doc = document(COST_OPERATIONS, filters=True)
    generate_document(directory, doc)
    now = (directory / "api.py").read_text()
    if previous:
        base_text, base_schemas = previous_application(directory, doc)
        texts = {base: (base_text, base_schemas), "now": (now, None)}
    else:
        texts = {base: (with_functions(now, TODAY_FUNCTIONS), None), "now": (now, None)}
    item = json.dumps({"name": "Widget 7", "price": 9.5, "tags": ["a", "b"], "owner": {"id": 3, "email": "a@b.example"}})
    kinds = {
        "listing": ("GET", "/v1/resource{r}/items?limit=10&q=abc", None, {"X-Trace-Id": TRACE}),
        "creation": ("POST", "/v1/resource{r}/items", item, {"Content-Type": "application/json"}),
        "read": ("GET", "/v1/resource{r}/items/{r}", None, {}),
        "filtered": ("GET", "/v1/resource{r}/items?limit=10&filter[status]=open&filter[name][eq]=widget"
                            "&filter[name]=w", None, {"X-Trace-Id": TRACE}),
    }
    resources = (COST_OPERATIONS + 4) // 5
    servers = {name: served_text(directory, name, text, schemas) for name, (text, schemas) in texts.items()}
    try:
        def sender(name, method, path, body, headers):
            server, port, key = servers[name]
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

            def send():
                r = random.randrange(resources)
                t = time.perf_counter()
                conn.request(method, f"/{key}" + path.format(r=r), body=body, headers=headers)
                response = conn.getresponse()
                response.read()
                assert response.status == 200, (name, path, response.status)
                return time.perf_counter() - t
            return server, send

        rows = {}
        for kind, request in kinds.items():
            costs = interleaved_cost({name: sender(name, *request) for name in texts}, COST_REQUESTS)
            for name, (p50, cpu) in costs.items():
                rows[name, kind] = p50, cpu
                print(f"  {name:6s} {kind:9s} p50 {p50 * 1000:6.2f} ms   processor time {cpu * 1000:6.2f} ms per request",
                      flush=True)
    finally:
        for server, _, _ in servers.values():
            server.stop()
    for kind in kinds:
        print(f"  {kind:9s} now / {base}: p50 {rows['now', kind][0] / rows[base, kind][0]:.2f}   processor time "
              f"{rows['now', kind][1] / rows[base, kind][1]:.2f}   (goal: at most 1.1)")


def main():
    budget_mb = memory_budget_mb()
    with tempfile.TemporaryDirectory(prefix="bench-apifw-") as tmp:
        # The generator restarts api_firewall after installing api.py: the
        # tests' stand-in for the service manager takes the call.
        os.environ["PATH"] = f"{FakeService.BIN}:{os.environ['PATH']}"
        os.environ["ORV_TEST_SERVICE_LOG"] = str(FakeService(Path(tmp)).log_file)
        one_worker(tmp)
        pattern_time(tmp)
        long_match(tmp)
        large_document_cost(tmp)
        print(f"\nAPI firewall, large schema sets: N = {WORKERS} workers, memory budget {budget_mb / 1024:.1f} GB, "
              f"{REQUESTS} requests before memory is taken")
        for operations in SIZES:
            directory = Path(tmp) / str(operations)
            directory.mkdir()
            generate_document(directory, document(operations))
            now_text = (directory / "api.py").read_text()
            before_text = inlined(now_text)
            print(f"\n{operations} operations: api.py {len(before_text.encode()) / 1e6:.1f} MB before, "
                  f"{len(now_text.encode()) / 1e6:.1f} MB now")
            rows = {}
            for name, text, preload in (("before", before_text, False), ("now", now_text, True)):
                for workers in (1, WORKERS):
                    rows[name, workers] = row = serve(directory, operations, text, preload, workers, budget_mb)
                    print(f"  {name:6s} {workers:2d} worker{'s' if workers > 1 else ' '}  {shown(row)}", flush=True)
            print(f"  memory:   now with {WORKERS} workers / before with 1 worker = "
                  f"{ratio(rows['now', WORKERS], rows['before', 1], 'pss')}   (goal: under 2)")
            print(f"  start-up: now with {WORKERS} workers / now with 1 worker = "
                  f"{ratio(rows['now', WORKERS], rows['now', 1], 'ready')}   (goal: about 1; before: "
                  f"{ratio(rows['before', WORKERS], rows['before', 1], 'ready')})")


if __name__ == "__main__":
    main()
