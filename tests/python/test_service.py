"""The whole service in a process of its own, against the fake firewall back
end, with the `service` recorder first on PATH and its fixed waits shortened
through wait_scale (a cycle takes a fraction of a second)."""
import base64
import contextlib
import hashlib
import json
import os
import signal
import threading
import time
from pathlib import Path

import pytest

from support import waits
from support.firewall_api import ITEMS, KT_RECORDS, FirewallApi, inventory_of, model_pair, zip_archive
from support.mlclient import analysis_request, exchange
from support.service_run import KEY, LINE, children_of, has_ended, process_name, processes_of

ZONES = ["uri", "args", "ua", "cookie", "referer", "other_headers", "body"]


def uuid():
    try:
        return hashlib.md5(Path("/etc/machine-id").read_text().encode()).hexdigest()
    except OSError:
        return "UUID-ERROR"


def restarts(fake_service):
    return [c for c in fake_service.calls() if c == ["orv_main", "restart"]]


def paths(received):
    return [r.path_only for r in received]


def test_start_up_then_cycles(backend, tls_backend, tls_cert, fake_service, run):
    api = FirewallApi(backend, vhosts=["*"])
    tls_backend.script("/geocc/v1", body='{"status": "success", "US": "United States"}')
    svc = run(api.base_url, geo_host=f"127.0.0.1:{tls_backend.port}")
    api.install_models(svc.models_dir)
    # a launcher that still sets a setting the service no longer has
    svc.start(settings={"ca_file": tls_cert[0], "model_request_timeout": 900.0})
    # two cycles: the second one downloads no KT data
    svc.wait_log("Quelvar AI ORV running on")
    deadline = waits.deadline(30)
    while len(backend.received(api.path("get_kt_hash_uri"))) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    got = svc.messages()

    # start-up order: management socket, the event status and the collector,
    # the list of ML virtual hosts, then the analysis socket
    mgmt = got.index(f"Management Service Interface running on 127.0.0.1:{svc.mgmt_port}")
    ml = got.index(f"Quelvar AI ORV running on 127.0.0.1:{svc.ml_port}")
    listed = got.index("The list of Quelvar AI virtual hosts received from Quelvar WAF API: *")
    assert got[:3] == ["START", "Reading configuration", "Configuration check is complete"]
    assert got[3].startswith("The limit of open files ")
    assert got[4] == ("The setting model_request_timeout has no effect any more: the model exchange is bounded by "
                      "its progress and by model_archive_limit")
    assert sum("model_request_timeout" in m for m in got) == 1
    assert mgmt < listed < ml
    order = paths(backend.received())
    assert order.index(api.path("get_event_status")) < order.index(api.path("get_vhosts_list"))
    assert "Event Collector is not available" not in got
    # every message reaches the event collector, from the first one on
    start = base64.b64encode(b"START").decode()  # event texts travel base64-encoded
    assert any(start in r.text for r in backend.received(api.path("set_event")))
    assert all(LINE.match(line) for line in svc.lines()), svc.lines()

    # the loaded model pair answers (once warm: the shortened waits shorten
    # the analysis's limit, which a cold first analysis can pass)
    svc.warm_up()
    reply = exchange(("127.0.0.1", svc.ml_port),
                     analysis_request("r1", vhost="shop.example.test", args="id=1 union select password from users"))
    assert reply.startswith(b"r1,1,")
    # and its training record (the firewall let it pass) reaches KT in a later cycle
    sent = backend.wait_for(1, path=api.path("set_kt_data_uri"), timeout=30)[0]
    assert sent.cookies == {"key": KEY}
    assert [(r["request_id"], r["bt"]) for r in json.loads(base64.b64decode(sent.body))] == [("r1", 12)]

    # the files of the layout, the include file and the exported FP data
    base = svc.base
    inc = (base / "conf/global/nginx-inc.conf").read_text()
    assert inc == "\n".join([f"include {base}/conf/nginx/nginx.conf;", f"include {base}/conf/nginx/vhost.conf;",
                             f"include {base}/conf/nginx/upstream.conf;",
                             f"include {base}/conf/nginx/ssl/dhparam/*.pem;",
                             f"include {base}/conf/nginx/ssl/certs/*.crt;",
                             f"include {base}/conf/nginx/ssl/private/*.key;"])
    for d in ["ml/tmp/requests", "qaf", "conf/openapi", "conf/nginx/ssl/certs", "conf/nginx/ssl/private"]:
        assert (base / d).is_dir()
    assert json.loads((base / "ml/kt.json").read_text())[0]["vhost"] == "shop.example.test"
    assert len(backend.received(api.path("get_kt_data_uri"))) == 1
    kt = backend.received(api.path("get_kt_hash_uri"))[0]
    assert kt.cookies == {"key": KEY} and kt.header("User-Agent") == f"Quelvar AI ORV Service ({uuid()})"

    # the models posted match the back end's: nothing to install, no restart
    models = backend.received(api.path("get_models_uri"))[0]
    assert json.loads(base64.b64decode(models.body)) == inventory_of(api.models)
    assert models.method == "POST" and models.cookies == {"key": KEY} and models.header("Content-Type") is None
    assert restarts(fake_service) == []
    # The country-code request's time-outs are the service's shortened waits
    # (a tenth of a second here), which a busy machine's TLS back end may pass:
    # that failure alone is no fault of the start-up.
    geocc_late = [m for m in got if m.startswith("An error occurred while receiving data from GeoCC server: ")
                  and ("timed out" in m or "Timeout" in m)]
    assert not any("error occurred" in m for m in got if m not in geocc_late), got
    assert KEY not in svc.log_file.read_text()

    # the API firewall: configured for its socket, its status watched in every cycle
    assert f'bind = "127.0.0.1:{svc.api_port}"' in (base / "qaf/qaf.py").read_text()
    assert fake_service.calls().count(["api_firewall", "status"]) >= 3

    # the country-code thread at start-up, with the geolocation settings of orv.conf
    assert [r.path_only for r in tls_backend.received()] == ["/geocc/v1"]
    if not geocc_late:
        assert json.loads((base / "conf/global/db/cc.db").read_text()) == {"US": "United States"}


# Clocks the tests move while the service runs: each reads its number from a
# file, and keeps its last reading should the file not hold one.
FILE_CLOCKS = """
import pathlib
def file_clock(path):
    last = [float(pathlib.Path(path).read_text())]
    def read():
        try:
            last[0] = float(pathlib.Path(path).read_text())
        except (OSError, ValueError):
            pass
        return last[0]
    return read
orv_core._seams.replace_clock(file_clock({wall!r}))
orv_core._seams.replace_monotonic_clock(file_clock({monotonic!r}))
"""


def set_clock(path, seconds):
    """Moves a file clock: the new number replaces the file whole (a rename),
    so the service never reads a half-written one."""
    new = path.with_name(path.name + ".new")
    new.write_text(str(seconds))
    os.replace(new, path)


@pytest.fixture
def geocc_run(backend, tls_backend, tls_cert, fake_service, run, tmp_path):
    """The service with the country-code service and both clocks of its
    main loop in the test's hands (the date at 2023-11-14, the monotonic
    clock at 1000). Yields (set_wall, set_monotonic, fetched_after), where
    fetched_after(n) waits for n more cycles and counts the country-code
    requests."""
    api = FirewallApi(backend)
    tls_backend.script("/geocc/v1", body='{"status": "success", "US": "United States"}')
    wall, monotonic = tmp_path / "wall", tmp_path / "monotonic"
    set_clock(wall, 1_700_000_000)
    set_clock(monotonic, 1000)
    svc = run(api.base_url, geo_host=f"127.0.0.1:{tls_backend.port}")
    svc.start(settings={"ca_file": tls_cert[0]}, patch=FILE_CLOCKS.format(wall=str(wall), monotonic=str(monotonic)))
    tls_backend.wait_for(1, path="/geocc/v1", timeout=30)  # the start-up thread's fetch

    def fetched_after(cycles):
        # each cycle asks for the dyn_wl hash
        n = len(backend.received(api.path("get_dyn_wl_hash")))
        backend.wait_for(n + cycles, path=api.path("get_dyn_wl_hash"), timeout=30)
        return len(tls_backend.received("/geocc/v1"))

    yield (lambda t: set_clock(wall, t)), (lambda t: set_clock(monotonic, t)), fetched_after


def test_country_codes_refreshed_after_more_than_an_hour(geocc_run):
    """The country-code list is fetched again in the first cycle after more
    than 3,600 s since the start (or the last refresh), not at 3,600 s
    exactly."""
    _, set_monotonic, fetched_after = geocc_run
    assert fetched_after(2) == 1  # the start-up thread's
    set_monotonic(4600)  # 3,600 s after the start
    assert fetched_after(3) == 1
    set_monotonic(4601)
    assert fetched_after(2) == 2
    assert fetched_after(2) == 2  # the hour counts from this refresh
    set_monotonic(8201)
    assert fetched_after(2) == 2
    set_monotonic(8202)
    assert fetched_after(2) == 3


def test_country_code_hour_unmoved_by_the_date(geocc_run):
    """The date set 10 years ahead and then back neither runs the refresh
    early nor stops it: the hour is counted on the monotonic clock."""
    set_wall, set_monotonic, fetched_after = geocc_run
    assert fetched_after(2) == 1
    counts = []
    for wall, monotonic in [(1_700_000_000 + 10 * 365 * 86400, 1100),  # 10 years ahead
                            (1_700_000_200, 1200),  # and back
                            (1_700_003_600, 4601),  # then more than an hour on
                            (1_700_007_200, 8202)]:  # and another
        set_wall(wall)
        set_monotonic(monotonic)
        counts.append(fetched_after(2))
    assert counts == [1, 1, 2, 3]


def cycles_of(backend, api, name):
    """The cycle (1, 2, ...) of each request to `name`: the dyn_wl hash
    request opens every cycle."""
    n, out = 0, []
    for r in backend.received():
        n += r.path_only == api.path("get_dyn_wl_hash")
        out += [n] if r.path_only == api.path(name) else []
    return out


# The items of a cycle, in their order, by the path of their download.
ITEM_PATHS = ["get_dyn_wl", "get_dyn_bl", "get_dyn_erl", "get_dyn_settings", "get_openapi_url",
              "get_openapi_schemas", "nginx/get_nginx", "nginx/get_vhost", "nginx/get_upstream",
              "nginx/get_dhparam", "nginx/get_certificate"]


def test_items_in_their_places_and_training_records(backend, fake_service, run, tmp_path):
    """Each cycle asks for the eleven items in order and installs each in its
    place; a hash request that fails keeps the hash kept. Training records
    reach KT once their sender can start."""
    wl_hash = "/qw-api/get_dyn_wl_hash"
    for answer in [{"status": "success", "hash": "h1"}, None, {"status": "success", "hash": "h1"}]:
        backend.script(wl_hash, status=500 if answer is None else 200, body=repr(answer) if answer else b"",
                       times=1)
    api = FirewallApi(backend, nginx_status=True)
    api.set_hash("dyn_wl", "h2")  # from the fourth cycle on
    api.set_kt(hash_text="kt-empty", records=[])
    pieces = {"nginx": "events {}\n", "vhost": "server {}\n", "upstream": "upstream u {}\n"}
    records = {"dhparam": [{"name": "dh", "dhparam": "P\n"}],
               "certificate": [{"name": "a", "certificate": "C\n", "certificate_key": "K\n"}]}
    for name, answer in [*pieces.items(), *((n, {"status": "success", "configuration": c}) for n, c in records.items())]:
        backend.script(api.path(f"nginx/get_{name}_hash"), body=json.dumps({"status": "success", "hash": name}))
        backend.script(api.path(f"nginx/get_{name}"), body=answer)
    svc = run(api.base_url)
    record = tmp_path / "calls.jsonl"
    patch = r"""
import json, os, threading, time
out = open(os.environ["ORV_TEST_RECORD"], "a", buffering=1)
def dump_columns():
    while True:
        out.write(json.dumps(["columns", list(orv_core.ns.kt_data_df.columns)]) + "\n")
        time.sleep(0.2)
real_start, refused = threading.Thread.start, []
def start(thread):  # the first sender thread cannot start
    if thread.name == "kt_sender" and not refused:
        refused.append(thread)
        raise RuntimeError("can't start new thread")
    return real_start(thread)
threading.Thread.start = start
for r in ["r1", "", "r2", "r3"]:
    orv_core.q_kt.put(r)
threading.Thread(target=dump_columns, daemon=True).start()
"""
    svc.start(patch=patch, env={"ORV_TEST_RECORD": str(record)})
    backend.wait_for(6, path=wl_hash, timeout=30)

    hashes = [r.path_only for r in backend.received() if r.path_only.endswith("_hash")]
    assert hashes[:22] == [api.path(p + "_hash") for p in ITEM_PATHS] * 2
    # no hash (cycle 2) keeps h1, which is then no news (cycle 3); h2 is
    assert cycles_of(backend, api, "get_dyn_wl") == [1, 4]
    for path in ITEM_PATHS[1:]:
        assert cycles_of(backend, api, path) == [1], path

    base = svc.base
    assert (base / "conf/global/db/wl.db").read_text() == "192.0.2.10\n192.0.2.11"
    assert (base / "conf/global/db/settings.db").read_text() == '{"mode": "block"}\n{"limit_req": "100"}'
    assert (base / "conf/global/db/openapi.db").read_text() == ITEMS["openapi_url"]
    assert (base / "conf/openapi/openapi_schemas.json").read_text() == ITEMS["openapi_schemas"]
    for name, text in pieces.items():
        assert (base / f"conf/nginx/{name}.conf").read_text() == text
    assert (base / "conf/nginx/ssl/dhparam/dh.pem").read_text() == "P\n"
    assert (base / "conf/nginx/ssl/certs/a.crt").read_text() == "C\n"
    assert (base / "conf/nginx/ssl/private/a.key").read_text() == "K\n"
    headers = f"Quelvar AI ORV Service ({uuid()})"
    for path, body in [("get_dyn_wl_hash", [("key", KEY)]), ("nginx/get_vhost", [("key", KEY)]),
                       ("get_openapi_schemas", {"key": KEY})]:
        req = backend.received(api.path(path))[0]
        assert (req.form() if isinstance(body, list) else req.json()) == body, path
        assert req.header("User-Agent") == headers

    # the records drained, empty ones dropped, kept when their sender could
    # not start, and sent from the next cycle on, each once
    got = [json.loads(line) for line in record.read_text().splitlines()]
    sent = backend.wait_for(3, path=api.path("set_kt_data_uri"), timeout=30)
    assert sorted(base64.b64decode(r.body) for r in sent) == [b"r1", b"r2", b"r3"]
    assert all(r.cookies == {"key": KEY} for r in sent)
    assert len(backend.received(api.path("set_kt_data_uri"))) == 3
    assert svc.messages().count("An error occurred while interacting with Quelvar WAF KT: can't start new thread") == 1
    # an empty download still gives the zone columns and the host
    assert [c[1] for c in got if c[0] == "columns"][-1] == ZONES + ["vhost"]
    assert (svc.base / "ml/kt.json").read_text() == "[]"


def test_items_downloaded_when_their_hash_changes(backend, fake_service, run):
    # one failed download of a list and of the exported FP data
    backend.script("/qw-api/get_dyn_erl", status=500, times=1)
    backend.script("/qw-api/get_kt_data_uri", status=500, times=1)
    api = FirewallApi(backend)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    svc.start()

    def count(name):
        return len(backend.received(api.path(name)))

    backend.wait_for(3, path=api.path("get_dyn_wl_hash"), timeout=30)
    items = ["dyn_wl", "dyn_bl", "dyn_erl", "dyn_settings", "openapi_url", "openapi_schemas"]
    first = [p for p in paths(backend.received()) if any(p.endswith(f"get_{i}") or p.endswith(f"get_{i}_hash")
                                                          for i in items)]
    assert first[:12] == [api.path(f"get_{i}{s}") for i in items for s in ("_hash", "")]
    assert "192.0.2.10" in (svc.base / "conf/global/db/wl.db").read_text()
    # unchanged hashes: no second download, except of what failed, once
    assert (count("get_dyn_wl"), count("get_dyn_erl"), count("get_kt_data_uri")) == (1, 2, 2)
    assert json.loads((svc.base / "ml/kt.json").read_text())[0]["vhost"] == "shop.example.test"

    api.set_hash("dyn_bl", "dyn_bl-2")
    n = count("get_dyn_bl_hash")
    backend.wait_for(n + 2, path=api.path("get_dyn_bl_hash"), timeout=30)
    assert (count("get_dyn_bl"), count("get_dyn_wl"), count("get_dyn_erl")) == (2, 1, 2)


def test_failed_downloads_back_off(backend, fake_service, run):
    """Each failed download is tried again after 1, 2, 4, 8 ... cycles while
    its hash stays, one attempt (and its log lines) at a time, its hash asked
    in every cycle; a new hash starts again from one; a "none" answer keeps its
    hash; an empty nginx piece installs nothing."""
    backend.script("/qw-api/get_dyn_erl", status=500, times=2)  # before the lasting answer
    api = FirewallApi(backend, nginx_status=True)
    backend.script(api.path("nginx/get_nginx_hash"), body=json.dumps({"status": "success", "hash": "n1"}))
    backend.script(api.path("nginx/get_nginx"), status=204)
    backend.script(api.path("nginx/get_certificate_hash"), body=json.dumps({"status": "success", "hash": "c1"}))
    backend.script(api.path("nginx/get_certificate"), body={"status": "fail", "description": "licence expired"})
    backend.script(api.path("get_dyn_settings_hash"), body="{'status': 'none'}")
    backend.script(api.path("get_dyn_settings"), body="{'status': 'none'}")
    api.set_kt(hash_text="kt-1", records={"not": "an array"})
    svc = run(api.base_url, wait_scale=0.01)
    nginx_conf = svc.base / "conf/nginx/nginx.conf"
    nginx_conf.parent.mkdir(parents=True)
    nginx_conf.write_text("worker_processes 1;\n")
    svc.start()

    def cycles(name):
        return cycles_of(backend, api, name)

    backend.wait_for(3, path=api.path("get_dyn_erl"), timeout=30)  # failed twice, then installed
    backend.clear(api.path("get_dyn_erl"))
    backend.script(api.path("get_dyn_erl"), status=500, times=1)
    backend.script(api.path("get_dyn_erl"), body=ITEMS["dyn_erl"])
    api.set_hash("dyn_erl", "dyn_erl-2")
    backend.wait_for(5, path=api.path("get_dyn_erl"), timeout=30)
    backend.wait_for(18, path=api.path("get_dyn_wl_hash"), timeout=60)
    svc.stop()

    erl = cycles("get_dyn_erl")
    assert erl[:3] == [1, 2, 4] and erl[4] == erl[3] + 1  # the success reset the schedule
    every_failure = [1, 2, 4, 8, 16]
    assert cycles("nginx/get_nginx") == every_failure
    assert cycles("nginx/get_certificate") == every_failure
    assert cycles("get_kt_data_uri") == every_failure
    assert cycles("get_dyn_settings") == [1]
    # the hashes are asked in every cycle, also between attempts
    assert cycles("nginx/get_certificate_hash")[:17] == cycles("get_kt_hash_uri")[:17] == list(range(1, 18))
    got = svc.messages()
    assert sum(m.endswith("get_certificate: licence expired") for m in got) == 5
    assert sum(m.endswith("get_nginx?format=nginx: the answer is empty") for m in got) == 5
    assert sum("does not hold a JSON array of records" in m for m in got) == 5
    assert nginx_conf.read_text() == "worker_processes 1;\n"
    assert not any(str(nginx_conf) in m for m in got if m.endswith("has been updated"))


def test_a_new_hash_is_downloaded_at_once(backend, fake_service, run):
    """A fix on the back end (a new hash) is taken in the cycle it shows, not
    when the back-off of the hash that failed would allow: a certificate
    answer with one refused record, exported FP data that are no array."""
    api = FirewallApi(backend, nginx_status=True)
    certificate = api.path("nginx/get_certificate")
    backend.script(certificate + "_hash", body=json.dumps({"status": "success", "hash": "c1"}))
    good = {"name": "a", "certificate": "C\n", "certificate_key": "K\n"}
    backend.script(certificate, body={"status": "success", "configuration": [good, {**good, "name": "../b"}]})
    api.set_kt(hash_text="kt-1", records={"not": "an array"})
    svc = run(api.base_url, wait_scale=0.01)
    svc.start()

    # attempts in cycles 1, 2, 4 and 8: the next one at this hash would be in cycle 16
    backend.wait_for(4, path=certificate, timeout=60)
    backend.wait_for(4, path=api.path("get_kt_data_uri"), timeout=60)
    fixed_in = len(backend.received(api.path("get_dyn_wl_hash")))
    backend.script(certificate + "_hash", body=json.dumps({"status": "success", "hash": "c2"}))
    backend.script(certificate, body={"status": "success", "configuration": [good]})
    api.set_kt(hash_text="kt-2", records=KT_RECORDS)
    backend.wait_for(5, path=certificate, timeout=30)
    backend.wait_for(5, path=api.path("get_kt_data_uri"), timeout=30)
    backend.wait_for(fixed_in + 4, path=api.path("get_dyn_wl_hash"), timeout=30)  # the downloads installed
    svc.stop()

    for path in ["nginx/get_certificate", "get_kt_data_uri"]:
        attempts = cycles_of(backend, api, path)
        assert attempts[:4] == [1, 2, 4, 8] and attempts[4] <= fixed_in + 1, (path, attempts, fixed_in)
    assert json.loads((svc.base / "ml/kt.json").read_text()) == KT_RECORDS
    assert "File " + str(svc.base / "conf/nginx/ssl/private/a.key") + " has been updated" in svc.messages()


@pytest.mark.parametrize("prefix", ["", "./"])
def test_model_archive_installed_with_one_restart(backend, fake_service, run, prefix):
    """Members written "./all_rf.ml", as some archivers write them, install
    as "all_rf.ml"."""
    api = FirewallApi(backend, member_prefix=prefix)
    svc = run(api.base_url, debug=True)
    # the archive's answer (18 KB) is bounded by model_archive_limit, not by the ordinary bound
    svc.start(settings={"max_answer_bytes": 8192})
    svc.wait_log(f"Models extracted: {prefix}all_vect.ml")
    n = len(backend.received(api.path("get_models_uri")))
    backend.wait_for(n + 3, path=api.path("get_models_uri"), timeout=30)  # later cycles: 304
    got = svc.messages()
    assert got.count("Models have not been loaded") == 1
    # Other processes (the event collector in debug mode) log in between.
    extracted = [m for m in got if m.startswith("Models extracted: ")]
    i = extracted.index(f"Models extracted: {prefix}all_rf.ml")
    assert extracted[i + 1] == f"Models extracted: {prefix}all_vect.ml"
    assert got.count("Quelvar AI ORV will be restarted") == 1
    assert len(restarts(fake_service)) == 1
    for name, data in api.models.items():
        assert (svc.models_dir / name).read_bytes() == data
    assert not (svc.models_dir / "models.zip").exists()
    # the inventory posted after the archive is the new one
    posted = [json.loads(base64.b64decode(r.body)) for r in backend.received(api.path("get_models_uri"))]
    assert posted[0] == {} and posted[1] == inventory_of(api.models)


def test_a_model_archive_over_a_slow_steady_link_installs(backend, fake_service, run):
    """The model exchange's answer is bounded by its progress, as every
    answer of the back end is, not by a time for the whole request: an
    archive that keeps coming at 2 KiB a second installs however long it
    takes (its 18 KB over 9 s here, with 2-s spans: a 200 MB archive at 2.8
    Mbit/s takes ten minutes), while one that trickles (100 bytes a second)
    is cut after one span."""
    pair = model_pair()
    archive = base64.b64encode(zip_archive(pair))
    models = "/qw-api/get_models_uri"
    backend.script(models, status=202, body=[archive[i:i + 20] for i in range(0, len(archive), 20)], pace=0.2,
                   times=1)
    backend.script(models, status=202, body=[archive[i:i + 512] for i in range(0, len(archive), 512)], pace=0.25,
                   times=1)
    api = FirewallApi(backend, models=pair)  # then "not modified"
    svc = run(api.base_url)
    svc.start(settings={"api_timeout": 2})
    # The restart line comes once the extracted files have been moved into place.
    svc.wait_log("Quelvar AI ORV will be restarted", timeout=120)
    got = svc.messages()
    cut = ("An error occurred while receiving the models from Quelvar WAF API: ReadTimeout: ")
    [trickle] = [m for m in got if m.startswith(cut)]
    assert "Read timed out. (read timeout=2: fewer than 1024 bytes a second)" in trickle
    assert got.index(trickle) < got.index("Models extracted: all_rf.ml")
    steady = backend.received(models)[1]
    assert len(backend.received(models)) >= 2 and time.monotonic() - steady.time > 8
    for name, data in pair.items():
        assert (svc.models_dir / name).read_bytes() == data


def test_models_removed_then_list_changed(backend, fake_service, run):
    models = backend.script("/qw-api/get_models_uri", status=203, body=repr(["all:old", 5, "nomatch"]), times=1)
    api = FirewallApi(backend, vhosts=["shop.example.test"], models={})
    backend.script(api.path("get_models_uri"), status=304)
    svc = run(api.base_url)
    files = {"all_rf.ml": b"1", "all_vect.ml": b"2", "allx_rf.ml": b"3", ".all_rf.ml": b"4", "keep_rf.ml": b"5",
             "all.txt": b"6"}
    svc.models_dir.mkdir()
    for name, data in files.items():
        (svc.models_dir / name).write_bytes(data)
    svc.start()
    svc.wait_log("Quelvar AI ORV will be restarted")
    got = svc.messages()
    i = got.index("Models removed: all")
    assert got[i:i + 3] == ["Models removed: all",
                            "An error occurred while removing the models (5): 'int' object has no attribute 'split'",
                            "Models removed: nomatch"]
    # every model file whose name begins with the prefix, no hidden one, nothing else
    assert sorted(p.name for p in svc.models_dir.glob("*") if p.is_file()) == [
        ".all_rf.ml", "all.txt", "keep_rf.ml", "kt.json"]
    # the next request carries the rebuilt inventory; a 304 restarts nothing
    n = len(backend.received(api.path("get_models_uri")))
    backend.wait_for(n + 2, path=api.path("get_models_uri"), timeout=30)
    posted = [json.loads(base64.b64decode(r.body)) for r in backend.received(api.path("get_models_uri"))]
    md5 = {name: hashlib.md5(data).hexdigest() for name, data in [("all", b"123"), ("allx", b"3"), ("keep", b"5")]}
    assert posted[:2] == [md5, {"keep": md5["keep"]}]
    assert len(restarts(fake_service)) == 1
    assert models.times == 0

    # the back end names another list: every cycle from now on requests a restart
    backend.script(api.path("get_vhosts_list"),
                   body=repr({"status": "success", "vhosts_list": repr(["other.example.test"])}))
    svc.wait_log("The list of Quelvar AI virtual hosts has been changed", count=2)
    assert len(restarts(fake_service)) >= 2


def test_texts_past_their_parse_limits_are_refused(backend, fake_service, run):
    api = FirewallApi(backend, vhosts=["shop.example.test"], models={})
    # KT's export with more records than its bound holds real ones, and a
    # removal list with more items than its reader takes
    api.set_kt(hash_text="kt-2", records=[{}] * 500000)
    backend.script(api.path("get_models_uri"), status=203, body=repr(["a"] * 160000), times=1)
    backend.script(api.path("get_models_uri"), status=304)
    svc = run(api.base_url)
    svc.models_dir.mkdir()
    (svc.models_dir / "gone_rf.ml").write_bytes(b"1")
    svc.start()
    got = svc.wait_log("Quelvar AI ORV will be restarted")
    assert (f"An error occurred while receiving data from {api.base_url}get_kt_data_uri: "
            "the answer holds more than 493447 records") in got
    assert ("An error occurred while receiving the models from Quelvar WAF API: "
            "the answer holds more than 149804 items") in got
    assert not any(m.startswith("Models removed") for m in got)
    assert (svc.models_dir / "gone_rf.ml").exists()


# Shows whether the launcher has its own Ctrl-C handler back once main returns.
SIGINT_AFTER_MAIN = """
import signal
_main = orv.main
def main():
    try:
        return _main()
    finally:
        print("SIGINT after main:", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
orv.main = main
"""


@pytest.mark.parametrize("case", ["no API URL", "unreadable orv.conf"])
def test_main_returns_false(backend, fake_service, run, case):
    qwaf = None
    if case == "no API URL":
        # qwaf.conf is waited for, then read
        svc = run(backend.url)
        qwaf = svc.base / "conf/global/qwaf.conf"
        qwaf.unlink()
        svc.start(patch=SIGINT_AFTER_MAIN)
        svc.wait_log(f"File not found: {qwaf}", count=2)
        qwaf.write_text(f"qwaf_license_key {KEY};\n")
    else:
        svc = run(backend.url, orv_conf="[main]\ndebug = 1\ndebug = 0\n")
        svc.start(patch=SIGINT_AFTER_MAIN)
    assert svc.wait_exit() == 0
    output = svc.output()
    assert "main returned False" in output and "SIGINT after main: True" in output
    got = svc.messages()
    if case == "no API URL":
        assert got[-2:] == [f"Quelvar WAF API URL is not set in {qwaf}", "Quelvar AI ORV will be restarted"]
        assert len(restarts(fake_service)) == 1
    else:
        assert got == ["No configuration file orv.conf found"]
        assert fake_service.calls() == []
    assert backend.received() == []


def open_files_limit(pid):
    """The soft limit of open files of `pid`, as the kernel reports it; None
    once it has ended."""
    try:
        limits = Path(f"/proc/{pid}/limits").read_text()
    except OSError:
        return None
    (line,) = [ln for ln in limits.splitlines() if ln.startswith("Max open files")]
    return int(line.split()[3])


# Started outside its unit (from a shell, a container, an older unit file
# without LimitNOFILE), the service finds the usual soft limit of 1,024: it
# raises it toward the 16,384 it is made for, as far as the hard limit
# allows, never lowers it, and says what it is once its configuration is
# read. Its processes have it too: the shared state's manager, started
# before, raises its own.
RAISED = "The limit of open files has been raised from 1024 to {}"
BELOW = (", below the 16384 the service is made for (its hard limit is {}): its servers admit fewer connections "
         "at once")


@pytest.mark.parametrize("soft, hard, now, level, message", [
    (1024, "hard", 16384, "INFO", RAISED.format(16384)),
    (1024, 4096, 4096, "WARNING", RAISED.format(4096) + BELOW.format(4096)),
    (1024, 1024, 1024, "WARNING", "The limit of open files is 1024" + BELOW.format(1024)),
    ("hard", "hard", "hard", "INFO", "The limit of open files is {}"),
], ids=["raised", "raised to its hard limit", "at its hard limit", "above what the service is made for"])
def test_the_open_files_limit_is_raised_and_logged_at_start(backend, fake_service, run, soft, hard, now, level,
                                                           message):
    api = FirewallApi(backend)
    import resource

    system_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if system_hard == resource.RLIM_INFINITY or system_hard > 1 << 20:
        system_hard = 1 << 20
    if "hard" in (soft, hard) and system_hard < 16384:
        pytest.skip(f"the hard limit of open files is {system_hard}")
    soft, hard, now = (system_hard if v == "hard" else v for v in (soft, hard, now))
    svc = run(api.base_url)
    svc.start(open_files=(soft, hard))
    svc.wait_log("Quelvar AI ORV running on")
    assert open_files_limit(svc.proc.pid) == now
    assert {open_files_limit(child) for child in children_of(svc.proc.pid)} <= {now, None}
    lines = [(m.group(1).strip(), m.group(2)) for m in map(LINE.match, svc.lines()) if m]
    said = lines.index(("INFO", "Configuration check is complete")) + 1
    assert lines[said] == (level, message.format(now))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_nothing_left_behind(backend, fake_service, run, sig):
    svc = run(FirewallApi(backend).base_url)
    svc.start()
    svc.wait_log("Quelvar AI ORV running on")
    kids = children_of(svc.proc.pid)
    assert kids  # the manager and the event collector
    svc.proc.send_signal(sig)
    svc.wait_exit()
    deadline = waits.deadline(10)
    while not all(has_ended(k) for k in kids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [k for k in kids if not has_ended(k)] == []


# Analysis workers that take their time, each leaving a mark once at work:
# SIGTERM finds them there.
SLOW_WORKERS = """
import pathlib, time
def slow_worker(q, jdata, request_id, *args):
    (pathlib.Path(os.environ["ORV_TEST_AT_WORK"]) / request_id).touch()
    time.sleep(120)
    q.put(f"{request_id},0".encode())
orv_core._seams.replace_analysis_worker(slow_worker)
"""


@pytest.mark.parametrize("attempt", range(3))
def test_sigterm_under_load_leaves_no_process_of_the_service(backend, fake_service, run, tmp_path, attempt):
    api = FirewallApi(backend, vhosts=["*"])
    # The analysis waits as shipped: the workers stay at work, the templates in place.
    svc = run(api.base_url, wait_scale=1.0)
    api.install_models(svc.models_dir)
    at_work = tmp_path / "at_work"
    at_work.mkdir()
    svc.start(patch=SLOW_WORKERS, env={"ORV_TEST_AT_WORK": str(at_work)})
    svc.wait_log("Quelvar AI ORV running on")
    main = svc.proc.pid
    address = ("127.0.0.1", svc.ml_port)

    def client(i):
        with contextlib.suppress(OSError):
            exchange(address, analysis_request(f"r{i}", vhost="shop.example.test", args="page=2"), timeout=180)

    clients = [threading.Thread(target=client, args=(i,)) for i in range(12)]
    # Eight workers at work (forked by their handlers while the template was
    # prepared, by the template after), then four requests more on their way
    # in when the signal comes.
    for t in clients[:8]:
        t.start()
    deadline = waits.deadline(120)
    while len(list(at_work.iterdir())) < 8 or "orv-template" not in map(process_name, processes_of(main)):
        assert time.monotonic() < deadline, ([process_name(p) for p in processes_of(main)], svc.lines()[-20:],
                                             svc.output())
        time.sleep(0.05)
    for t in clients[8:]:
        t.start()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit() == -signal.SIGTERM
    # Every process of the service ends within the stop's grace: those the
    # stop ends are waited for before the service's own end; a worker forked
    # ahead for a pool that has closed meanwhile ends as soon as it runs and
    # finds its channel closed, which on a busy machine can be a moment
    # later. The manager's end is no lost shared state.
    waits.wait_until(lambda: not processes_of(main), timeout=5,
                     what="every process of the service to end")
    assert not any("The shared state is unreachable" in m for m in svc.messages())
    assert restarts(fake_service) == []
    for t in clients:
        t.join(60)


def test_error_escaping_main_ends_the_process(backend, fake_service, run):
    api = FirewallApi(backend)
    svc = run(api.base_url, qwaf_conf=f"qwaf_api_conf host={api.base_url};\nqwaf_license_key {KEY};\n"
                                      "qwaf_sys_proxy http://user:p/w@127.0.0.1:1;\n")
    patch = r"""
generator, calls = orv.api_generator, []
def api_generator(*args):
    calls.append(1)
    if len(calls) == 2:
        raise RuntimeError("generator failed")
    return generator(*args)
orv.api_generator = api_generator
"""
    svc.start(patch=patch)
    svc.wait_log("Quelvar AI ORV running on")
    kids = children_of(svc.proc.pid)
    assert svc.wait_exit() == 1
    assert svc.messages()[-1] == "An error occurred in main: generator failed"
    assert restarts(fake_service) == []  # the manager, terminated with the rest, is no lost shared state
    assert svc.lines()[-1].split()[3] == "ERROR"
    assert "RuntimeError: generator failed" in svc.output()
    # proxy credentials are not logged, also when the password holds "/"
    assert "System proxy server: http://***@127.0.0.1:1" in svc.messages()
    assert "p/w@" not in svc.log_file.read_text()
    deadline = waits.deadline(10)
    while not all(has_ended(k) for k in kids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [k for k in kids if not has_ended(k)] == []
