"""Item hash requests, item synchronization and the status probe, against the
loopback back end."""
import pytest

from support.backend import StalledListener
from support.ports import free_port

HEADERS = {"User-Agent": "Quelvar AI ORV Service (u-1)"}
PROXIES = {"http": None, "https": None}
LIST_HASH = "/qw-api/get_dyn_wl_hash"
NGINX_HASH = "/qw-api/nginx/get_vhost_hash"


@pytest.fixture
def short_timeout(core):
    old = core.settings.api_timeout
    core.settings.api_timeout = 0.5
    yield
    core.settings.api_timeout = old


def events(drain_events):
    return [(e[2], e[3], e[5]) for e in drain_events()]


# A proxy's or CDN's error page: far longer than any answer the service reads
# for a hash or a status.
MAINTENANCE_PAGE = "<html><body><h1>Down for maintenance</h1>" + "<p>We'll be back soon.</p>" * 800 + "</body></html>"


# ---- the hash request ------------------------------------------------------------


@pytest.mark.parametrize(
    "path, status, body, result, message",
    [
        (LIST_HASH, 200, "{'status': 'success', 'hash': 'abc'}", "abc", None),
        (LIST_HASH, 200, '{"status": "success", "hash": "abc"}', "abc", None),
        (LIST_HASH, 209, "{'status': 'success', 'hash': 123}", "123", None),
        (LIST_HASH, 200, "{'status': 'success', 'hash': ''}", "", None),
        (LIST_HASH, 200, "{'status': 'none'}", "none", None),
        (LIST_HASH, 200, "{'status': 'fail', 'hash': 'abc'}", False, None),
        (LIST_HASH, 200, "{'status': 'Success', 'hash': 'abc'}", False, None),
        (LIST_HASH, 204, "", False, None),
        (LIST_HASH, 200, "{'hash': 'abc'}", False, None),  # no "status" anywhere in the text
        (LIST_HASH, 200, '{"status": "success", "hash": "abc", "x": true}', False, "processing"),
        (LIST_HASH, 200, "{'status': 'success'}", False, "processing: 'hash'"),
        (LIST_HASH, 200, "{'a': 'status'}", False, "processing: 'status'"),
        (LIST_HASH, 200, "['status']", False, "processing"),
        (NGINX_HASH, 200, '{"status": "success", "hash": "n1"}', "n1", None),
        (NGINX_HASH, 200, "{'status': 'success', 'hash': 'n1'}", False, "processing"),
        (LIST_HASH, 210, "{'status': 'success', 'hash': 'abc'}", False, "receiving 210"),
        (LIST_HASH, 404, "", False, "receiving 404"),
        (LIST_HASH, 500, "", False, "receiving 500"),
        pytest.param(LIST_HASH, 502, MAINTENANCE_PAGE, False, "receiving 502", id="502 maintenance page"),
    ],
)
def test_hash_answers(core, log, backend, drain_events, path, status, body, result, message):
    backend.script(path, status=status, body=body)
    url = backend.url + path
    got = core.axo_oa_nginx_get_hash(url, {"key": "K"}, HEADERS, PROXIES, log, True)
    assert got == result and type(got) is type(result)
    debug, *rest = events(drain_events)
    assert debug == ("debug", "api", f"Request data from {url}: <Response [{status}]>")
    if message is None:
        assert rest == []
    elif message.startswith("receiving"):
        code = message.split()[1]
        assert rest == [("error", "api", f"An error occurred while receiving data from {url}: <Response [{code}]>")]
    else:
        [(level, category, text)] = rest
        assert (level, category) == ("error", "api")
        assert text.startswith(f"An error occurred while processing data from {url}: ")
        assert text.endswith(message.partition(": ")[2])
    [req] = backend.received()
    assert req.method == "POST" and req.form() == [("key", "K")]
    assert req.header("User-Agent") == HEADERS["User-Agent"]


def test_hash_without_debug_logs_no_request_line(core, log, backend, drain_events):
    backend.script(LIST_HASH, body="{'status': 'success', 'hash': 'abc'}")
    assert core.axo_oa_nginx_get_hash(backend.url + LIST_HASH, {"key": "K"}, HEADERS, PROXIES, log, False) == "abc"
    assert drain_events() == []


def test_empty_url_sends_nothing(core, log, drain_events):
    assert core.axo_oa_nginx_get_hash("", {"key": "K"}, HEADERS, PROXIES, log, True) is None
    assert drain_events() == [] and log.records == []


def test_hash_request_follows_redirects(core, log, backend):
    backend.script("/old_hash", status=302, redirect=LIST_HASH)
    backend.script(LIST_HASH, body="{'status': 'success', 'hash': 'moved'}")
    assert core.axo_oa_nginx_get_hash(backend.url + "/old_hash", {"key": "K"}, HEADERS, PROXIES, log, False) == "moved"


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_hash_request_keeps_the_key_at_home(core, log, backend, tls_backend, tls_cert, drain_events, set_setting,
                                            scheme):
    # A 307 re-sends the form with the key: never to another port, nor from https to plain http.
    from support.backend import Backend

    set_setting(ca_file=tls_cert[0])
    home = tls_backend if scheme == "https" else backend
    with Backend() as elsewhere:
        target = f"http://127.0.0.1:{home.port if scheme == 'https' else elsewhere.port}/catch"
        home.script("/old_hash", status=307, redirect=target)
        url = home.url + "/old_hash"
        assert core.axo_oa_nginx_get_hash(url, {"key": "K-secret"}, HEADERS, PROXIES, log, False) is False
        assert events(drain_events) == [("error", "api", f"An error occurred while receiving data from {url}: "
                                                         f"RedirectRefused: not following the redirect to {target} "
                                                         "(another host or port, or https to http) with the "
                                                         f"request's credentials for url: {url}")]
        assert elsewhere.received() == [] and len(home.received()) == 1


def test_hash_request_errors_and_their_categories(core, log, backend, drain_events, short_timeout):
    refused = f"http://127.0.0.1:{free_port()}/qw-api/get_dyn_wl_hash"
    backend.script("/slow", delay=3)
    stalled = StalledListener()
    try:
        cases = [
            (refused, "network", "ConnectionError"),
            (stalled.url + "/x_hash", "network", "ConnectTimeout"),
            (backend.url + "/slow", "api", "Read timed out"),
            ("nonsense", "api", "Invalid URL"),
        ]
        for url, category, word in cases:
            assert core.axo_oa_nginx_get_hash(url, {"key": "K"}, HEADERS, PROXIES, log, True) is False
            [(level, cat, text)] = events(drain_events)
            assert (level, cat) == ("error", category), text
            assert text.startswith(f"An error occurred while receiving data from {url}: ") and word in text
    finally:
        stalled.close()


def test_hash_answer_declaring_a_slow_charset_reads_as_utf8(core, log, backend):
    backend.script(LIST_HASH, body="{'status': 'success', 'hash': 'bcher-kva'}",
                   headers={"Content-Type": "text/plain; charset=punycode"})
    assert core.axo_oa_nginx_get_hash(backend.url + LIST_HASH, {"key": "K"}, HEADERS, PROXIES, log, False) == "bcher-kva"


@pytest.mark.parametrize("probe, body", [("hash", b"{'status': 'success', 'hash': 'h'}"), ("status", b"is_active")])
def test_back_end_request_ends_within_the_total_bound(core, log, backend, drain_events, set_setting, probe, body):
    # every piece comes well within the read time-out, the whole does not
    set_setting(api_timeout=2, api_total_timeout=1)
    backend.script("/drip", body=[body] + [b" "] * 20, pace=0.2)
    url = backend.url + "/drip"
    if probe == "hash":
        assert core.axo_oa_nginx_get_hash(url, {"key": "K"}, HEADERS, PROXIES, log, False) is False
    else:
        assert core.get_url_status(url, HEADERS, PROXIES, log) is False
    assert events(drain_events) == [("error", "api", f"An error occurred while receiving data from {url}: ReadTimeout: "
                                                     f"Request timed out. (total timeout=1) for url: {url}")]


# ---- synchronization ---------------------------------------------------------------


@pytest.fixture
def item(tmp_path, backend):
    """A list item under a configuration tree: its URL, target and directory."""
    global_dir = tmp_path / "qwaf" / "conf" / "global"
    (global_dir / "db").mkdir(parents=True)

    class Item:
        url = backend.url + "/qw-api/get_dyn_wl"
        fname = str(global_dir / "db" / "wl.db")
        fdir = str(global_dir)

        def hash_answer(self, h):
            backend.script("/qw-api/get_dyn_wl_hash", body=f"{{'status': 'success', 'hash': {h!r}}}")

        def data_answer(self, text, status=200):
            backend.script("/qw-api/get_dyn_wl", status=status, body=text)

        def downloads(self):
            return len(backend.received("/qw-api/get_dyn_wl"))

    return Item()


def sync(core, log, item, last_hash, key="K", headers=HEADERS):
    return core.axo_oa_nginx_processing(last_hash, item.fname, item.fdir, item.url, key, headers, PROXIES, log, False)


@pytest.mark.parametrize(
    "last_hash, answer, downloads",
    [
        ("", "H", 1),
        ("H", "H", 0),
        ("H", "H2", 1),
        ("H", "none", 1),
        ("none", "none", 0),
        ("none", "H", 1),
        ("h", "H", 1),  # letter case counts
    ],
)
def test_download_only_for_a_new_hash(core, log, fake_service, item, last_hash, answer, downloads):
    item.hash_answer(answer)
    item.data_answer("{'status': 'success'}\n10.0.0.1\n")
    assert sync(core, log, item, last_hash) == answer
    assert item.downloads() == downloads


def test_no_hash_no_download(core, log, backend, item):
    backend.script("/qw-api/get_dyn_wl_hash", status=500)
    assert sync(core, log, item, "H") is False
    item.hash_answer("")
    assert sync(core, log, item, "H") is False
    assert item.downloads() == 0


def test_failed_download_gives_no_hash_to_keep(core, log, fake_service, item, drain_events):
    item.hash_answer("H2")
    item.data_answer("", status=500)
    assert sync(core, log, item, "H1") == ""  # the caller keeps H1 ...
    item.data_answer("{'status': 'success'}\n10.0.0.2")
    assert sync(core, log, item, "H1") == "H2"  # ... and downloads again later
    assert item.downloads() == 2
    assert open(item.fname).read() == "10.0.0.2"
    # A 20x answer that is not a success installs nothing and counts as failed.
    item.hash_answer("H3")
    item.data_answer("{'status': 'fail'}")
    assert sync(core, log, item, "H2") == ""
    assert open(item.fname).read() == "10.0.0.2"


def test_a_slow_steady_download_completes_and_a_trickle_is_cut(core, log, fake_service, item, backend, drain_events,
                                                              set_setting):
    # About 1 MB in 34 pieces a second apart (30 KB/s): longer than any
    # single read time-out, every span moving far more than 1 KiB a second.
    lines = "\n".join(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}" for i in range(75000))
    body = ("{'status': 'success'}\n" + lines).encode()
    step = len(body) // 33
    item.hash_answer("H")
    backend.script("/qw-api/get_dyn_wl", body=[body[i:i + step] for i in range(0, len(body), step)], pace=1.0)
    assert sync(core, log, item, "") == "H"
    assert open(item.fname).read() == lines
    # A peer that trickles (20 bytes every 0.1 s) is cut after a read time-out.
    set_setting(api_timeout=2)
    drain_events()
    item.hash_answer("H2")
    backend.script("/qw-api/get_dyn_wl", body=[b"{'status': 'success'}\n"] + [b"10.0.0.1\n" * 2] * 600, pace=0.1)
    assert sync(core, log, item, "H") == ""
    assert open(item.fname).read() == lines
    assert any("Read timed out. (read timeout=2: fewer than 1024 bytes a second)" in text
               for _, _, text in events(drain_events))


@pytest.mark.parametrize("name, db", [("dyn_wl", "wl.db"), ("dyn_settings", "settings.db")])
@pytest.mark.parametrize("answer", ["{'status': 'none'}", '{"status": "none", "other": 1}'])
def test_none_status_keeps_the_hash_and_the_file(core, log, backend, fake_service, tmp_path, name, db, answer):
    """The back end holds nothing to install, on purpose: one download for
    the hash, and the installed file stays."""
    global_dir = tmp_path / "qwaf" / "conf" / "global"
    (global_dir / "db").mkdir(parents=True)
    target = global_dir / "db" / db
    target.write_text("kept")
    backend.script(f"/qw-api/get_{name}_hash", body="{'status': 'none'}")
    backend.script(f"/qw-api/get_{name}", body=answer)
    url = backend.url + f"/qw-api/get_{name}"
    for last_hash in ("H1", "none", "none"):
        got = core.axo_oa_nginx_processing(last_hash, str(target), str(global_dir), url, "K", HEADERS, PROXIES,
                                           log, False)
        assert got == "none"
    assert len(backend.received(f"/qw-api/get_{name}")) == 1
    assert target.read_text() == "kept" and fake_service.calls() == []


@pytest.mark.parametrize("name, json_body", [("url", True), ("schemas", True), ("dyn_wl", False), ("vhost", False)])
def test_request_body_by_item(core, log, backend, name, json_body):
    prefix = "/qw-api/get_openapi_" if json_body else ("/qw-api/nginx/get_" if name == "vhost" else "/qw-api/get_")
    backend.script(prefix + name + "_hash", body="{'status': 'fail'}")
    headers = dict(HEADERS)
    core.axo_oa_nginx_processing("", None, None, backend.url + prefix + name, "K-é", headers, PROXIES, log, False)
    assert headers == HEADERS  # the caller's map is left as it was
    [req] = backend.received()
    if json_body:
        assert req.body == b'{"key": "K-\\u00e9"}'
        assert req.header("Content-type") == "application/json"
    else:
        assert req.form() == [("key", "K-é")]
        assert req.header("Content-type") == "application/x-www-form-urlencoded"
    assert req.header("User-Agent") == HEADERS["User-Agent"]


def test_errors_within_the_call(core, log, backend, drain_events):
    assert core.axo_oa_nginx_processing("", None, None, None, "K", HEADERS, PROXIES, log, False) is False
    [(level, category, text)] = events(drain_events)
    assert (level, category) == ("error", "api")
    assert text.startswith("An error occurred in axo_oa_nginx_processing: ")
    # An empty URL: the hash URL is "_hash" alone, which the hash request refuses.
    assert core.axo_oa_nginx_processing("", None, None, "", "K", HEADERS, PROXIES, log, False) is False
    [(level, category, text)] = events(drain_events)
    assert text.startswith("An error occurred while receiving data from _hash: ")
    assert backend.received() == []


# ---- the status probe ----------------------------------------------------------------


@pytest.mark.parametrize(
    "status, body, active",
    [
        (200, '{"is_active": true}', True),
        (201, "is_active", True),
        (209, '{"is_active": false}', True),  # the body is not parsed
        (200, "", False),
        (200, "IS_ACTIVE", False),
        (250, "is_active", False),
        (404, "is_active", False),
        (500, "is_active", False),
        # judged by its status, not its size: nothing logged
        pytest.param(503, MAINTENANCE_PAGE, False, id="503 maintenance page"),
        pytest.param(200, '{"is_active": true, "vhosts": [' + ", ".join(['"www.example.com"'] * 3000) + "]}", True,
                     id="200 status page of 57 KB"),
    ],
)
def test_status_probe_answers(core, log, backend, drain_events, status, body, active):
    backend.script("/qw-api/nginx/get_status", status=status, body=body)
    assert core.get_url_status(backend.url + "/qw-api/nginx/get_status", HEADERS, PROXIES, log) is active
    assert drain_events() == []
    [req] = backend.received()
    assert req.method == "GET" and req.body == b"" and req.header("User-Agent") == HEADERS["User-Agent"]


def test_status_probe_redirect_and_errors(core, log, backend, drain_events, tls_backend, short_timeout):
    backend.script("/old", status=301, redirect="/qw-api/get_event_status")
    backend.script("/qw-api/get_event_status", body="is_active")
    assert core.get_url_status(backend.url + "/old", HEADERS, PROXIES, log) is True
    refused = f"http://127.0.0.1:{free_port()}/qw-api/get_event_status"
    dead_proxy = f"http://127.0.0.1:{free_port()}"
    cases = [
        (refused, PROXIES, "network"),
        (backend.url + "/x", {"http": dead_proxy, "https": dead_proxy}, "network"),  # ProxyError
        (tls_backend.url + "/x", PROXIES, "api"),  # certificate not trusted
        (backend.url + "/long", PROXIES, "api"),  # longer than a status answer can be
    ]
    backend.script("/long", body="is_active" + " " * (1 << 20))
    for url, proxies, category in cases:
        assert core.get_url_status(url, HEADERS, proxies, log) is False
        [(level, cat, text)] = events(drain_events)
        assert (level, cat) == ("error", category), text
        assert text.startswith(f"An error occurred while receiving data from {url}: ")
