"""The shared state created when the core module is imported."""
import json
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest

from support import waits
from support.service_run import stop_process

ZONES = ["uri", "args", "ua", "cookie", "referer", "other_headers", "body"]


def test_constants_and_lists(core):
    assert core.zones == ZONES
    assert core.b64_zones == ["uri", "args", "cookie", "other_headers", "body"]
    assert core.kv_zone == ["args", "cookie", "other_headers", "body"]
    assert core.dyn_err_response == bytes.fromhex("7B22737461747573223A20226572726F72227D")
    assert json.loads(core.dyn_err_response) == {"status": "error"}
    for name, value in [("oa_processing_timeout", 5), ("ai_processing_timeout", 60),
                        ("ai_response_timeout", 90), ("orv_geoip_resp_timeout", 2),
                        ("limit_body", 5120), ("limit_data_kt", 51200)]:
        assert getattr(core, name) == value and type(getattr(core, name)) is int
    assert core.geocc_api_uri.startswith("https://") and core.geocc_api_uri.endswith("/geocc/v1?")
    assert core.geoip_api_uri.startswith("https://") and core.geoip_api_uri.endswith("/geoip/v3?")
    assert core.cpu_count == os.sysconf("SC_NPROCESSORS_ONLN")


def test_server_classes(core):
    import socketserver

    assert core.MLServer.__bases__ == (socketserver.ThreadingMixIn, socketserver.TCPServer)
    assert core.MGMTServer.__bases__ == (socketserver.ThreadingMixIn, socketserver.TCPServer)
    assert core.MLHandler.__bases__ == (socketserver.BaseRequestHandler,)
    assert core.MGMTHandler.__bases__ == (socketserver.BaseRequestHandler,)
    assert (core.MLServer.timeout, core.MLServer.allow_reuse_address) == (90, True)
    assert core.MGMTServer.allow_reuse_address is True
    # Both listen with the system's usual backlog.
    assert core.MLServer.request_queue_size == core.MGMTServer.request_queue_size == socket.SOMAXCONN

    ml = core.MLServer(True, ["a"], [{}], [{}], ["a"], "k", "u", {}, {}, {"User-Agent": "x"},
                       "127.0.0.1", 0, "/tmp", None, False)
    try:
        assert ml.RequestHandlerClass is core.MLHandler
        assert (ml.is_predicting, ml.models_vh, ml.key, ml.req_tmp_dir, ml.debug) == (True, ["a"], "k", "/tmp", False)
        assert ml.socket.getsockopt(1, 2) == 1  # SO_REUSEADDR
        port = ml.server_address[1]
        with pytest.raises(OSError):
            core.MLServer(True, [], [], [], [], "k", "u", {}, {}, {}, "127.0.0.1", port, "/tmp", None, False)
    finally:
        ml.server_close()
    mg = core.MGMTServer(key="k", geo_token="t", sys_proxy={}, headers={}, mgmt_server_host="127.0.0.1",
                         mgmt_server_port=0, log=None, debug=True)
    try:
        assert mg.RequestHandlerClass is core.MGMTHandler and mg.geo_token == "t"
    finally:
        mg.server_close()


@pytest.mark.parametrize("server, handler, parameters", [
    ("MLServer", "MLHandler", "is_predicting models_vh rf vect mlvh_list key set_kt_data_uri sys_proxy api_proxy "
                              "headers ml_server_host ml_server_port req_tmp_dir log debug"),
    ("MGMTServer", "MGMTHandler", "key geo_token sys_proxy headers mgmt_server_host mgmt_server_port log debug"),
])
def test_server_parameters(core, server, handler, parameters):
    signature = getattr(core, server).__init__.__doc__.splitlines()[0]
    assert re.findall(r"(\w+): object", signature) == ["self", *parameters.split(), "handler_class"]
    assert signature.endswith(f"handler_class: object = <class 'orv_core.{handler}'>) -> None")


@pytest.mark.parametrize("server", ["MLServer", "MGMTServer"])
def test_a_burst_of_connections_waits_in_the_backlog(core, log, server):
    # The firewall opens a connection per request; while the accept loop is
    # busy, a burst of them waits to be accepted (the largest ordinary burst
    # is far smaller than the system's backlog).
    if server == "MLServer":
        s = core.MLServer(False, [], [], [], [], "k", "u", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)
    else:
        s = core.MGMTServer("k", "", {}, {}, "127.0.0.1", 0, log, False)
    clients = []
    try:
        for _ in range(300):  # not served yet: every one waits in the backlog
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(s.server_address)
            clients.append(c)
        deadline = waits.deadline(10)
        pending = list(clients)
        while pending and time.monotonic() < deadline:
            time.sleep(0.05)
            pending = [c for c in pending if not _connected(c)]
        assert not pending, f"{len(pending)} of 300 connections never reached the server"
    finally:
        for c in clients:
            c.close()
        s.server_close()


def _connected(sock):
    try:
        sock.getpeername()
        return True
    except OSError:
        return False


def _child_view(core, q):
    df = core.ns.kt_data_df
    q.put((list(df.columns), len(df), core.ns.oa_schemas_name, core.manager is not None))


def test_namespace_seen_from_forked_child(core):
    ctx = multiprocessing.get_context("fork")
    q = ctx.Queue()
    p = ctx.Process(target=_child_view, args=(core, q))
    p.start()
    cols, rows, names, has_manager = q.get(timeout=30)
    p.join(30)
    assert (cols, rows, names, has_manager) == (ZONES, 0, {}, True)


def _child_reads_then_waits(core, q, go):
    first = core.ns.kt_data_df
    q.put(len(first))
    go.wait(30)
    first["uri"] = "changed"  # a reader's own copy
    q.put((len(first), len(core.ns.kt_data_df)))


def test_update_kt_data_df(core):
    ctx = multiprocessing.get_context("fork")
    q, go = ctx.Queue(), ctx.Event()
    old = core.ns.kt_data_df
    try:
        p = ctx.Process(target=_child_reads_then_waits, args=(core, q, go))
        p.start()
        assert q.get(timeout=30) == 0
        new = pd.DataFrame([{z: z + "1" for z in ZONES} | {"vhost": "a"}])
        core.update_kt_data_df(new)
        go.set()
        assert q.get(timeout=30) == (0, 1)  # the early copy stays as it was
        p.join(30)
        assert core.ns.kt_data_df.equals(new)
        with pytest.raises(Exception):
            core.update_kt_data_df(lambda: None)  # cannot be handed to the manager
        assert core.ns.kt_data_df.equals(new)
    finally:
        core.update_kt_data_df(old)


def test_calls_into_a_stopped_manager_end_at_the_limit(core, log, drain_events, set_setting, capsys):
    """The service's calls into the shared state wait for its manager at most
    shared_state_timeout; an answer given up on is never taken for a later
    call's."""
    set_setting(shared_state_timeout=0.5)
    core.ns.oa_schemas_name = ("shop.test",)
    manager = core.manager._process.pid
    stop_process(manager)
    try:
        started = time.monotonic()
        core.log_processing(log, "info", "misc", "while stopped")
        assert core.oa_schema_name_selection("shop.test", log) == ""
        waited = time.monotonic() - started
    finally:
        os.kill(manager, signal.SIGCONT)
    out = capsys.readouterr().out
    assert waited < 4  # three calls of 0.5 s (the selection logs its error), not a wait for the manager
    assert out == 2 * (
        "An error occurred while storing event to queue: the shared state did not answer within 0.5 s\n")
    assert log.messages("error") == [
        "An error occurred while selecting OpenAPI schema for shop.test while processing the request: "
        "the shared state did not answer within 0.5 s"]
    # The manager answers again; each call gets its own answer (the put sent
    # before the time-out still lands).
    assert core.oa_schema_name_selection("shop.test", log) == "shop.test"
    core.log_processing(log, "info", "misc", "after")
    deadline = waits.deadline(10)
    events = []
    while len(events) < 2 and time.monotonic() < deadline:
        events += drain_events()
    assert sorted(e[5] for e in events)[:2] == ["after", "while stopped"]
    core.ns.oa_schemas_name = {}


def test_semaphore_counts_twice_the_processors(core):
    n = 2 * core.cpu_count
    taken = [core.ai_semaphore.acquire(timeout=1) for _ in range(n)]
    try:
        assert all(taken)
        assert core.ai_semaphore.acquire(timeout=0.1) is False
    finally:
        for _ in range(n):
            core.ai_semaphore.release()


def test_import_starts_exactly_one_manager(tmp_path):
    # A fresh interpreter: importing twice, and from a forked child, keeps one manager.
    script = textwrap.dedent("""
        import importlib, multiprocessing, os, sys
        import orv_core
        first = orv_core.manager
        del sys.modules["orv_core"]
        import orv_core as again
        import orv
        pid = os.fork()
        if pid == 0:
            import orv_core as child
            os._exit(0 if child.manager is first else 1)
        _, status = os.waitpid(pid, 0)
        print(len(multiprocessing.active_children()), again.manager is first, status)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env=os.environ)
    assert out.stdout.split() == ["1", "True", "0"], out.stderr
