"""The build's layer check (cmake/check_layers.cmake) on small trees: every
form of a wrong include is refused and named, the allowed forms pass."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CMAKE = Path(sys.executable).with_name("cmake")
if not CMAKE.exists():
    CMAKE = shutil.which("cmake")

# One file per wrong include, so that a fault names its case.
WRONG = {
    "orv_core/core/up.hpp": '#include "orv_core/analysis/worker.hpp"\n',
    "orv_core/core/text/up.hpp": '#include "orv_core/analysis/worker.hpp"\n',
    # The core's folders in a circle: every include that closes it is named.
    "orv_core/core/bounds/circle.hpp": '#include "orv_core/core/files/circle.hpp"\n',
    "orv_core/core/files/circle.hpp": '#include "orv_core/core/host/circle.hpp"\n',
    "orv_core/core/host/circle.hpp": '#include "orv_core/core/bounds/circle.hpp"\n',
    "orv_core/normalization/angle.cpp": "#include <orv_core/analysis/worker.hpp>\n",
    "orv_core/normalization/spaced.cpp": '#  include "orv_core/analysis/worker.hpp"\n',
    "orv_core/normalization/spaced_hash.cpp": '  # include "orv_core/ml_service/handler.hpp"\n',
    "orv_core/normalization/continued.cpp": '#include \\\n  "orv_core/analysis/worker.hpp"\n',
    "orv_core/normalization/digraph.cpp": '%:include "orv_core/analysis/worker.hpp"\n',
    "orv_core/openapi/unused_below.cpp": '#include "orv_core/analysis/worker.hpp"\n',
    "orv_core/exchange/relative.cpp": '#include "../management/handler.hpp"\n',
    "orv_core/exchange/dot_relative.cpp": '#include "./../management/handler.hpp"\n',
    "orv_core/core/http/relative_up_two.cpp": '#include "../../exchange/records.hpp"\n',
    "orv_core/exchange/dot_rooted.cpp": '#include "./orv_core/management/handler.hpp"\n',
    "orv_core/exchange/through_own.cpp": '#include "orv_core/exchange/../management/handler.hpp"\n',
    "orv_core/management/main_program.cpp": '#include "orv/service.hpp"\n',
    "orv_core/module_helper.hpp": '#include <orv/runtime.hpp>\n',
    "orv_core/analysis/not_a_binder.cpp": '#include "orv_core/binders.hpp"\n',
    "orv_core/analysis/binders_relative.cpp": '#include "orv_core/core/../binders.hpp"\n',
    "orv/sideways.cpp": '#include "orv_core/analysis/worker.hpp"\n',
    "orv/macro.cpp": "#include ORV_HEADER\n",
    "orv/hidden.cpp": '#/* */include "orv_core/analysis/worker.hpp"\n',
    "orv/above_root.cpp": "#include <../secrets.hpp>\n",
    "orv/absolute.cpp": '#include "/src/orv_core/analysis/worker.hpp"\n',
}

ALLOWED = {
    "orv_core/module.cpp": '#include "orv_core/binders.hpp"\n#include "orv_core/core/state/state.hpp"\n',
    "orv_core/core/http/session.cpp": '#include "orv_core/core/text/text.hpp"\n#include "../http/errors.hpp"\n',
    "orv_core/core/bind_core.cpp": '#include "http/session.hpp"\n#include "orv_core/core/server/connection.hpp"\n',
    "orv_core/core/files/files.cpp": '#include "files.hpp"\n# include <vector>\n#include "orv_core/core/state/log.hpp"\n',
    # Folders of the core that include one another without a circle.
    "orv_core/core/state/log.cpp": '#include "orv_core/core/text/text.hpp"\n',
    "orv_core/core/server/connection.cpp": '#include "orv_core/core/state/log.hpp"\n#include "orv_core/core/text/url.hpp"\n',
    "orv_core/analysis/worker.cpp": ('#include <pybind11/pybind11.h>\n#  include "orv_core/normalization/x.hpp"\n'
                                     '// #include "orv_core/ml_service/handler.hpp"\n'
                                     'const char* s = "#include <orv/runtime.hpp>";\n'),
    "orv_core/analysis/bind_analysis.cpp": '#include "orv_core/binders.hpp"  // the table\n',
    "orv_core/ml_service/handler.cpp": ('#include <orv_core/analysis/worker.hpp>\n'
                                        '#include "orv_core/openapi/x.hpp" /* OpenAPI */\n'),
    "orv_core/api_firewall/routes.cpp": '#include "orv_core/openapi/document.hpp"\n',
    "orv/runtime.cpp": '#include "orv/runtime.hpp"\n#include "orv_core/core/state/state.hpp"\n#if 1\n#endif\n',
}


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(root):
    return subprocess.run([str(CMAKE), f"-DSOURCE_DIR={root}", "-P", str(ROOT / "cmake/check_layers.cmake")],
                          capture_output=True, text=True, timeout=60)


def test_every_wrong_include_is_refused_and_named(tmp_path):
    write_tree(tmp_path, WRONG | ALLOWED)
    run = check(tmp_path)
    assert run.returncode != 0
    named = re.findall(r"^\s+(orv\S*): ", run.stderr, re.MULTILINE)
    assert sorted(named) == sorted(WRONG)


@pytest.mark.parametrize("name, reason", [
    ("orv_core/exchange/relative.cpp", "a relative include out of its folder"),
    ("orv_core/analysis/not_a_binder.cpp", "only binders include it"),
    ("orv_core/openapi/unused_below.cpp", "openapi may include from: openapi core)"),
    ("orv_core/management/main_program.cpp", "management may include from: management core)"),
    ("orv/macro.cpp", "an include the layer check cannot read"),
    ("orv/above_root.cpp", "names a file above the source root"),
    ("orv/absolute.cpp", "an absolute path"),
    ("orv_core/core/text/up.hpp", "core may include from: core"),
])
def test_a_fault_says_why(tmp_path, name, reason):
    write_tree(tmp_path, {name: WRONG[name]})
    run = check(tmp_path)
    assert run.returncode != 0 and f"{name}: " in run.stderr and reason in run.stderr


def test_the_allowed_forms_pass(tmp_path):
    write_tree(tmp_path, ALLOWED)
    run = check(tmp_path)
    assert run.returncode == 0, run.stderr


def test_folders_of_the_core_in_a_circle_are_refused(tmp_path):
    circle = {name: text for name, text in WRONG.items() if "circle" in name}
    write_tree(tmp_path, circle | ALLOWED)
    run = check(tmp_path)
    assert run.returncode != 0
    named = re.findall(r"^\s+(orv\S*): .*in a circle: (.*)\)$", run.stderr, re.MULTILINE)
    assert sorted(name for name, _ in named) == sorted(circle)
    # The circle is shown from where the walk met it, each folder once.
    shown = {path for _, path in named}
    assert len(shown) == 1 and shown.pop() in {"bounds -> files -> host -> bounds", "files -> host -> bounds -> files",
                                               "host -> bounds -> files -> host"}
