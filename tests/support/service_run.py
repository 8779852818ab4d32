"""The whole service, started in a process of its own as the service manager
starts it (`import orv; orv.main()`), against a scratch configuration tree
and a fake firewall back end.

    run = ServiceRun(tmp_path, api.base_url)    # writes orv.conf and qwaf.conf
    run.start(patch="orv.kt_sender = ...")      # optional code run before main()
    run.start(settings={"ca_file": path})       # settings of orv_core set before main()
    run.wait_log("Quelvar AI ORV running on")
    run.stop()

`patch` is run in the service's process after `import orv` and before
`main()`: it may replace one of the names orv bound from orv_core.
"""
import contextlib
import ctypes
import os
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

from support import waits
from support.ports import free_ports
from support.mlclient import analysis_request, exchange

KEY = "k3y-s3cret"

# The first line of every Python process a test starts: the process is
# killed should the test's process end first (PR_SET_PDEATHSIG), so that a
# test worker ended by the OOM killer leaves nothing beside the next tests.
DIES_WITH_TEST = "import ctypes, signal; ctypes.CDLL(None).prctl(1, signal.SIGKILL)\n"

# The launcher of the orv_main unit, with the settings of a scratch run.
DRIVER = DIES_WITH_TEST + r"""
import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)  # as when started from a shell (a test worker ignores it)
import orv_core
s = orv_core.settings
s.conf_base_dir, s.log_dir, s.wait_scale = sys.argv[1], sys.argv[2], float(sys.argv[3])
import orv
exec(os.environ.get("ORV_TEST_PATCH", ""))
print("main returned", orv.main(), flush=True)
"""

# "%(asctime)s %(name)-12s %(levelname)-8s %(message)s": the level's name
# left-justified in eight columns, then one blank before the message.
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} MAIN {9}(INFO {4}|WARNING |ERROR {3}) (.*)$")


libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36


def _stat(pid):
    """The fields of /proc/<pid>/stat after the command's name (the state
    first, then the parent, the process group), or None once it is gone.
    Read from the stat file alone: a process's command line is read from its
    memory, which waits for a busy process's own memory operations."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def children_of(pid):
    """Pids of the processes whose parent is `pid`, from the kernel's list of
    each of its threads' children."""
    kids = []
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return kids
    for tid in threads:
        try:
            kids += map(int, Path(f"/proc/{pid}/task/{tid}/children").read_text().split())
        except OSError:
            pass
    return kids


def has_ended(pid):
    """True when the process is gone or a zombie."""
    fields = _stat(pid)
    return fields is None or fields[0] in ("Z", "X")


def adopt_orphans():
    """Makes this process the reaper of its descendants' orphans, so that a
    service's processes stay in this process's tree after its main process
    has ended (the kernel gives them to init otherwise)."""
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def processes_of(main):
    """Pids of the live processes (zombies left out) of the service whose
    main process is `main`: that process and every copy forked from it, at
    any depth, renamed or not, and after `main` has ended too. Found from the
    service's tree: from `main`, and from the orphans it left to this process
    (ServiceRun.start: adopt_orphans). The service runs in a session of its
    own, whose process group its copies keep; the commands it runs have
    groups of their own and are left out with what they start."""
    group = str(main)
    found, roots = [], [main] + [p for p in children_of(os.getpid()) if p != main]
    while roots:
        pid = roots.pop()
        fields = _stat(pid)
        if fields is None or fields[2] != group:
            continue
        if fields[0] not in ("Z", "X"):
            found.append(pid)
        roots += children_of(pid)
    return sorted(found)


def reap_orphans(main):
    """Waits for the service's orphans that this process adopted and that
    have ended (the service's main process is the caller's own child)."""
    for pid in children_of(os.getpid()):
        fields = _stat(pid)
        if pid != main and fields and fields[2] == str(main) and fields[0] == "Z":
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def stop_process(pid):
    """Sends SIGSTOP and waits until the process is stopped (the signal takes
    effect a moment after kill() returns)."""
    os.kill(pid, signal.SIGSTOP)
    deadline = waits.deadline(10)
    while Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "T":
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} did not stop")
        time.sleep(0.001)


class ServiceRun:
    def __init__(self, tmp_path, api_url, *, orv_conf=None, qwaf_conf=None, wait_scale=None, debug=False,
                 geo_host="127.0.0.1:1"):
        self.base = Path(tmp_path) / "qwaf"  # the last component as on a real host
        self.models_dir = self.base / "ml"
        self.log_dir = Path(tmp_path) / "log"
        (self.base / "conf" / "global" / "db").mkdir(parents=True)
        self.log_dir.mkdir()
        self.log_file = self.log_dir / "orv.log"
        self.ml_port, self.api_port, self.mgmt_port = free_ports(3)
        # The service's own waits shortened fiftyfold by default (on a slower
        # build, by less: an analysis must fit in its shortened time limit).
        self.wait_scale = 0.02 * waits.FACTOR if wait_scale is None else wait_scale
        if orv_conf is None:
            orv_conf = (f"[main]\ndebug = {'true' if debug else 'false'}\n"
                        f"tcp_socket = 127.0.0.1:{self.ml_port}\napi_socket = 127.0.0.1:{self.api_port}\n"
                        f"mgmt_socket = 127.0.0.1:{self.mgmt_port}\ngeo_host = {geo_host}\n")
        (self.base / "orv.conf").write_text(orv_conf)
        if qwaf_conf is None:
            qwaf_conf = f"qwaf_api_conf host={api_url};\nqwaf_license_key {KEY};\n"
        (self.base / "conf" / "global" / "qwaf.conf").write_text(qwaf_conf)
        self.proc = None

    def start(self, patch="", env=None, settings=None, read_only=(), open_files=None):
        """`read_only`: directories the service's process sees on a read-only
        mount (a bind mount in a mount namespace of its own: writes fail with
        EROFS, whoever the process runs as). `open_files`: the (soft, hard)
        limits of open files the service's process starts with, as a shell
        that set them would start it."""
        preset = "".join(f"orv_core.settings.{k} = {v!r}\n" for k, v in (settings or {}).items())
        full_env = dict(os.environ, ORV_TEST_PATCH=preset + patch, **(env or {}))
        argv = [sys.executable, "-c", DRIVER, str(self.base), str(self.log_dir), str(self.wait_scale)]
        if open_files:
            # sh execs the interpreter: the service keeps the pid
            soft, hard = open_files
            argv = ["sh", "-c", f'ulimit -S -n {soft} && ulimit -H -n {hard} && exec "$@"', "sh", *argv]
        if read_only:
            # unshare and sh exec what follows: the service keeps the pid
            mounts = " && ".join(f"mount --bind {shlex.quote(str(d))} {shlex.quote(str(d))} && "
                                 f"mount -o remount,bind,ro {shlex.quote(str(d))}" for d in read_only)
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", mounts + ' && exec "$@"', "sh",
                    *argv]
        # A session of its own, as the service manager starts a service: its
        # processes keep its process group (processes_of).
        adopt_orphans()
        self.proc = subprocess.Popen(
            argv, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        return self

    def lines(self):
        return self.log_file.read_text().splitlines() if self.log_file.exists() else []

    def messages(self):
        return [m.group(2) for m in map(LINE.match, self.lines()) if m]

    def wait_log(self, text, count=1, timeout=30):
        """Waits until `count` log messages contain `text`; returns the messages."""
        deadline = waits.deadline(timeout)
        while True:
            got = self.messages()
            if sum(text in m for m in got) >= count:
                return got
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no {count} x {text!r} in the log:\n" + "\n".join(self.lines()) +
                                     "\n" + self.output())
            time.sleep(0.05)

    def warm_up(self, vhost="shop.example.test", timeout=120):
        """Has the analysis server make its template, and waits until the
        template has forked a worker ahead, so that the next requests run
        warm. The template is made at the first request with a model, whose
        own worker is forked for it by the main process and initialises on
        the way what the template's warm-up does once (imports, the
        libraries' first calls); the service's waits shortened (wait_scale)
        shorten the analysis's time limit too, which such a cold analysis
        can pass on a busy machine (code 4). That first request here agrees
        with the firewall's verdict, so it makes no training record."""
        reply = exchange(("127.0.0.1", self.ml_port),
                         analysis_request("warm-up", vhost=vhost, args="page=2"), timeout=waits.seconds(60))
        assert reply in (b"warm-up,0", b"warm-up,4"), reply
        main = self.proc.pid

        def warm():
            return any(process_name(w) == "orv-worker" and not has_ended(w)
                       for t in processes_of(main) if process_name(t) == "orv-template" for w in children_of(t))

        deadline = waits.deadline(timeout)
        while not warm():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no worker forked ahead by the analysis server's template:\n" +
                                     "\n".join(self.lines()[-20:]) + "\n" + self.output())
            time.sleep(0.05)

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(waits.seconds(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError("the service did not end:\n" + "\n".join(self.lines()))

    def output(self):
        if self.proc.poll() is None:
            return ""
        out, err = self.proc.communicate()
        return out + err

    def stop(self):
        if self.proc and self.proc.poll() is None:
            kids = children_of(self.proc.pid)
            self.proc.terminate()
            self.proc.wait(waits.seconds(30))
            deadline = waits.deadline(10)
            while not all(has_ended(k) for k in kids) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.proc:
            self.proc.communicate()
            reap_orphans(self.proc.pid)
