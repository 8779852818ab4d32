"""How long a test waits for an event.

Every wait of the suite ends as soon as its event happens (a log line, an
answer, a process state); its deadline only says when to give up. The
deadlines follow the build under test: the sanitizer build runs several
times slower, so `make test-sanitize` sets ORV_TEST_WAIT_FACTOR and each
deadline is multiplied by it. A passing run costs no more for it.

Only deadlines scale: a test that checks that nothing happens for a while,
or that the service acts within one of its own limits, keeps its seconds.
"""

import os
import time

FACTOR = float(os.environ.get("ORV_TEST_WAIT_FACTOR") or 1)


def seconds(timeout):
    """A wait's deadline, in seconds, on this build."""
    return timeout * FACTOR


def deadline(timeout):
    """The monotonic time at which a wait of `timeout` seconds gives up."""
    return time.monotonic() + timeout * FACTOR


def wait_until(predicate, timeout=30, interval=0.05, what=None):
    """Calls `predicate` until it returns a true value, which it returns;
    raises AssertionError once the scaled deadline has passed."""
    end = deadline(timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {seconds(timeout):g} s" + (f" waiting for {what}" if what else ""))
        time.sleep(interval)
