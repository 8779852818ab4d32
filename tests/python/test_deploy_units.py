"""The shipped systemd units: confined as far as the services' work allows,
and well-formed. They are read offline by systemd-analyze (package systemd),
without a running service manager; skipped where the tool is not installed."""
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
