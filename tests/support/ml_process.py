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
"""
from support.mgmt_process import MgmtProcess
from support.peak_memory import restart_peak

SERVER = r"""
import json, os, sys, threading
import orv_core
from support.line_log import LineLog
from support.models import trained_maps

settings, timeout, backlog, log_path = json.loads(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
sized_worker = settings.pop("sized_worker", False)
worker_seconds = settings.pop("worker_seconds", 0)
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
server = orv_core.MLServer(True, ["shop.test"], [rf], [vect], ["shop.test"], "k", "http://127.0.0.1:1/kt", {}, {}, {},
                           "127.0.0.1", 0, "/tmp", LineLog(log_path), False)
if timeout is not None:
    server.timeout = timeout
threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}).start()
print(server.server_address[1], flush=True)
# Until the test closes our input; read from the descriptor, as a worker's
# start closes sys.stdin and must not meet its lock held.
while os.read(0, 4096):
    pass
server.shutdown()
server.server_close()
"""


class MlProcess(MgmtProcess):
    script = SERVER

    def __init__(self, tmp_path, settings=None, timeout=None, backlog=None, sized_worker=False, worker_seconds=0):
        settings = dict(settings or {}, sized_worker=sized_worker, worker_seconds=worker_seconds)
        super().__init__(tmp_path, settings=settings, timeout=timeout, backlog=backlog)

    def restart_peak(self):
        """Starts the kernel's peak (VmHWM) again from the present VmRSS."""
        assert restart_peak(self.process.pid), "the kernel does not let the peak be restarted"
