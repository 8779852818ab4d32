import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

pytest_plugins = ["support.fixtures"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_sanitized(reason): skipped in the sanitizer run (ORV_SANITIZED set), for the reason given")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("ORV_SANITIZED"):
        return
    for item in items:
        marker = item.get_closest_marker("not_sanitized")
        if marker:
            item.add_marker(pytest.mark.skip(reason="not under the sanitizers: " + marker.args[0]))
