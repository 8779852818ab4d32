"""An analysis server with the small real models of support.models in a
process of its own (see mgmt_process.py): a test reads the server's memory as
the kernel reports it while its clients drive it over TCP.

    with MlProcess(tmp_path, settings={"max_held_bytes": 64 << 20}) as server:
        exchange(server.address, analysis_request("r1", "shop.test", args=...))
        server.status()["VmHWM"], server.restart_peak(), server.log()

The models judge requests to "shop.test". With `sized_worker=True` the
analysis worker answers "<request_id>,0,<length of the body zone>" instead of
judging the request (for requests too large to judge quickly): at once, or
after `worker_seconds` (as a real analysis of a large request takes).
`descriptor_limit` sets the process's soft RLIMIT_NOFILE before anything
else, and `service_files` opens that many descriptors, as many as the whole
service's own work holds beside its servers; `with_management=True` also runs
a management server (key "k") in the process, at `mgmt_address`.
"""
from support.mgmt_process import MgmtProcess
from support.peak_memory import restart_peak
from support.service_run import DIES_WITH_TEST

SERVER = DIES_WITH_TEST + r"""
import json, os, sys, threading
import orv_core
from support.line_log import LineLog
from support.models import trained_maps

settings, timeout, backlog, log_path = json.loads(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
sized_worker = settings.pop("sized_worker", False)
worker_seconds = settings.pop("worker_seconds", 0)
descriptor_limit = settings.pop("descriptor_limit", None)
with_management = settings.pop("with_management", False)
if descriptor_limit:
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
# What the whole service's own work holds beside the servers (its log, its
# manager and back-end connections, the event collector's pipes).
service_files = [open(os.devnull) for _ in range(settings.pop("service_files", 0))]
for name, value in settings.items():
    setattr(orv_core.settings, name, value)
if backlog is not None:
    orv_core.MLServer.request_queue_size = backlog

def sized(q, jdata, request_id, *args):
    if worker_seconds:
        import time
        time.sleep(worker_seconds)
    q.put(f"{request_id},0,{len(jdata['body'])}".encode())

if sized_worker:
    orv_core._seams.replace_analysis_worker(sized)
rf, vect = trained_maps()
log = LineLog(log_path)
server = orv_core.MLServer(True, ["shop.test"], [rf], [vect], ["shop.test"], "k", "http://127.0.0.1:1/kt", {}, {}, {},
                           "127.0.0.1", 0, "/tmp", log, False)
if timeout is not None:
    server.timeout = timeout
servers = [server]
if with_management:
    servers.append(orv_core.MGMTServer("k", "", {}, {"User-Agent": "t"}, "127.0.0.1", 0, log, False))
for s in servers:
    threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}).start()
print(*(s.server_address[1] for s in servers), flush=True)
# Until the test closes our input; read from the descriptor, as a worker's
# start closes sys.stdin and must not meet its lock held.
while os.read(0, 4096):
    pass
for s in servers:
    s.shutdown()
    s.server_close()
"""


class MlProcess(MgmtProcess):
    script = SERVER

    def __init__(self, tmp_path, settings=None, timeout=None, backlog=None, sized_worker=False, worker_seconds=0,
                 descriptor_limit=None, with_management=False, service_files=0, build=None):
        settings = dict(settings or {}, sized_worker=sized_worker, worker_seconds=worker_seconds,
                        descriptor_limit=descriptor_limit, with_management=with_management,
                        service_files=service_files)
        super().__init__(tmp_path, settings=settings, timeout=timeout, backlog=backlog, build=build)

    def restart_peak(self):
        """Starts the kernel's peak (VmHWM) again from the present VmRSS."""
        assert restart_peak(self.process.pid), "the kernel does not let the peak be restarted"
