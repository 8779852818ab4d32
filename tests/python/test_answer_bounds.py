"""What a back-end answer may cost: each reader of the firewall API's answers
holds the process's growth to 64 MiB and four times the answer's bound,
whatever the back end sends. Small gzip-compressed answers that parse large
are read by a child process whose peak memory the kernel reports."""
import gzip

import pytest

from support.peak_memory import measures_memory, peak_growth

KIB, MIB = 1 << 10, 1 << 20


def packed(text):
    return gzip.compress(text.encode(), 9)


def many(item, size):
    """`item` repeated, separated by commas, to about `size` bytes."""
    return ",".join([item] * (size // (len(item) + 1)))


SETUP = """
import os
core.settings.wait_scale = 0.01
core.settings.max_answer_bytes = 16 << 20
tree = os.path.join({tmp!r}, "qwaf", "conf", "global", "db")
os.makedirs(tree, exist_ok=True)
certs = [os.path.join({tmp!r}, "certs"), os.path.join({tmp!r}, "private")]
base = {url!r}
"""


def hash_of(path):
    return f"core.axo_oa_nginx_get_hash(base + {path!r}, {{'key': 'K'}}, {{}}, {{}}, log, False)"


def download(path, fname, fdir):
    return f"core.axo_oa_nginx_get_data(base + {path!r}, {fname}, {fdir}, {{'key': 'K'}}, {{}}, {{}}, log)"


# Each reader with an answer that costs hundreds of megabytes to parse as it
# stands, the reader's answer bound, and what the reader says of it.
CASES = {
    "hash answer (literal)": (
        "/qw-api/get_dyn_wl", "{'status': 'success', 'hash': [" + many("0", MIB) + "]}",
        hash_of("/qw-api/get_dyn_wl_hash"), 4 * KIB, "AnswerTooLarge: the answer is longer than 4096 bytes"),
    "hash answer (JSON)": (
        "/qw-api/nginx/get_vhost", '{"status": "success", "hash": [' + many("[]", 4 * MIB) + "]}",
        hash_of("/qw-api/nginx/get_vhost_hash"), 4 * KIB, "AnswerTooLarge: the answer is longer than 4096 bytes"),
    "settings answer": (
        "/qw-api/get_dyn_settings", "{'status': 'success', 'limits': [" + many("0", MIB - 64) + "]}",
        download("/qw-api/get_dyn_settings", "os.path.join(tree, 'settings.db')", "tree"), MIB,
        "the answer holds more than 16384 items"),
    "list answer read for its status": (
        "/qw-api/get_dyn_wl", "{'status': 'none', 'rules': [" + many("0", MIB) + "]}",
        download("/qw-api/get_dyn_wl", "os.path.join(tree, 'wl.db')", "tree"), 16 * MIB, None),
    "certificate records": (
        "/qw-api/nginx/get_certificate", '{"status": "success", "configuration": [' + many("[]", 12 * MIB) + "]}",
        download("/qw-api/nginx/get_certificate", "None", "certs"), 16 * MIB,
        "the answer holds more than 262144 items"),
}


@measures_memory
@pytest.mark.parametrize("path, answer, call, bound, said", CASES.values(), ids=CASES.keys())
def test_an_answer_costs_at_most_its_bound(backend, tmp_path, path, answer, call, bound, said):
    hash_path = path + "_hash"
    backend.script(path, body=packed(answer), headers={"Content-Encoding": "gzip"})
    backend.script(hash_path, body=packed(answer), headers={"Content-Encoding": "gzip"})
    backend.script("/warm", body="{'status': 'success', 'hash': 'h'}")
    grown, result, log = peak_growth(SETUP.format(tmp=str(tmp_path), url=backend.url), warm_up=hash_of("/warm"),
                                     call=call)
    assert grown < 64 * MIB + 4 * bound, f"grew by {grown / MIB:.0f} MiB"
    assert result in ("False", "None")
    if said:
        assert any(said in text for _, text in log), log


# Settings answers within their 1-MiB bound that are no literal, or whose
# items hide from a scan that reads the text otherwise than the interpreter
# does: each is refused before it is parsed.
SETTINGS_PATH = "/qw-api/get_dyn_settings"
SETTINGS = "{'status': 'success', 'limits': "
HOSTILE_SETTINGS = {
    "items behind a comment that a CR ends": (
        "#\r" + SETTINGS + "[" + many("0", MIB - 64) + "]}", "the answer holds more than 16384 items"),
    "slices": (
        SETTINGS + "x[" + many(":", MIB - 64) + "]}", "the answer is not a literal: a name at line 1, column 33"),
    "subscripts of a literal": (
        SETTINGS + "0[" + many(":", MIB - 64) + "]}", "the answer is not a literal: a subscript at line 1, column 34"),
    "an attribute chain": (
        SETTINGS + ".".join(["a"] * (MIB // 2 - 64)) + "}", "the answer is not a literal: a name at line 1, column 33"),
}


@measures_memory
@pytest.mark.parametrize("answer, said", HOSTILE_SETTINGS.values(), ids=HOSTILE_SETTINGS.keys())
def test_a_settings_answer_is_read_as_the_interpreter_reads_it(backend, tmp_path, answer, said):
    backend.script(SETTINGS_PATH, body=packed(answer), headers={"Content-Encoding": "gzip"})
    backend.script("/warm", body="{'status': 'success', 'hash': 'h'}")
    grown, result, log = peak_growth(
        SETUP.format(tmp=str(tmp_path), url=backend.url), warm_up=hash_of("/warm"),
        call=download(SETTINGS_PATH, "os.path.join(tree, 'settings.db')", "tree"))
    assert grown < 64 * MIB + 4 * MIB, f"grew by {grown / MIB:.0f} MiB"
    assert result == "None"
    assert ("error", f"An error occurred while receiving data from {backend.url}{SETTINGS_PATH}: {said}") in log


@measures_memory
def test_virtual_host_list_costs_at_most_its_bound(backend, tmp_path):
    inner = "[" + many("'a.x'", 900 * KIB) + "]"
    backend.script("/qw-api/get_vhosts_list", body=packed(repr({"status": "success", "vhosts_list": inner})),
                   headers={"Content-Encoding": "gzip"}, times=1)
    backend.script("/qw-api/get_vhosts_list", body=repr({"status": "success", "vhosts_list": "['b.x']"}))
    backend.script("/warm", body="{'status': 'success', 'hash': 'h'}")
    grown, result, log = peak_growth(
        SETUP.format(tmp=str(tmp_path), url=backend.url), warm_up=hash_of("/warm"),
        call="core.get_vhosts_list([], base + '/qw-api/get_vhosts_list', 'K', {}, {}, log, False)")
    assert grown < 64 * MIB + 4 * MIB, f"grew by {grown / MIB:.0f} MiB"
    assert result == "['b.x']"  # the next answer, after the refused one
    assert ("error", f"An error occurred while receiving data from {backend.url}/qw-api/get_vhosts_list: "
                     "the answer holds more than 16384 items") in log
