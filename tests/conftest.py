import collections
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from support import waits  # noqa: E402

pytest_plugins = ["support.fixtures"]


@pytest.hookimpl(tryfirst=True)  # before the timeout plugin reads its limit
def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_sanitized(reason): skipped in the sanitizer run (ORV_SANITIZED set), for the reason given")
    # A test's whole time follows the build, as its waits do.
    if config.getoption("timeout", None) is None and config.getini("timeout"):
        config.option.timeout = float(config.getini("timeout")) * waits.FACTOR


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("ORV_SANITIZED"):
        return
    for item in items:
        marker = item.get_closest_marker("not_sanitized")
        if marker:
            item.add_marker(pytest.mark.skip(reason="not under the sanitizers: " + marker.args[0]))


# The end of the service's log, for a test that failed while it ran (a wait
# that gave up says what it waited for, not what the service did meanwhile).
LOG_TAIL_LINES = 60


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed:
        for run in getattr(item, "service_runs", ()):
            if run.log_file.exists():  # read through, keeping only its end: a load test's log is long
                with open(run.log_file, errors="replace") as log:
                    tail = collections.deque(log, maxlen=LOG_TAIL_LINES)
                report.sections.append((f"the end of the service's log {run.log_file}", "".join(tail)))
