"""Item downloads: conversion by kind, installation on disk, the record
answers of the certificate and dhparam items, against the loopback back end
and the `service` stand-in."""
import json
import os
import stat

import pytest

HEADERS = {"User-Agent": "Quelvar AI ORV Service (u-1)"}
PROXIES = {"http": None, "https": None}
AUTH = {"key": "K"}


@pytest.fixture
def tree(tmp_path):
    """The configuration tree: conf/global/db, conf/nginx with its ssl
    directories, conf/openapi."""
    base = tmp_path / "qwaf" / "conf"
    for d in ("global/db", "nginx/ssl/certs", "nginx/ssl/dhparam", "openapi"):
        (base / d).mkdir(parents=True)
    (base / "nginx/ssl/private").mkdir(mode=0o700)
    return base


@pytest.fixture
def service(fake_service):
    fake_service.set_exit(3, "nginx-debug status")
    fake_service.set_exit(3, "api_firewall status")
    return fake_service


def download(core, log, backend, path, fname, fdir, auth=AUTH, headers=HEADERS):
    core.axo_oa_nginx_get_data(backend.url + path, None if fname is None else str(fname), fdir, auth, headers,
                               PROXIES, log)


def messages(drain_events):
    return [(e[2], e[3], e[5]) for e in drain_events()]


# ---- settings ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, content",
    [
        ("{'status': 'success'}", None),  # no settings: an empty file is not created
        ("{'status': 'success', 'b': 'x', 'a': 'y'}", '{"b": "x"}\n{"a": "y"}'),  # the answer's order
        ("{'b': 'qwaf_limit   100', 'status': 'success'}", '{"b": "100"}'),
        ("{'status': 'success', 'b': 'qwaf_limit 1 qwaf_limit\\t2', 'c': 'qwaf_limitless'}", '{"b": "1 2"}\n{"c": "less"}'),
        ("{'status': 'success', 'a': '', 'b': 0, 'c': None, 'd': []}", '{"a": ""}\n{"b": 0}\n{"c": null}\n{"d": []}'),
        ("{'status': 'success', 'a': ['x', 1], 'b': ('y',), 'c': {'k': True}}",
         '{"a": ["x", 1]}\n{"b": ["y"]}\n{"c": {"k": true}}'),
        ("{'status': 'success', 'a': 'é😀'}", '{"a": "\\u00e9\\ud83d\\ude00"}'),
        ('{"status": "success", "a": "double quotes"}', '{"a": "double quotes"}'),
    ],
)
def test_settings_lines(core, log, backend, service, tree, answer, content):
    backend.script("/qw-api/get_dyn_settings", body=answer)
    target = tree / "global/db/settings.db"
    download(core, log, backend, "/qw-api/get_dyn_settings", target, str(tree / "global"))
    if content is None:
        assert not target.exists() and service.calls() == []
    else:
        assert target.read_text() == content
        assert service.calls() == [["nginx-debug", "status"], ["nginx", "reload"]]


def test_settings_emptied_by_an_answer_without_settings(core, log, backend, service, tree):
    target = tree / "global/db/settings.db"
    target.write_text('{"a": 1}')
    backend.script("/qw-api/get_dyn_settings", body="{'status': 'success'}")
    download(core, log, backend, "/qw-api/get_dyn_settings", target, str(tree / "global"))
    assert target.read_text() == ""


@pytest.mark.parametrize(
    "answer, error",
    [
        ("{'status': 'success', 'a': 5}", "argument of type 'int' is not iterable"),
        ("{'status': 'success', 'a': True}", "argument of type 'bool' is not iterable"),
        ("{'status': 'success', 'a': ['qwaf_limit']}", "expected string or bytes-like object, got 'list'"),
        ("{'status': 'success', 'a': {'x'}}", "not JSON serializable"),
        ("['status']", "list indices must be integers or slices, not str"),
        ("'a status text'", "string indices must be integers"),
        ("{'status': 'success',", "was never closed"),
    ],
)
def test_settings_that_cannot_be_converted(core, log, backend, service, tree, drain_events, answer, error):
    target = tree / "global/db/settings.db"
    target.write_text("kept")
    backend.script("/qw-api/get_dyn_settings", body=answer)
    url = backend.url + "/qw-api/get_dyn_settings"
    download(core, log, backend, "/qw-api/get_dyn_settings", target, str(tree / "global"))
    info, (level, category, text) = messages(drain_events)
    assert info == ("info", "api", f"Request data from {url}: <Response [200]>")
    assert (level, category) == ("error", "api")
    assert text.startswith(f"An error occurred while receiving data from {url}: ") and error in text
    assert target.read_text() == "kept"


@pytest.mark.parametrize("answer", ["{'status': 'none'}", "{'status': 'fail', 'a': 1}", "['x']", "{}"])
def test_settings_answers_that_are_no_success_install_nothing(core, log, backend, service, tree, drain_events,
                                                              answer):
    target = tree / "global/db/settings.db"
    target.write_text("kept")
    backend.script("/qw-api/get_dyn_settings", body=answer)
    download(core, log, backend, "/qw-api/get_dyn_settings", target, str(tree / "global"))
    assert target.read_text() == "kept"
    assert [m[0] for m in messages(drain_events)] == ["info"]  # only the request line


# ---- lists, OpenAPI items, nginx pieces --------------------------------------------------


@pytest.mark.parametrize(
    "answer, content",
    [
        ("{'status': 'success'}", ""),
        ("{'status': 'success'}\n1.2.3.4\n5.6.7.8\n", "1.2.3.4\n5.6.7.8"),
        ("  a{'status': 'success'}b  \n", "ab"),
        ("{'status': 'success'}x{'status': 'success'}", "x"),
    ],
)
def test_list_marker(core, log, backend, service, tree, answer, content):
    target = tree / "global/db/bl.db"
    target.write_text("old")
    backend.script("/qw-api/get_dyn_bl", body=answer)
    download(core, log, backend, "/qw-api/get_dyn_bl", target, str(tree / "global"))
    assert target.read_text() == content


def test_list_without_marker_installs_nothing(core, log, backend, service, tree):
    target = tree / "global/db/erl.db"
    target.write_text("old")
    backend.script("/qw-api/get_dyn_erl", body="1.2.3.4\n")
    download(core, log, backend, "/qw-api/get_dyn_erl", target, str(tree / "global"))
    assert target.read_text() == "old" and service.calls() == []


@pytest.mark.parametrize("answer", ['{"paths": {}}', "42", "[1, 2]", '"text"'])
def test_openapi_answer_kept_as_received(core, log, backend, service, tree, answer):
    backend.script("/qw-api/get_openapi_url", body=answer)
    target = tree / "global/db/openapi.db"
    download(core, log, backend, "/qw-api/get_openapi_url", target, str(tree / "global"),
             auth='{"key": "K"}', headers={**HEADERS, "Content-type": "application/json"})
    assert target.read_text() == answer
    [req] = backend.received()
    assert req.body == b'{"key": "K"}' and req.header("Content-type") == "application/json"


def test_openapi_answer_that_is_not_json(core, log, backend, service, tree, drain_events):
    target = tree / "global/db/openapi.db"
    target.write_text("{}")
    backend.script("/qw-api/get_openapi_url", body="{not json")
    download(core, log, backend, "/qw-api/get_openapi_url", target, str(tree / "global"))
    url = backend.url + "/qw-api/get_openapi_url"
    _, (level, category, text) = messages(drain_events)
    assert (level, category) == ("error", "api")
    assert text.startswith(f"An error occurred while reading data in JSON format from {url}: ")
    assert target.read_text() == "{}"


@pytest.mark.parametrize("piece", ["nginx", "vhost", "upstream"])
def test_nginx_piece(core, log, backend, service, tree, drain_events, piece):
    target = tree / "nginx" / f"{piece}.conf"
    target.write_text("# old\n")
    target.chmod(0o640)
    path = f"/qw-api/nginx/get_{piece}"
    backend.script(path, body="server { listen 8080; }\n")
    download(core, log, backend, path, target, str(tree / "nginx"))
    url = backend.url + path + "?format=nginx"
    assert backend.received()[0].target == path + "?format=nginx"
    assert target.read_text() == "server { listen 8080; }\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert messages(drain_events) == [
        ("info", "api", f"Request data from {url}: <Response [200]>"),
        ("info", "os", f"File {target} has been updated"),
    ]
    assert service.calls() == []  # no reload
    # The same text again: no write, no message.
    download(core, log, backend, path, target, str(tree / "nginx"))
    assert [m[1] for m in messages(drain_events)] == ["api"]
    assert [n for n in os.listdir(tree / "nginx") if n.endswith(".tmp")] == []


EMPTY = "the answer is empty"


def a_status(shown):
    return f"the answer is a status ({shown}), not a configuration piece"


@pytest.mark.parametrize("piece", ["nginx", "vhost", "upstream"])
@pytest.mark.parametrize(
    "status, body, why",
    [
        (204, "", EMPTY),
        (200, "", EMPTY),
        (200, "\n", EMPTY),
        (200, "  \r\n", EMPTY),
        (200, "\ufeff", EMPTY),  # a byte-order mark alone
        (200, "\ufeff\t\u3000\n", EMPTY),
        (200, '{"status": "error"}', a_status("'error'")),
        (200, '\ufeff {"status": "none", "hash": "x"}\n', a_status("'none'")),
    ],
)
def test_nginx_piece_without_content(core, log, backend, service, tree, drain_events, piece, status, body, why):
    """The back end's status object is never a piece: a failed download, with
    no hash for the caller to keep. A blank answer would leave nginx without
    its main configuration at the next reload, so nginx.conf refuses it too;
    an empty vhost.conf or upstream.conf is valid configuration and the back
    end's way to clear it: installed, as every piece, without a reload."""
    target = tree / "nginx" / f"{piece}.conf"
    target.write_text("worker_processes 1;\n")
    path = f"/qw-api/nginx/get_{piece}"
    backend.script(path + "_hash", body=json.dumps({"status": "success", "hash": "n2"}))
    backend.script(path, status=status, body=body)
    got = core.axo_oa_nginx_processing("n1", str(target), str(tree / "nginx"), backend.url + path,
                                       "K", HEADERS, PROXIES, log, False)
    url = backend.url + path + "?format=nginx"
    received = ("info", "api", f"Request data from {url}: <Response [{status}]>")
    if why == EMPTY and piece != "nginx":
        assert got == "n2"
        assert target.read_bytes() == body.encode()
        assert messages(drain_events) == [received, ("info", "os", f"File {target} has been updated")]
    else:
        assert got == ""
        assert target.read_text() == "worker_processes 1;\n"
        assert messages(drain_events) == [
            received, ("error", "api", f"An error occurred while receiving data from {url}: {why}")]
    assert service.calls() == []


@pytest.mark.parametrize("body", ['{"a": 1}\n', '[{"status": "error"}]', '{"status" is not json}', "\ufeff# only\n"])
def test_nginx_piece_that_only_looks_like_a_status(core, log, backend, service, tree, body):
    target = tree / "nginx" / "vhost.conf"
    target.write_text("# old\n")
    backend.script("/qw-api/nginx/get_vhost", body=body)
    download(core, log, backend, "/qw-api/nginx/get_vhost", target, str(tree / "nginx"))
    assert target.read_text(encoding="utf-8") == body


def test_query_only_for_urls_ending_in_a_piece(core, log, backend, service, tree):
    target = tree / "nginx" / "vhost.conf"
    target.write_text("")
    download(core, log, backend, "/qw-api/nginx/get_vhost/x", target, str(tree / "nginx"))
    assert backend.received()[0].target == "/qw-api/nginx/get_vhost/x"


def test_missing_nginx_piece_is_not_created(core, log, backend, service, tree, drain_events):
    target = tree / "nginx" / "nginx.conf"
    backend.script("/qw-api/nginx/get_nginx", body="events {}\n")
    download(core, log, backend, "/qw-api/nginx/get_nginx", target, str(tree / "nginx"))
    _, last = messages(drain_events)
    assert last == ("error", "os", f"An error occurred while saving data to file {target}: "
                                   f"[Errno 2] No such file or directory: '{target}'")
    assert not target.exists()


@pytest.mark.parametrize("running", [True, False])
def test_changed_schemas_restart_the_running_api_firewall(core, log, backend, service, tree, drain_events, running):
    service.set_exit(0 if running else 3, "api_firewall status")
    target = tree / "openapi" / "openapi_schemas.json"
    target.write_text("{}")
    backend.script("/qw-api/get_openapi_schemas", body='{"a": 1}')
    download(core, log, backend, "/qw-api/get_openapi_schemas", target, str(tree / "global"))
    assert target.read_text() == '{"a": 1}'
    restart = [("info", "openapi", "Quelvar API Firewall: service will be restarted")] if running else []
    assert messages(drain_events)[1:] == [("info", "os", f"File {target} has been updated")] + restart
    assert service.calls() == [["api_firewall", "status"]] + ([["api_firewall", "restart"]] if running else [])
    # Unchanged: no status query at all.
    download(core, log, backend, "/qw-api/get_openapi_schemas", target, str(tree / "global"))
    assert len(service.calls()) == (2 if running else 1)


def test_answer_past_the_bound_installs_nothing(core, log, backend, service, tree, drain_events, set_setting):
    import gzip

    # 100 KB that inflate to 100 MB: the transfer stops at the bound.
    set_setting(max_answer_bytes=1 << 20)
    target = tree / "global/db/wl.db"
    target.write_text("old")
    backend.script("/qw-api/get_dyn_wl", body=gzip.compress(b"{'status': 'success'}\n" + b"1" * (100 << 20)),
                   headers={"Content-Encoding": "gzip"})
    download(core, log, backend, "/qw-api/get_dyn_wl", target, str(tree / "global"))
    url = backend.url + "/qw-api/get_dyn_wl"
    assert messages(drain_events)[-1] == (
        "error", "api", f"An error occurred while receiving data from {url}: AnswerTooLarge: the answer is longer "
                        f"than 1048576 bytes for url: {url}")
    assert target.read_text() == "old" and service.calls() == []


def test_unsuccessful_status_writes_nothing(core, log, backend, service, tree, drain_events):
    target = tree / "global/db/wl.db"
    backend.script("/qw-api/get_dyn_wl", status=404, body="{'status': 'success'}\nx")
    download(core, log, backend, "/qw-api/get_dyn_wl", target, str(tree / "global"))
    url = backend.url + "/qw-api/get_dyn_wl"
    assert messages(drain_events)[-1] == ("error", "api", f"An error occurred while receiving data from {url}: <Response [404]>")
    assert not target.exists()


# ---- certificate and dhparam records ------------------------------------------------------

KEY = "-----BEGIN PRIVATE KEY-----\nsecret-key-material\n-----END PRIVATE KEY-----\n"


def cert_record(name, n=1):
    return {"name": name, "certificate": f"CERT {name} {n}\n", "certificate_key": KEY.replace("secret", f"{name}{n}")}


def fill(directory, *names):
    for n in names:
        (directory / n).write_text("x")


def cert_dirs(tree):
    return [str(tree / "nginx/ssl/certs"), str(tree / "nginx/ssl/private")]


def test_certificate_records_installed_in_order(core, log, backend, service, tree):
    backend.script("/qw-api/nginx/get_certificate",
                   body={"status": "success", "configuration": [cert_record("a"), cert_record("b")]})
    download(core, log, backend, "/qw-api/nginx/get_certificate", None, cert_dirs(tree))
    certs, keys = tree / "nginx/ssl/certs", tree / "nginx/ssl/private"
    assert sorted(os.listdir(certs)) == ["a.crt", "b.crt"] and sorted(os.listdir(keys)) == ["a.key", "b.key"]
    updates = [m for m in log.messages() if m.startswith("File ")]
    assert updates == [f"File {certs}/a.crt has been updated", f"File {keys}/a.key has been updated",
                       f"File {certs}/b.crt has been updated", f"File {keys}/b.key has been updated"]
    assert len(service.calls()) == 4  # one reload per changed pair


def test_dhparam_records(core, log, backend, service, tree):
    backend.script("/qw-api/nginx/get_dhparam",
                   body={"status": "success", "configuration": [{"name": "dh", "dhparam": "P"}]})
    download(core, log, backend, "/qw-api/nginx/get_dhparam", None, str(tree / "nginx/ssl/dhparam"))
    assert (tree / "nginx/ssl/dhparam/dh.pem").read_text() == "P"


@pytest.mark.parametrize(
    "item, answer, cleared",
    [
        ("certificate", {"status": "none"}, {"certs", "private"}),
        ("certificate", {"status": "success", "configuration": []}, {"certs", "private"}),
        ("dhparam", {"status": "success", "configuration": None}, {"dhparam"}),
        ("dhparam", {"status": "none", "configuration": [{"name": "x"}]}, {"dhparam"}),
    ],
)
def test_no_records_empty_the_item_directories(core, log, backend, service, tree, item, answer, cleared):
    ssl = tree / "nginx/ssl"
    fill(ssl / "certs", "a.crt")
    fill(ssl / "private", "a.key")
    fill(ssl / "dhparam", "dh.pem")
    (ssl / "certs" / "sub").mkdir()
    fill(ssl / "certs" / "sub", "deep")
    backend.script(f"/qw-api/nginx/get_{item}", body=answer)
    fdir = cert_dirs(tree) if item == "certificate" else str(ssl / "dhparam")
    download(core, log, backend, f"/qw-api/nginx/get_{item}", None, fdir)
    for d in ("certs", "private", "dhparam"):
        assert (os.listdir(ssl / d) == []) == (d in cleared), d
    assert stat.S_IMODE((ssl / "private").stat().st_mode) == 0o700
    assert service.calls() == []


def test_missing_item_directory_stays_absent(core, log, backend, service, tree):
    ssl = tree / "nginx/ssl"
    os.rmdir(ssl / "certs")
    fill(ssl / "private", "a.key")
    backend.script("/qw-api/nginx/get_certificate", body={"status": "none"})
    download(core, log, backend, "/qw-api/nginx/get_certificate", None, cert_dirs(tree))
    assert not (ssl / "certs").exists() and os.listdir(ssl / "private") == []


def test_private_directory_recreated_without_group_or_other_access(core, log, backend, service, tree):
    private = tree / "nginx/ssl/private"
    private.chmod(0o755)
    backend.script("/qw-api/nginx/get_certificate", body={"status": "none"})
    download(core, log, backend, "/qw-api/nginx/get_certificate", None, cert_dirs(tree))
    assert stat.S_IMODE(private.stat().st_mode) == 0o700


def test_item_directory_that_cannot_be_cleared(core, log, backend, service, tree, drain_events):
    certs = tree / "nginx/ssl/certs"
    os.rmdir(certs)
    certs.write_text("not a directory")
    backend.script("/qw-api/nginx/get_certificate", body={"status": "none"})
    download(core, log, backend, "/qw-api/nginx/get_certificate", None, cert_dirs(tree))
    assert messages(drain_events)[-1] == (
        "error", "api", f"An error occurred while deleting certs, private or dh directory: "
                        f"[Errno 20] Not a directory: '{certs}'")


@pytest.mark.parametrize(
    "answer, shown",
    [
        ({"status": "fail", "description": "licence expired"}, "licence expired"),
        ({"status": "error", "configuration": [cert_record("a")]}, "unexpected status 'error'"),
        ({"status": 5}, "unexpected status of type int"),
        ([cert_record("a")], "the data is not in JSON format: list"),
        ({"configuration": []}, "'status'"),
        ({"status": "success"}, "'configuration'"),
        ("not json", "Expecting value: line 1 column 1 (char 0)"),
    ],
)
def test_record_answers_that_install_nothing(core, log, backend, service, tree, drain_events, answer, shown):
    fill(tree / "nginx/ssl/certs", "a.crt")
    body = answer if not isinstance(answer, str) else answer.encode()
    backend.script("/qw-api/nginx/get_certificate", body=body)
    download(core, log, backend, "/qw-api/nginx/get_certificate", None, cert_dirs(tree))
    url = backend.url + "/qw-api/nginx/get_certificate"
    _, (level, category, text) = messages(drain_events)
    assert (level, category) == ("error", "api")
    assert text == f"An error occurred while receiving data from {url}: {shown}"
    assert "secret" not in text  # records hold private keys: never shown
    assert os.listdir(tree / "nginx/ssl/certs") == ["a.crt"] and os.listdir(tree / "nginx/ssl/private") == []


def test_record_without_name_ends_the_loop(core, log, backend, service, tree, drain_events):
    second = cert_record("b")
    del second["name"]
    backend.script("/qw-api/nginx/get_certificate",
                   body={"status": "success", "configuration": [cert_record("a"), second, cert_record("c")]})
    download(core, log, backend, "/qw-api/nginx/get_certificate", None, cert_dirs(tree))
    url = backend.url + "/qw-api/nginx/get_certificate"
    assert sorted(os.listdir(tree / "nginx/ssl/certs")) == ["a.crt"]
    last = messages(drain_events)[-1]
    assert last == ("error", "api", f"An error occurred while receiving data from {url}: 'name'")
    assert all("secret" not in m for m in log.messages())


def test_records_through_synchronization(core, log, backend, service, tree):
    """The record item as the main loop passes it: fname None, the two directories."""
    backend.script("/qw-api/nginx/get_certificate_hash", body=json.dumps({"status": "success", "hash": "c1"}))
    backend.script("/qw-api/nginx/get_certificate", body={"status": "success", "configuration": [cert_record("a")]})
    got = core.axo_oa_nginx_processing("", None, cert_dirs(tree), backend.url + "/qw-api/nginx/get_certificate",
                                       "K", HEADERS, PROXIES, log, False)
    assert got == "c1"
    assert (tree / "nginx/ssl/private/a.key").read_text() == cert_record("a")["certificate_key"]
