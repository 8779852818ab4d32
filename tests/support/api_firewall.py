"""The generated API firewall served for real: gunicorn with uvicorn workers,
started with the command line of the shipped api_firewall unit, on a free
loopback port."""
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

UNIT = Path(__file__).resolve().parents[2] / "deploy" / "api_firewall.service"
UNIT_APP_DIR = "/etc/nginx/qwaf/qaf"
GUNICORN = Path(sys.executable).parent / "gunicorn"


def unit_command(app_dir):
    """ExecStart of the unit with the application directory moved and the
    project's own gunicorn."""
    (line,) = [l for l in UNIT.read_text().splitlines() if l.startswith("ExecStart=")]
    argv = shlex.split(line[len("ExecStart="):].replace(UNIT_APP_DIR, str(app_dir)))
    assert argv[0].endswith("/gunicorn")
    return [str(GUNICORN)] + argv[1:]


def moved_log_config(app_dir, log_conf):
    """logging.conf as create_qaf wrote it, with its log files moved into the
    application directory (the real ones lie under /var/log/qwaf/qaf)."""
    moved = Path(app_dir) / "logging-test.conf"
    moved.write_text(Path(log_conf).read_text().replace("/var/log/qwaf/qaf/", f"{app_dir}/"))
    return str(moved)


class Gunicorn:
    """gunicorn serving `app_dir` as the unit does, with qaf.py (which
    create_qaf wrote for `port`) as its configuration; one worker, and the
    logging configuration moved by moved_log_config."""

    def __init__(self, app_dir, log_conf, port):
        self.app_dir, self.port = Path(app_dir), port
        self.output = self.app_dir / "gunicorn.out"
        argv = unit_command(app_dir) + ["--workers", "1", "--log-config", moved_log_config(app_dir, log_conf)]
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self._wait_ready()

    def _wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"gunicorn ended ({self.proc.returncode}):\n{self.output.read_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
            except OSError:
                time.sleep(0.1)
                continue
            # The master listens before its worker has loaded the application.
            if self._answers():
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"gunicorn did not start:\n{self.output.read_text()}")

    def _answers(self):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=2)
        except urllib.error.HTTPError:
            return True
        except OSError:
            return False
        return True

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

