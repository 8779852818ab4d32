"""The shared test stand-ins behave as the tests of the product expect."""
import os
import shutil
import subprocess

import pytest


def test_fake_service_records_calls_and_answers_codes(fake_service):
    assert shutil.which("service") == str(fake_service.BIN / "service")
    fake_service.set_exit(3, "status nginx-debug")
    fake_service.set_exit(1, ["status"])
    codes = [subprocess.run(["service", *args]).returncode
             for args in (["nginx-debug", "status"], ["status", "nginx-debug"], ["status", "x"], ["orv_main", "restart"])]
    assert codes == [0, 3, 1, 0]
    assert fake_service.calls() == [["nginx-debug", "status"], ["status", "nginx-debug"], ["status", "x"],
                                    ["orv_main", "restart"]]


def test_fake_service_default_code_reaches_spawned_children(fake_service):
    fake_service.set_exit(4)
    # the C environment changed too: a child found through PATH sees the variables
    out = subprocess.run(["sh", "-c", "service api_firewall status; echo $?"], capture_output=True, text=True)
    assert out.stdout.strip() == "4"
    assert os.environ["ORV_TEST_SERVICE_LOG"] == str(fake_service.log_file)
    assert fake_service.wait_calls(1) == [["api_firewall", "status"]]


def test_backend_answers_in_script_order(core, backend):
    backend.script("/x", status=500, times=2)
    backend.script("/x", status=200, body="ok")
    backend.script("/x", status=201, method="PUT")
    s = core.init_session()
    codes = [s.get(backend.url + "/x?q=1", timeout=5).status_code for _ in range(3)]
    codes.append(s.request("PUT", backend.url + "/x", timeout=5).status_code)
    assert codes == [500, 500, 200, 201]
    assert [r.path for r in backend.wait_for(4)] == ["/x?q=1"] * 3 + ["/x"]
    assert backend.wait_for(1)[0].args == [("q", "1")]
