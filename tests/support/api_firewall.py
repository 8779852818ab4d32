"""The generated API firewall served for real: gunicorn with uvicorn workers,
started with the command line of the shipped api_firewall unit, on a free
loopback port."""
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from support import waits
from support.service_run import children_of

UNIT = Path(__file__).resolve().parents[2] / "deploy" / "api_firewall.service"
UNIT_APP_DIR = "/etc/nginx/qwaf/qaf"
UNIT_CACHE_DIR = "/var/cache/qwaf/qaf"
GUNICORN = Path(sys.executable).parent / "gunicorn"
# The unit's byte-code cache, shared by the servers of the tests: the
# libraries' byte code is written there once, not at every server's start.
CACHE_DIR = Path(tempfile.gettempdir()) / f"orv-api-firewall-cache-{os.getuid()}"


def unit_lines(key):
    return [l[len(key) + 1:] for l in UNIT.read_text().splitlines() if l.startswith(key + "=")]


def unit_command(app_dir):
    """ExecStart of the unit with the application directory moved and the
    project's own gunicorn."""
    (line,) = unit_lines("ExecStart")
    argv = shlex.split(line.replace(UNIT_APP_DIR, str(app_dir)))
    assert argv[0].endswith("/gunicorn")
    return [str(GUNICORN)] + argv[1:]


def unit_environment(cache_dir):
    """The unit's environment, with its cache directory moved."""
    env = {}
    for line in unit_lines("Environment"):
        name, _, value = line.partition("=")
        env[name] = value.replace(UNIT_CACHE_DIR, str(cache_dir))
    return env


def moved_log_config(log_dir, log_conf):
    """logging.conf as create_qaf wrote it, with its log files moved into
    `log_dir` (the real ones lie under /var/log/qwaf/qaf)."""
    moved = Path(log_dir) / "logging-test.conf"
    moved.write_text(Path(log_conf).read_text().replace("/var/log/qwaf/qaf/", f"{log_dir}/"))
    return str(moved)


class Gunicorn:
    """gunicorn serving `app_dir` as the unit does, with qaf.py (which
    create_qaf wrote for `port`) as its configuration, the logging
    configuration moved by moved_log_config (into `log_dir`, by default
    `app_dir`) and the byte-code cache in CACHE_DIR; one worker unless
    `workers` says otherwise (None: as qaf.py says). `argv_change` may alter
    the command line."""

    def __init__(self, app_dir, log_conf, port, workers=1, argv_change=None, wait=True, log_dir=None):
        self.app_dir, self.port = Path(app_dir), port
        log_dir = Path(log_dir or app_dir)
        self.output = log_dir / "gunicorn.out"
        argv = unit_command(app_dir) + ["--log-config", moved_log_config(log_dir, log_conf)]
        if workers is not None:
            argv += ["--workers", str(workers)]
        if argv_change:
            argv = argv_change(argv)
        # The unit's environment is the service manager's, which does not
        # forbid byte code as a test run may.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        env.update(unit_environment(CACHE_DIR))
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                         env=env)
        if wait:
            self.wait_ready()

    def wait_ready(self, timeout=60):
        deadline = waits.deadline(timeout)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"gunicorn ended ({self.proc.returncode}):\n{self.output.read_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
            except OSError:
                time.sleep(0.1)
                continue
            # Without preloading the master listens before its workers have
            # loaded the application.
            if self.answers():
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"gunicorn did not start:\n{self.output.read_text()}")

    def answers(self):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=2)
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False
        return True

    def workers(self):
        """The pids of the master's workers."""
        return children_of(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

