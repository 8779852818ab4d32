"""What the analysis server's workers forked ahead hold of their own."""
from support.ml_process import MlProcess
from support.mlclient import analysis_request, exchange
from support.peak_memory import measures_memory
from support.tree_memory import waiting_workers_heaps


# A waiting worker copies, before its request comes, the pages of its
# template's heap that an analysis writes. Where the template allocates
# among the small free places that the start-up (here, the models' training)
# left all over the main arena, that was some 3 MB a worker, against under
# 1 MB in an arena that only requests have used.
@measures_memory
def test_a_worker_forked_ahead_holds_little_of_the_heap_of_its_own(tmp_path):
    with MlProcess(tmp_path) as server:
        # The first request forks the pool's template, which forks the
        # workers ahead; they judge as a worker forked at request time does.
        assert exchange(server.address, analysis_request("r1", "shop.test", args="page=2")) == b"r1,0"
        attack = analysis_request("r2", "shop.test", args="id=1 union select password from users")
        assert exchange(server.address, attack) == b"r2,1,ARGS"
        heaps = waiting_workers_heaps(server.process.pid)
    assert max(heaps.values()) < 1200, heaps  # kB
