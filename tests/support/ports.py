"""Loopback ports for the suite's servers and for the service it runs.

A port that the system hands out for port 0 comes from its ephemeral range;
let go before its server binds it, it can meanwhile become the local end of
any outgoing connection on the machine, or another test process's port, and
the server then fails with "Address already in use". The ports here come
from outside that range, where the system hands out nothing of its own; each
test process (pytest-xdist worker) takes them in turn from a slice of its
own, and each is checked free when handed out.

    port = free_port()
    ml, api, mgmt = free_ports(3)
"""
from __future__ import annotations

import os
import random
import re
import socket
import threading
from pathlib import Path

HOST = "127.0.0.1"
SLICES = 64          # test processes with slices of their own
LOWEST = 10000       # below: the machine's own services' usual ports


def _span():
    """The larger stretch of ports outside the ephemeral range, or None."""
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        return None
    below, above = (LOWEST, low), (high + 1, 65536)
    start, end = max(below, above, key=lambda s: s[1] - s[0])
    return (start, end) if end - start >= SLICES * 32 else None


def _slice():
    span = _span()
    if span is None:
        return None
    worker = re.fullmatch(r"gw(\d+)", os.environ.get("PYTEST_XDIST_WORKER", "gw0"))
    size = (span[1] - span[0]) // SLICES
    first = span[0] + (int(worker.group(1)) if worker else 0) % SLICES * size
    return range(first, first + size)


_ports = _slice()
_next = random.randrange(len(_ports)) if _ports else 0
_lock = threading.Lock()


def _free_now(port):
    with socket.socket() as s:
        try:
            s.bind((HOST, port))
        except OSError:
            return False
    return True


def free_ports(n):
    """`n` distinct loopback ports with nothing bound to them."""
    if _ports is None:
        return _ephemeral(n)
    global _next
    got = []
    with _lock:
        for _ in range(len(_ports)):
            port = _ports[_next]
            _next = (_next + 1) % len(_ports)
            if port not in got and _free_now(port):
                got.append(port)
                if len(got) == n:
                    return got
    raise RuntimeError(f"no {n} free ports in {_ports}")


def free_port():
    """A loopback port with nothing bound to it: connections to it are
    refused until a server takes it."""
    return free_ports(1)[0]


def _ephemeral(n):
    """The system's picks, each socket held until all are picked so that no
    port comes twice: where there is no room outside the ephemeral range."""
    held = [socket.socket() for _ in range(n)]
    try:
        for s in held:
            s.bind((HOST, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()
