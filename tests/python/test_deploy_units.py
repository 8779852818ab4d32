"""The shipped systemd units: confined as far as the services' work allows,
well-formed, and with descriptors for all the connections the service
admits. They are read offline by systemd-analyze (package systemd), without
a running service manager; skipped where the tool is not installed."""
import shutil
import subprocess
from pathlib import Path

import pytest

DEPLOY = Path(__file__).resolve().parents[2] / "deploy"
ANALYZE = shutil.which("systemd-analyze")

pytestmark = pytest.mark.skipif(ANALYZE is None, reason="systemd-analyze is not installed")


def analyze(*args):
    return subprocess.run([ANALYZE, *args], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("unit, most", [("orv_main.service", 6), ("api_firewall.service", 3)])
def test_unit_is_confined(unit, most):
    # --threshold counts in tenths of the exposure level shown
    run = analyze("security", "--offline=true", f"--threshold={most * 10}", str(DEPLOY / unit))
    assert run.returncode == 0, run.stdout.splitlines()[-1:]


def test_units_are_well_formed():
    run = analyze("verify", str(DEPLOY / "orv_main.service"), str(DEPLOY / "api_firewall.service"))
    # The interpreter's path exists only on an installed host.
    complaints = [line for line in run.stderr.splitlines()
                  if line.strip() and not line.endswith("is not executable: No such file or directory")]
    assert complaints == []


def descriptor_limit(unit):
    (line,) = [line for line in (DEPLOY / unit).read_text().splitlines() if line.startswith("LimitNOFILE=")]
    return int(line.split("=", 1)[1])


def test_units_give_descriptors_for_every_connection_the_budgets_admit(core):
    # What the shipped budgets admit (the connections' first shares hold half
    # of the analysis one, a third of the management one): analysis
    # connections of 128 KiB, each with its thread's manager connection and
    # its replay to the API firewall; management connections of 64 KiB, each
    # with a GeoIP look-up's HTTPS and cache connections and its thread's
    # manager connection.
    analysis = core.settings.max_held_bytes // (128 << 10) // 2
    management = core.settings.mgmt_max_held_bytes // (64 << 10) * 33 // 100
    limit = descriptor_limit("orv_main.service")
    # The service's own work keeps a quarter (at least 256); its analysis
    # connections may take three quarters of the rest, management ones a
    # quarter.
    rest = limit - max(256, limit // 4)
    assert rest * 75 // 100 // 3 >= analysis and rest * 25 // 100 // 5 >= management
    # The API firewall receives a replay per analysis connection at most.
    assert descriptor_limit("api_firewall.service") >= analysis + 1024
