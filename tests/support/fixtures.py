"""Fixtures shared by every test module."""
import logging
import queue

import pytest


class RecordingLogger:
    """A logger that records (method, message) pairs, as the service's
    logger "MAIN" would receive them."""

    def __init__(self):
        self.records = []

    def info(self, msg):
        self.records.append(("info", msg))

    def warning(self, msg):
        self.records.append(("warning", msg))

    def error(self, msg):
        self.records.append(("error", msg))

    def messages(self, method=None):
        return [m for k, m in self.records if method is None or k == method]


@pytest.fixture
def log():
    return RecordingLogger()


@pytest.fixture
def core():
    import orv_core

    return orv_core


@pytest.fixture
def drain_events(core):
    """Returns a function that takes every event record waiting on q_ec."""

    def drain():
        out = []
        while True:
            try:
                out.append(core.q_ec.get_nowait())
            except queue.Empty:
                return out

    drain()
    return drain


@pytest.fixture
def fast_waits(core):
    """Shortens the service's fixed waits (3 s, 5 s, 10 s) a hundredfold (on
    a slower build, by less: its work takes longer within them)."""
    old = core.settings.wait_scale
    core.settings.wait_scale = 0.01 * waits.FACTOR
    yield
    core.settings.wait_scale = old


@pytest.fixture
def set_setting(core):
    """Sets settings of orv_core for one test: set_setting(name=value, ...);
    each is restored afterwards."""
    old = {}

    def set_(**values):
        for name, value in values.items():
            old.setdefault(name, getattr(core.settings, name))
            setattr(core.settings, name, value)

    yield set_
    for name, value in old.items():
        setattr(core.settings, name, value)


# ---- HTTP back end and service manager -----------------------------------
# The back end and the `service` stand-in are real: the product talks to the
# first over TCP and spawns the second from PATH.

import json as _json
import os as _os
from pathlib import Path as _Path

from support import waits
from support.backend import Backend, make_self_signed_cert


@pytest.fixture
def backend():
    """A started loopback HTTP server (see support.backend.Backend): .url,
    .port, .script(path, ...), .default(...), .requests, .wait_for(n)."""
    with Backend() as b:
        yield b


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory):
    """(certfile, keyfile) of a self-signed certificate for 127.0.0.1."""
    return make_self_signed_cert(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture
def tls_backend(tls_cert):
    """Like `backend`, serving HTTPS with the self-signed `tls_cert`."""
    with Backend(certfile=tls_cert[0], keyfile=tls_cert[1]) as b:
        yield b


def _service_stand_in():
    """A directory holding bin/service as the tests run it: by this
    interpreter itself, without its site packages, and without what a
    sanitized run preloads into the service and so into the commands it
    runs. The service asks for a status every cycle; through the first
    python3 on PATH (a version manager's shim) that call took a quarter of
    a second, and with the sanitizers preloaded a whole one."""
    import atexit
    import shutil
    import sys
    import tempfile

    directory = _Path(tempfile.mkdtemp(prefix="orv-test-bin-"))
    atexit.register(shutil.rmtree, directory, True)
    source = (_Path(__file__).resolve().parent / "bin" / "service").read_text()
    stand_in = directory / "service"
    stand_in.write_text(f"#!/usr/bin/env -S -u LD_PRELOAD -u PYTHONMALLOC {sys.executable} -S\n"
                        + source.split("\n", 1)[1])
    stand_in.chmod(0o755)
    return directory


class FakeService:
    """The `service` command first on PATH, recording its calls."""

    BIN = _service_stand_in()

    def __init__(self, tmp_path):
        self.log_file = tmp_path / "service-calls.log"
        self.rc_file = tmp_path / "service-rc"
        self.hung_file = tmp_path / "service-hung"
        self._rules = {}

    def calls(self):
        """Argument lists of every call so far, in order."""
        if not self.log_file.exists():
            return []
        return [_json.loads(line) for line in self.log_file.read_text().splitlines() if line.strip()]

    def set_exit(self, code, args_prefix=None):
        """Exit with `code` when the arguments begin with `args_prefix` (a
        list, or a text split at spaces); None: every call no prefix matches.
        A negative code -N ends the command by signal N."""
        self._set_rule(args_prefix, {"code": code})

    def set_run(self, argv, args_prefix=None):
        """Run the program `argv` (a list, no shell) when the arguments begin
        with `args_prefix`, and exit with its status."""
        self._set_rule(args_prefix, {"run": list(argv)})

    def set_hang(self, args_prefix=None, seconds=None):
        """Hang, with a child of its own hanging too, when the arguments
        begin with `args_prefix`, for `seconds` (None: the stand-in's 30 s);
        see hung()."""
        self._set_rule(args_prefix, {"hang": str(self.hung_file), **({"seconds": seconds} if seconds else {})})

    def hung(self):
        """(pid, pid of its child) of each call that hung so far."""
        if not self.hung_file.exists():
            return []
        # A line is whole once its newline is written.
        return [tuple(int(p) for p in line.split()) for line in self.hung_file.read_text().splitlines(True)
                if line.endswith("\n")]

    def _set_rule(self, args_prefix, answer):
        if isinstance(args_prefix, str):
            args_prefix = args_prefix.split()
        self._rules[tuple(args_prefix) if args_prefix else None] = answer
        lines = [_json.dumps({**a, "prefix": list(p) if p else None}) for p, a in self._rules.items()]
        self.rc_file.write_text("\n".join(lines) + "\n")

    def wait_calls(self, n, timeout=15.0):
        """Waits until at least n calls were made; returns them."""
        import time

        deadline = waits.deadline(timeout)
        while True:
            got = self.calls()
            if len(got) >= n or time.monotonic() > deadline:
                return got
            time.sleep(0.02)


@pytest.fixture
def fake_service(tmp_path, monkeypatch):
    fake = FakeService(tmp_path)
    monkeypatch.setenv("PATH", f"{FakeService.BIN}{_os.pathsep}{_os.environ.get('PATH', '')}")
    monkeypatch.setenv("ORV_TEST_SERVICE_LOG", str(fake.log_file))
    monkeypatch.setenv("ORV_TEST_SERVICE_RC_FILE", str(fake.rc_file))
    return fake


@pytest.fixture
def run(tmp_path, request):
    """Makes the whole service's runs in tmp_path (support.service_run):
    run(api_url, **kw) gives a ServiceRun; each is stopped after the test.
    A failed test's report shows the end of each run's log."""
    from support.service_run import ServiceRun

    runs = request.node.service_runs = []

    def make(api_url, **kw):
        runs.append(ServiceRun(tmp_path, api_url, **kw))
        return runs[-1]

    yield make
    for r in runs:
        r.stop()


@pytest.fixture
def real_nginx(tmp_path):
    """A real nginx (support.nginx.Nginx) under tmp_path, configured but not
    started; stopped after the test."""
    from support.nginx import Nginx

    ngx = Nginx(tmp_path)
    yield ngx
    ngx.stop()


@pytest.fixture(scope="session")
def memcached_process():
    """A private memcached for this test session, stopped at its end."""
    from support.memcache import Memcached

    server = Memcached()
    yield server
    server.stop()


@pytest.fixture
def memcached_server(memcached_process):
    """The session's memcached, emptied for each test: a value an earlier
    test stored under the same address is never this test's answer."""
    memcached_process.flush()
    return memcached_process


@pytest.fixture
def memcached(core, memcached_server):
    """The session's memcached, which the product's GeoIP cache uses for the
    test's length: its get, set and ttl read and write it."""
    s = core.settings
    saved = s.memcached_host, s.memcached_port
    s.memcached_host, s.memcached_port = "127.0.0.1", memcached_server.port
    yield memcached_server
    s.memcached_host, s.memcached_port = saved


@pytest.fixture
def geo_service(core, tls_backend, tls_cert):
    """The geolocation services played by `tls_backend`: geo_host points at it
    and its certificate is trusted through ca_file."""
    s = core.settings
    old = s.geo_host, s.ca_file
    s.geo_host, s.ca_file = f"127.0.0.1:{tls_backend.port}", tls_cert[0]
    yield tls_backend
    s.geo_host, s.ca_file = old
