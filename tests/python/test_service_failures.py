"""The whole service when its own parts fail: a model archive that cannot be
written, a process killed while it installs one, the shared state's process
lost or stopped. Each run is a process of its own (support.service_run), against the
fake back end and the `service` recorder."""
import base64
import contextlib
import json
import operator
import os
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support import waits
from support.firewall_api import ITEMS, FirewallApi, inventory_of, model_file_bytes, model_pair
from support.mlclient import analysis_request, exchange
from support.models import request_item, trained_maps
from support.service_run import children_of, has_ended, stop_process
from support.slow_log import LogPipe
from support.waits import wait_until

ATTACK = "id=1 union select password from users"
TESTS_DIR = Path(__file__).resolve().parent.parent

# Run before main(): the manager process's pid, written to a file.
WRITE_MANAGER_PID = "open({path!r}, 'w').write(str(orv_core.manager._process.pid))\n"

# The disk fills up under a member larger than 1 MB: writing it fails as on
# a full disk (the signal that would end the process instead is ignored).
FULL_DISK = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
"""

# The process is killed right after the archive's first member is out.
KILLED_WHILE_EXTRACTING = """
import os, signal
_log_processing = orv.log_processing
def log_processing(log, level, category, description):
    _log_processing(log, level, category, description)
    if description == "Models extracted: all_rf.ml":
        os.kill(os.getpid(), signal.SIGKILL)
orv.log_processing = log_processing
"""


def restarts(fake_service):
    return [c for c in fake_service.calls() if c == ["orv_main", "restart"]]


def posted_inventories(backend, api):
    return [json.loads(base64.b64decode(r.body)) for r in backend.received(api.path("get_models_uri"))]


def models_on_disk(models_dir):
    """{name: bytes} of the model files, and the names of what else begins with "."."""
    return ({p.name: p.read_bytes() for p in models_dir.glob("*.ml")},
            sorted(p.name for p in models_dir.iterdir() if p.name.startswith(".")))


def with_old_pair(svc):
    old = model_pair()
    svc.models_dir.mkdir(parents=True)
    for name, data in old.items():
        (svc.models_dir / name).write_bytes(data)
    return old


def test_an_archive_that_cannot_be_written_leaves_the_old_pair(backend, fake_service, run):
    api = FirewallApi(backend, models={"all_rf.ml": b"new classifier", "all_vect.ml": bytes(2 << 20)})
    svc = run(api.base_url)
    old = with_old_pair(svc)
    svc.start(patch=FULL_DISK)
    svc.wait_log("An error occurred while receiving the models from Quelvar WAF API")
    got = svc.messages()
    assert [m for m in got if m.startswith("Models extracted: ")][:2] == [
        "Models extracted: all_rf.ml", "Models extracted: all_vect.ml"]
    assert (f"An error occurred while receiving the models from Quelvar WAF API: [Errno 27] File too large: "
            f"'{svc.models_dir / 'all_vect.ml'}'") in got
    # The old pair whole, nothing of the attempt left (the archive neither),
    # and the next model request describes that pair.
    assert models_on_disk(svc.models_dir) == (old, [])
    assert not (svc.models_dir / "models.zip").exists()
    n = len(backend.received(api.path("get_models_uri")))
    backend.wait_for(n + 1, path=api.path("get_models_uri"), timeout=30)
    assert posted_inventories(backend, api)[n] == inventory_of(old)
    assert restarts(fake_service) == []  # nothing changed that a new process would load
    svc.warm_up()
    reply = exchange(("127.0.0.1", svc.ml_port), analysis_request("r1", vhost="shop.example.test", args=ATTACK))
    assert reply.startswith(b"r1,1,")


def test_an_install_cut_short_by_a_kill_is_undone_at_the_next_start(backend, fake_service, run):
    api = FirewallApi(backend, models={"all_rf.ml": b"new classifier", "all_vect.ml": b"new vectorizer"})
    svc = run(api.base_url)
    old = with_old_pair(svc)
    svc.start(patch=KILLED_WHILE_EXTRACTING)
    assert svc.wait_exit() == -signal.SIGKILL
    assert models_on_disk(svc.models_dir) == (old, [".orv-models-partial"])

    backend.script(api.path("get_models_uri"), status=304)  # nothing more to install
    n = len(backend.received(api.path("get_models_uri")))
    svc.start()
    svc.wait_log("Quelvar AI ORV running on", count=2)
    assert (f"An incomplete model installation has been removed: {svc.models_dir / '.orv-models-partial'}"
            in svc.messages())
    assert models_on_disk(svc.models_dir) == (old, [])
    assert not (svc.models_dir / "models.zip").exists()
    svc.warm_up()
    reply = exchange(("127.0.0.1", svc.ml_port), analysis_request("r1", vhost="shop.example.test", args=ATTACK))
    assert reply.startswith(b"r1,1,")  # the old pair, loaded
    backend.wait_for(n + 1, path=api.path("get_models_uri"), timeout=30)
    assert posted_inventories(backend, api)[n] == inventory_of(old)


def retrained_pair(name):
    """{file name: bytes} of a pair trained with another vocabulary: its
    classifier does not fit the vectorizer of model_pair()."""
    rf, vect = trained_maps((2, 5))
    return {f"{name}_rf.ml": model_file_bytes(rf), f"{name}_vect.ml": model_file_bytes(vect)}


def assert_answered_without_models(svc, vhost):
    """Attacks to `vhost` get the answer of a host without models."""
    for i in range(3):
        reply = exchange(("127.0.0.1", svc.ml_port), analysis_request(f"r{i}", vhost=vhost, args=ATTACK))
        assert reply == f"r{i},2".encode()


def test_a_pair_whose_cut_short_install_cannot_be_finished_is_not_loaded(backend, fake_service, run):
    """An install cut short after the new classifier moved into place, and
    the models directory read-only at the next start: the vectorizer cannot
    follow, and the mixed pair must not be used."""
    api = FirewallApi(backend)
    svc = run(api.base_url)
    old, new = with_old_pair(svc), retrained_pair("all")
    m = svc.models_dir
    (m / "all_rf.ml").write_bytes(new["all_rf.ml"])
    (m / ".orv-models-complete").mkdir()
    (m / ".orv-models-complete" / "all_vect.ml").write_bytes(new["all_vect.ml"])
    svc.start(read_only=[m])
    got = svc.wait_log("Quelvar AI ORV running on")
    assert (f"An error occurred while recovering an interrupted model installation: [Errno 30] Read-only file "
            f"system: '{m / 'all_vect.ml'}'") in got
    # one error names the pair; its hosts are hosts without models
    about = [x for x in got if "virtual host *" in x]
    assert about == [f"An error occurred while loading models for virtual host *: {m / 'all_rf.ml'} and "
                     f"{m / 'all_vect.ml'} may be a mixed pair: the installation in {m / '.orv-models-complete'} "
                     f"could not be completed"]
    assert_answered_without_models(svc, "shop.example.test")
    # the inventory leaves it out, so that the back end sends the pair again
    backend.wait_for(1, path=api.path("get_models_uri"), timeout=30)
    assert posted_inventories(backend, api)[0] == {}
    assert not [x for x in svc.messages() if "features" in x or "while predicting" in x]
    assert (m / "all_vect.ml").read_bytes() == old["all_vect.ml"]  # nothing could be written


def shortened(text):
    return text if len(text) <= 1000 else text[:1000] + f"... ({len(text)} characters)"


def pair_of_another_vocabulary():
    """A classifier retrained with another vocabulary beside the old vectorizer."""
    return ({"rf": retrained_pair("x")["x_rf.ml"], "vect": model_pair()["all_vect.ml"]},
            "zone uri: X has 1536 features, but LogisticRegression is expecting 2073 features as input.")


def pair_of_long_texts():
    """A zone named by a long text, whose vectorizer fails with a long error:
    each is shown within its bound, and the error's length is its own."""
    from sklearn.preprocessing import FunctionTransformer

    zone, item = "z" * 1500, "q" * 1500
    vect = {zone: FunctionTransformer(func=operator.methodcaller("index", item))}
    return ({"rf": model_file_bytes({zone: trained_maps()[0]["uri"]}), "vect": model_file_bytes(vect)},
            f"zone {shortened(zone)}: {shortened(repr(item) + ' is not in list')}")


MISFITS = {"another vocabulary": pair_of_another_vocabulary, "long texts": pair_of_long_texts}


@pytest.mark.parametrize("case", sorted(MISFITS))
def test_a_pair_whose_files_do_not_fit_each_other_is_not_loaded(backend, fake_service, run, case):
    """Its hosts are hosts without models, and it is listed as it lies on
    disk: a back end that holds the same files has nothing to send, and
    nothing restarts."""
    pair, why = MISFITS[case]()
    on_disk = {**model_pair(), "shop.example.test_rf.ml": pair["rf"], "shop.example.test_vect.ml": pair["vect"]}
    api = FirewallApi(backend, vhosts=["shop.example.test", "*"], models=on_disk)
    svc = run(api.base_url)
    m = svc.models_dir
    api.install_models(m)
    svc.start()
    got = svc.wait_log("Quelvar AI ORV running on")
    about = [x for x in got if "shop.example.test" in x and "error" in x]
    assert about == [f"An error occurred while loading models for virtual host shop.example.test: "
                     f"{m / 'shop.example.test_rf.ml'} and {m / 'shop.example.test_vect.ml'} do not fit each other: "
                     f"{why}"]
    # its host is a host without models, the others keep theirs
    assert_answered_without_models(svc, "shop.example.test")
    reply = exchange(("127.0.0.1", svc.ml_port), analysis_request("r9", vhost="other.example.test", args=ATTACK))
    assert reply.startswith(b"r9,1,")
    backend.wait_for(2, path=api.path("get_models_uri"), timeout=30)
    assert posted_inventories(backend, api)[:2] == [inventory_of(on_disk)] * 2
    assert restarts(fake_service) == []
    assert not [x for x in svc.messages() if "while predicting" in x or "Models extracted" in x]


def test_a_pair_that_takes_only_request_items_is_loaded(backend, fake_service, run):
    """Its fit is probed with a text a request can give the models."""
    rf, vect = trained_maps(preprocessor=request_item)
    api = FirewallApi(backend, models={"all_rf.ml": model_file_bytes(rf), "all_vect.ml": model_file_bytes(vect)})
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    # the vectorizers' preprocessing is a function of the tests' support modules
    svc.start(env={"PYTHONPATH": os.pathsep.join([str(TESTS_DIR), os.environ.get("PYTHONPATH", "")])})
    svc.wait_log("Quelvar AI ORV running on")
    svc.warm_up()
    reply = exchange(("127.0.0.1", svc.ml_port), analysis_request("r1", vhost="shop.example.test", args=ATTACK))
    assert reply.startswith(b"r1,1,")
    assert not [m for m in svc.messages() if "do not fit" in m]


# Member names that once forged a log line, and exhausted the descriptors
# while their directories were made and moved, half-way through an install.
HOSTILE_NAMES = {
    "a forged log line": ("x\n2026-01-01 00:00:00,000 MAIN         ERROR    FORGED.ml",
                          "'x\\x0a2026-01-01 00:00:00,000 MAIN         ERROR    FORGED.ml' is refused: "
                          "its name holds a control character"),
    "1,200 directories deep": ("a/" * 1200 + "x.ml",
                               "'" + ("a/" * 500) + "'... (2404 characters) is refused: "
                               "its name has more than 32 components"),
}


@pytest.mark.parametrize("case", sorted(HOSTILE_NAMES))
def test_a_hostile_member_name_refuses_the_archive_before_anything_is_written(backend, fake_service, run, case):
    name, shown = HOSTILE_NAMES[case]
    api = FirewallApi(backend, models={"all_rf.ml": b"new classifier", name: b"x", "all_vect.ml": b"new vectorizer"})
    svc = run(api.base_url)
    old = with_old_pair(svc)
    svc.start()
    # refused in every cycle with the same one error: nothing was left
    # half-way, and nothing changed that a restart would load
    refused = "An error occurred while receiving the models from Quelvar WAF API: The model archive's member " + shown
    got = svc.wait_log(refused, count=2, timeout=90)
    assert not [m for m in got if m.startswith("Models extracted: ") or "Too many open files" in m]
    assert restarts(fake_service) == []
    assert [line for line in svc.lines() if "FORGED" in line and refused not in line] == []
    assert models_on_disk(svc.models_dir) == (old, [])
    svc.warm_up()
    reply = exchange(("127.0.0.1", svc.ml_port), analysis_request("r1", vhost="shop.example.test", args=ATTACK))
    assert reply.startswith(b"r1,1,")


# One installation whose reload a kill cuts short: the item, how the back
# end answers it, and the file that then owes its reload.
OWING = {
    "a list": ("get_dyn_wl", ITEMS["dyn_wl"], "conf/global/db/wl.db"),
    "a certificate pair": ("nginx/get_certificate",
                           {"status": "success", "configuration": [
                               {"name": "a", "certificate": "C\n", "certificate_key": "K\n"}]},
                           "conf/nginx/ssl/certs/a.crt"),
}


@pytest.mark.parametrize("case", sorted(OWING))
def test_a_reload_cut_short_by_a_kill_is_made_at_the_next_start(backend, fake_service, run, case):
    """Killed after an installation's renames, while its nginx reload runs:
    the next start finds the files as the back end has them, and still
    reloads nginx for them, once, before anything is installed."""
    item, answer, owing = OWING[case]
    api = FirewallApi(backend, nginx_status=True)
    for name in ITEMS:  # only the one item is installed
        backend.script(api.path(f"get_{name}_hash"), status=500)
    backend.script(api.path(item + "_hash"), body=json.dumps({"status": "success", "hash": "h1"}))
    backend.script(api.path(item), body=answer)
    fake_service.set_exit(3, "nginx-debug status")
    fake_service.set_hang("nginx reload")
    svc = run(api.base_url)
    svc.start()
    deadline = waits.deadline(90)
    while not fake_service.hung():
        assert time.monotonic() < deadline, "no reload began"
        time.sleep(0.02)
    svc.proc.kill()
    assert svc.wait_exit() == -signal.SIGKILL
    [(command, _)] = fake_service.hung()
    os.killpg(command, signal.SIGKILL)  # the reload's process group
    owing = svc.base / owing
    assert owing.exists()  # in place, nginx not told

    fake_service.set_exit(0, "nginx reload")
    n, hashes = len(fake_service.calls()), len(backend.received(api.path(item + "_hash")))
    svc.start()
    backend.wait_for(hashes + 2, path=api.path(item + "_hash"), timeout=90)  # two cycles
    assert fake_service.calls()[n:].count(["nginx", "reload"]) == 1
    got = svc.messages()
    got = got[[i for i, m in enumerate(got) if m == "START"][1]:]  # the second run's
    settled = got.index(f"nginx is reloaded for files replaced before the last stop: {owing}")
    assert 'Command "service nginx reload" completed successfully' in got[settled:]
    # the sockets first: they do not depend on nginx
    assert settled > got.index(f"Management Service Interface running on 127.0.0.1:{svc.mgmt_port}")
    assert not [m for m in got if m.startswith(f"File {svc.base / 'conf'}")]  # nothing new to install
    assert not Path(f"{owing}.reload").exists()


def owing_list(backend):
    """A back end whose list dyn_wl alone has something to install."""
    api = FirewallApi(backend)
    for name in ITEMS:
        backend.script(api.path(f"get_{name}_hash"), status=500)
    backend.script(api.path("get_dyn_wl_hash"), body=repr({"status": "success", "hash": "h1"}))
    return api


@pytest.mark.parametrize("failure", ["exits 1", "outlives command_timeout"])
def test_a_reload_that_fails_stays_owed_until_one_succeeds(backend, fake_service, run, failure):
    """The installation's reload fails: the file is in place, nginx was not
    told, and the next start reloads it. The ordinary reload beside it: one
    that succeeds owes nothing."""
    api = owing_list(backend)
    fake_service.set_exit(3, "nginx-debug status")
    settings = {}
    if failure == "exits 1":
        fake_service.set_exit(1, "nginx reload")
    else:
        fake_service.set_hang("nginx reload")
        settings = {"command_timeout": 1}
    svc = run(api.base_url)
    svc.start(settings=settings)
    failed = 'An error occurred while executing command "service nginx reload": '
    svc.wait_log(failed, timeout=60)
    owing = svc.base / "conf/global/db/wl.db"
    assert owing.read_text() == "192.0.2.10\n192.0.2.11"
    assert Path(f"{owing}.reload").exists()
    svc.stop()

    fake_service.set_exit(0, "nginx reload")
    n = len(fake_service.calls())
    svc.start()
    got = svc.wait_log(f"nginx is reloaded for files replaced before the last stop: {owing}", timeout=60)
    svc.wait_log('Command "service nginx reload" completed successfully', timeout=60)
    assert fake_service.calls()[n:].count(["nginx", "reload"]) == 1
    wait_until(lambda: not Path(f"{owing}.reload").exists(), what="the marker removed once the reload succeeded")
    got = svc.messages()
    assert not [m for m in got[[i for i, m in enumerate(got) if m == "START"][1]:] if m.startswith(failed)]


def test_a_reload_that_hangs_at_start_up_keeps_no_socket_closed(backend, fake_service, run):
    """A reload owed from before the last stop hangs at the next start: both
    sockets answer meanwhile, and nothing is installed before it ends."""
    api = owing_list(backend)
    svc = run(api.base_url)
    owing = svc.base / "conf/global/db/wl.db"
    owing.write_text("192.0.2.10\n192.0.2.11")
    Path(f"{owing}.reload").touch()
    fake_service.set_exit(3, "nginx-debug status")
    # It hangs until the test kills it (bounded: a failed test leaves it for
    # a while only).
    fake_service.set_hang("nginx reload", seconds=waits.seconds(300))
    svc.start(settings={"command_timeout": 600})
    svc.wait_log("Quelvar AI ORV running on")
    [(command, _)] = waits.wait_until(fake_service.hung, what="the reload's hang")
    try:
        assert not has_ended(command)
        assert exchange(("127.0.0.1", svc.ml_port), analysis_request("r1")) == b"r1,2"
        assert exchange(("127.0.0.1", svc.mgmt_port), b"{}").startswith(b'{"status": ')
        assert not has_ended(command)
        got = svc.messages()
        assert f"nginx is reloaded for files replaced before the last stop: {owing}" in got
        assert not [m for m in got if m.startswith(f"File {svc.base / 'conf'}")]
        assert not backend.received(api.path("get_dyn_wl_hash"))  # the main loop waits for the reload
    finally:
        os.killpg(command, signal.SIGKILL)  # the reload fails: still owed
    svc.wait_log('An error occurred while executing command "service nginx reload": ', timeout=60)
    backend.wait_for(1, path=api.path("get_dyn_wl_hash"), timeout=60)
    assert Path(f"{owing}.reload").exists()


def test_a_lost_shared_state_restarts_the_service_once(backend, fake_service, run, tmp_path):
    api = FirewallApi(backend)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    manager = tmp_path / "manager.pid"
    svc.start(patch=WRITE_MANAGER_PID.format(path=str(manager)))
    svc.wait_log("Quelvar AI ORV running on")
    svc.warm_up()
    assert exchange(("127.0.0.1", svc.ml_port), analysis_request("r1", vhost="shop.example.test")) == b"r1,0"
    kids = children_of(svc.proc.pid)
    os.kill(int(manager.read_text()), signal.SIGKILL)
    # The restart is requested once; the service manager here leaves the
    # process alive, so it ends with status 1 for the unit to start it again.
    assert svc.wait_exit() == 1
    got = svc.messages()
    lost = "The shared state is unreachable: its manager process ended with exit code -9"
    assert got.index(lost) < got.index("Quelvar AI ORV will be restarted")
    assert [line.split()[3] for line in svc.lines() if lost in line] == ["ERROR"]
    assert restarts(fake_service) == [["orv_main", "restart"]]
    deadline = waits.deadline(10)
    while not all(has_ended(k) for k in kids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [k for k in kids if not has_ended(k)] == []
    # started again, it analyses
    svc.start()
    svc.wait_log("Quelvar AI ORV running on", count=2)
    svc.warm_up()
    assert exchange(("127.0.0.1", svc.ml_port), analysis_request("r2", vhost="shop.example.test")) == b"r2,0"


def test_an_end_after_a_lost_shared_state_never_waits_on_the_log_file(backend, fake_service, run, tmp_path):
    """The shared state is lost while orv.log takes no writes: the service
    still ends, within the 5 s its end gives the log and the 5 s it gives its
    children, and says on standard output that records were not written."""
    api = FirewallApi(backend)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    manager = tmp_path / "manager.pid"
    log = LogPipe(svc.log_file)
    try:
        svc.start(patch=WRITE_MANAGER_PID.format(path=str(manager)))
        log.wait_for("Quelvar AI ORV running on")
        log.stall()
        os.kill(int(manager.read_text()), signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            svc.proc.wait(waits.seconds(15))
    finally:
        log.close()
    assert svc.proc.returncode == 1, "the service did not end without the log file"
    assert "Log records that waited were not written: the log file took none within 5 s" in svc.output()


@pytest.mark.parametrize("restart", ["leaves the process", "stops it"])
def test_the_training_records_lost_with_the_shared_state_are_counted(backend, fake_service, run, tmp_path,
                                                                      restart):
    # No KT exchange gets to the queue (each fails before it), so the
    # records of five attacks the firewall let pass wait in it when the
    # manager is lost. The ordinary case, nothing waiting, says nothing of
    # records (the test above). A service manager whose restart stops the
    # service (SIGTERM) gets no second count of them from the stop.
    api = FirewallApi(backend)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    manager = tmp_path / "manager.pid"
    svc.start(patch=WRITE_MANAGER_PID.format(path=str(manager)) + "orv.init_session = lambda: 1 / 0\n")
    svc.wait_log("Quelvar AI ORV running on")
    if restart == "stops it":
        # as a service manager's restart does: it returns once the stop is over
        pid = svc.proc.pid
        fake_service.set_run(["sh", "-c", f"kill -TERM {pid}; while kill -0 {pid} 2>/dev/null; do sleep 0.05; done"],
                             "orv_main restart")
    for i in range(5):
        reply = exchange(("127.0.0.1", svc.ml_port),
                         analysis_request(f"a{i}", vhost="shop.example.test", args="id=1 union select password from users"))
        assert reply.startswith(f"a{i},1,".encode())
    os.kill(int(manager.read_text()), signal.SIGKILL)
    assert svc.wait_exit() == (1 if restart == "leaves the process" else -signal.SIGTERM)
    lost = ("The shared state is unreachable: its manager process ended with exit code -9: the 5 training records "
            "waiting in its queue for Quelvar WAF KT have been lost")
    got = svc.messages()
    assert got.index(lost) < got.index("Quelvar AI ORV will be restarted")
    assert [m for m in got if "training records" in m] == [lost]


def threads_and_descriptors(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^Threads:\s*(\d+)$", status, re.M).group(1)), len(os.listdir(f"/proc/{pid}/fd"))


class Traffic:
    """Analysis requests (analysis modes 2 and 3 in turn) sent `rate` times a
    second, each on a new connection in a thread of its own, until stop():
    then (request id, time sent, seconds until its connection closed, reply
    or None when the connection was refused), one per request."""

    def __init__(self, port, rate=10):
        self.port, self.rate = port, rate
        self.results, self.threads = [], []
        self.stopping = threading.Event()
        self.sender = threading.Thread(target=self._send_all)

    def start(self):
        self.sender.start()
        return self

    def stop(self):
        self.stopping.set()
        self.sender.join()
        for t in self.threads:
            t.join(60)
        return sorted(self.results, key=lambda r: r[1])

    def _send_all(self):
        i = 0
        while not self.stopping.wait(1 / self.rate):
            t = threading.Thread(target=self._one, args=(f"s{i}", 2 + i % 2))
            self.threads.append(t)
            t.start()
            i += 1

    def _one(self, rid, mode):
        sent = time.time()
        try:
            reply = exchange(("127.0.0.1", self.port),
                             analysis_request(rid, vhost="shop.example.test", analysis_mode=mode), timeout=60)
        except ConnectionRefusedError:
            reply = None
        except ConnectionResetError:
            reply = b""
        self.results.append((rid, sent, time.time() - sent, reply))


def logged_at(svc, text):
    """The time (seconds since the epoch) of the first log line holding `text`."""
    line = next(line for line in svc.lines() if text in line)
    return time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + int(line[20:23]) / 1000


def started_with_its_manager(backend, run, tmp_path, limit, **kw):
    """A running service with models and the given shared-state limit, one
    request answered, and the pid of its manager process."""
    api = FirewallApi(backend)
    svc = run(api.base_url, **kw)
    api.install_models(svc.models_dir)
    manager_pid = tmp_path / "manager.pid"
    svc.start(patch=WRITE_MANAGER_PID.format(path=str(manager_pid)), settings={"shared_state_timeout": float(limit)})
    svc.wait_log("Quelvar AI ORV running on")
    svc.warm_up()
    assert exchange(("127.0.0.1", svc.ml_port), analysis_request("r1", vhost="shop.example.test")) == b"r1,0"
    return svc, int(manager_pid.read_text())


def test_a_manager_that_stops_answering_restarts_the_service_once(backend, fake_service, run, tmp_path):
    limit = 2
    svc, manager = started_with_its_manager(backend, run, tmp_path, limit)
    kids = children_of(svc.proc.pid)
    threads_before, fds_before = threads_and_descriptors(svc.proc.pid)
    peak = (0, 0)
    stop_process(manager)
    traffic = Traffic(svc.ml_port).start()
    try:
        stopped = time.monotonic()
        while svc.proc.poll() is None and time.monotonic() < stopped + 30:
            try:
                peak = tuple(map(max, peak, threads_and_descriptors(svc.proc.pid)))
            except (OSError, AttributeError):
                pass  # it has just ended
            time.sleep(0.05)
        status, ended = svc.wait_exit(), time.monotonic() - stopped
    finally:
        results = traffic.stop()
        try:
            os.kill(manager, signal.SIGCONT)
        except ProcessLookupError:
            pass
    # One fatal line with its cause, one restart request, then the end with
    # status 1 within the limit and a moment (the moment a process of this build takes to end).
    assert status == 1 and ended < limit + waits.seconds(5)
    got = svc.messages()
    lost = f"The shared state is unreachable: its manager process did not answer within {limit} s"
    assert [m for m in got if "The shared state is unreachable" in m] == [lost]
    assert got.index(lost) < got.index("Quelvar AI ORV will be restarted")
    # the cause comes before what the requests that ended on it say
    assert got.index(lost) < min(i for i, m in enumerate(got) if m.endswith(": the shared state is unreachable"))
    assert [line.split()[3] for line in svc.lines() if lost in line] == ["ERROR"]
    assert restarts(fake_service) == [["orv_main", "restart"]]
    # Every request meanwhile is answered with code 4 (those of the last
    # moment may meet the end of the process instead), and no connection
    # waits past the limit and a moment.
    lost_at = logged_at(svc, lost)
    assert results and all(closed < limit + 2 for _, _, closed, _ in results)
    for rid, sent, _, reply in results:
        if sent < lost_at - 0.3:
            assert reply == f"{rid},4".encode()
        else:
            assert reply in (f"{rid},4".encode(), b"", None)
    # Threads and descriptors: at most about one of each per request of the
    # stopped time, none piling up.
    requests = 10 * (limit + 1)
    assert peak[0] < threads_before + requests + 10 and peak[1] < fds_before + 3 * requests + 20
    deadline = waits.deadline(10)
    while not all(has_ended(k) for k in kids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [k for k in kids if not has_ended(k)] == []


def test_a_manager_stopped_for_a_moment_is_waited_for(backend, fake_service, run, tmp_path):
    limit = 2
    # The analysis's own limit at 6 s (as scaled): on a busy machine a request
    # that waited for the manager may take longer than the usual tests' 1.2 s.
    svc, manager = started_with_its_manager(backend, run, tmp_path, limit, wait_scale=0.1 * waits.FACTOR)
    stop_process(manager)
    traffic = Traffic(svc.ml_port).start()
    try:
        time.sleep(limit / 4)
    finally:
        os.kill(manager, signal.SIGCONT)
        results = traffic.stop()
    # Each request waited and got its verdict; nothing was taken for lost.
    assert results and [reply for _, _, _, reply in results] == [f"{rid},0".encode() for rid, *_ in results]
    time.sleep(limit + 1)
    assert svc.proc.poll() is None
    assert not [m for m in svc.messages() if "shared state" in m]
    assert restarts(fake_service) == []
    assert exchange(("127.0.0.1", svc.ml_port), analysis_request("r2", vhost="shop.example.test")) == b"r2,0"


def test_a_missing_database_directory_is_created_at_start(backend, fake_service, run):
    api = FirewallApi(backend)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    db = svc.base / "conf" / "global" / "db"
    db.rmdir()
    svc.start()
    backend.wait_for(2, path=api.path("get_dyn_wl_hash"), timeout=30)  # the first cycle is over
    assert sorted(p.name for p in db.iterdir()) == ["bl.db", "cc.db", "erl.db", "openapi.db", "settings.db", "wl.db"]
    assert "192.0.2.10" in (db / "wl.db").read_text()
    assert not [m for m in svc.messages() if m.startswith("An error occurred while creating")]
    assert restarts(fake_service) == []
