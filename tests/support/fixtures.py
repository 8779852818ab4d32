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
    """Shortens the service's fixed waits (3 s, 5 s, 10 s) a hundredfold."""
    old = core.settings.wait_scale
    core.settings.wait_scale = 0.01
    yield
    core.settings.wait_scale = old
