"""The service's HTTP session against a real server on loopback."""
import base64
import contextlib
import itertools
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from support import waits
from support.backend import Backend, RawServer, SilentListener, StalledListener
from support.ports import free_port
from support.peak_memory import measures_memory, peak_growth
from support.service_run import DIES_WITH_TEST

NETWORK = re.compile("ProxyError|ConnectionError|ConnectTimeout")


@pytest.fixture
def session(core):
    with core.init_session() as s:
        yield s


@pytest.fixture
def proxy():
    """A second server acting as forward proxy."""
    with Backend() as b:
        yield b


# ---- what the session takes from the environment: nothing ------------------


def test_environment_proxies_and_credentials_are_ignored(core, backend, monkeypatch, tmp_path):
    dead = f"http://127.0.0.1:{free_port()}"
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.setenv(name, dead)
    monkeypatch.setenv("NO_PROXY", "")
    (tmp_path / ".netrc").write_text("machine 127.0.0.1 login user password secret\n")
    (tmp_path / ".netrc").chmod(0o600)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("NETRC", str(tmp_path / ".netrc"))
    backend.script("/x", body="direct")

    s = core.init_session()
    assert s.trust_env is False
    r = s.get(backend.url + "/x", timeout=5)
    assert r.text == "direct"
    req = backend.wait_for(1)[0]
    assert req.target == "/x"  # not an absolute URL: no proxy in between
    assert req.header("Authorization") is None


def test_environment_ca_bundle_is_ignored(core, tls_backend, tls_cert, monkeypatch):
    for name in ("SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"):
        monkeypatch.setenv(name, tls_cert[0])
    with pytest.raises(core.SSLError):
        core.init_session().get(tls_backend.url + "/", timeout=5)


# ---- proxies ---------------------------------------------------------------


@pytest.mark.parametrize("scheme_given", [True, False])
def test_explicit_proxy_receives_the_absolute_url(session, proxy, scheme_given):
    proxy.script("http://api.example.test/qw-api/x?k=1", body="via proxy")
    addr = proxy.url if scheme_given else f"127.0.0.1:{proxy.port}"
    r = session.get("http://api.example.test/qw-api/x?k=1", proxies={"http": addr, "https": addr}, timeout=5)
    assert (r.status_code, r.text) == (200, "via proxy")
    req = proxy.wait_for(1)[0]
    assert req.target == "http://api.example.test/qw-api/x?k=1"
    assert req.header("Host") == "api.example.test"


def test_proxy_map_is_chosen_by_the_target_scheme(session, backend, proxy):
    # only the https entry names a proxy: an http target goes direct
    r = session.get(backend.url + "/d", proxies={"http": None, "https": proxy.url}, timeout=5)
    assert r.status_code == 200
    assert backend.wait_for(1)[0].target == "/d"
    assert proxy.requests == []
    # the empty map and None both mean direct
    session.get(backend.url + "/e", proxies={}, timeout=5)
    session.get(backend.url + "/f", proxies=None, timeout=5)
    assert [q.target for q in backend.requests] == ["/d", "/e", "/f"]


# ---- errors and their texts --------------------------------------------------


def _connect_refused(s, backend, proxy):
    s.get(f"http://127.0.0.1:{free_port()}/x", timeout=5)


def _host_unresolvable(s, backend, proxy):
    s.get("http://no-such-host.invalid/x", timeout=5)


def _closed_without_answer(s, backend, proxy):
    backend.script("/x", close=True)
    s.get(backend.url + "/x", timeout=5)


def _proxy_refused(s, backend, proxy):
    dead = f"http://127.0.0.1:{free_port()}"
    s.get(backend.url + "/x", proxies={"http": dead, "https": dead}, timeout=5)


def _proxy_unresolvable(s, backend, proxy):
    p = "http://no-such-proxy.invalid:3128"
    s.get(backend.url + "/x", proxies={"http": p, "https": p}, timeout=5)


def _tunnel_refused(s, backend, proxy):
    proxy.script("api.example.test:443", method="CONNECT", status=403)
    s.get("https://api.example.test/x", proxies={"https": proxy.url}, timeout=5)


def _connect_timeout(s, backend, proxy):
    stalled = StalledListener()
    try:
        s.get(stalled.url + "/x", timeout=(0.5, 5))
    finally:
        stalled.close()


def _read_timeout(s, backend, proxy):
    backend.script("/slow", delay=5)
    s.get(backend.url + "/slow", timeout=(5, 0.5))


def _answer_never_comes(s, backend, proxy):
    silent = SilentListener()
    try:
        s.get(silent.url + "/x", timeout=(5, 0.5))
    finally:
        silent.close()


def _tls_handshake_never_answered(s, backend, proxy):
    silent = SilentListener()
    try:
        s.get(f"https://127.0.0.1:{silent.port}/x", timeout=(30, 0.5))
    finally:
        silent.close()


def _read_timeout_single_value(s, backend, proxy):
    backend.script("/slow", delay=5)
    s.post(backend.url + "/slow", data={"key": "k"}, timeout=1)


@pytest.mark.parametrize(
    "make, cls, start, network",
    [
        (_connect_refused, "HTTPConnectionError", "ConnectionError", True),
        (_host_unresolvable, "HTTPConnectionError", "ConnectionError", True),
        (_closed_without_answer, "HTTPConnectionError", "ConnectionError", True),
        (_proxy_refused, "ProxyError", "ProxyError", True),
        (_proxy_unresolvable, "ProxyError", "ProxyError", True),
        (_tunnel_refused, "ProxyError", "ProxyError", True),
        (_connect_timeout, "ConnectTimeout", "ConnectTimeout", True),
        (_read_timeout, "ReadTimeout", "ReadTimeout", False),
        (_read_timeout_single_value, "ReadTimeout", "ReadTimeout", False),
        (_answer_never_comes, "ReadTimeout", "ReadTimeout", False),
        (_tls_handshake_never_answered, "ReadTimeout", "ReadTimeout", False),
    ],
    ids=lambda v: v.__name__.strip("_") if callable(v) else None,
)
def test_failures_name_their_kind(core, session, backend, proxy, make, cls, start, network):
    with pytest.raises(core.RequestException) as info:
        make(session, backend, proxy)
    err = info.value
    assert type(err) is getattr(core, cls)
    text = str(err)
    assert text.startswith(start + ":")
    # the service's category rule
    assert bool(NETWORK.search(text)) is network
    if cls == "ReadTimeout":
        assert "Read timed out" in text
        assert isinstance(err, TimeoutError)
    if cls != "ReadTimeout":
        assert isinstance(err, ConnectionError)


def test_read_timeout_message_shows_the_timeout(core, session, backend):
    backend.script("/slow", delay=5)
    with pytest.raises(core.ReadTimeout, match=r"Read timed out\. \(read timeout=0\.5\)"):
        session.get(backend.url + "/slow", timeout=(3, 0.5))


def test_read_timeout_is_per_read_not_total(session, backend):
    # the answer takes longer than the read time-out in total, but no single
    # wait for data does, and it keeps coming at more than 1 KiB a second
    backend.script("/drip", body=[b"x" * 2048] * 6, pace=0.4)
    assert session.get(backend.url + "/drip", timeout=(5, 1)).content == b"x" * 2048 * 6


def test_answer_that_trickles_is_cut_by_its_progress(core, session, backend):
    # each piece comes well within the read time-out, and no total bound
    # applies: fewer than 1 KiB a second over a read time-out ends it
    backend.script("/drip", body=[b"x" * 100] * 40, pace=0.2)
    with pytest.raises(core.ReadTimeout, match=r"^ReadTimeout: Read timed out\. \(read timeout=1: fewer than 1024 "
                                               r"bytes a second\) for url: "):
        session.get(backend.url + "/drip", timeout=(5, 1))


def test_total_bound_ends_an_answer_that_trickles(core, session, backend):
    # no single wait for data reaches the read time-out, the whole does
    backend.script("/drip", body=[b"x"] * 20, pace=0.3)
    session.total_timeout = 1
    with pytest.raises(core.ReadTimeout, match=r"^ReadTimeout: Request timed out\. \(total timeout=1\) for url: "):
        session.get(backend.url + "/drip", timeout=(5, 2))


def test_total_bound_covers_every_redirect_hop(core, session, backend):
    for hop in range(5):
        backend.script(f"/hop{hop}", status=302, redirect=f"/hop{hop + 1}", delay=0.4)
    session.total_timeout = 1
    with pytest.raises(core.ReadTimeout, match="Request timed out"):
        session.get(backend.url + "/hop0", timeout=(5, 2))
    assert len(backend.received()) < 5


def test_total_bound_of_a_session(core, session, set_setting):
    assert session.total_timeout is None  # settings.api_total_timeout applies
    assert core.settings.api_total_timeout == 0  # none: requests are bounded by their progress
    session.total_timeout = 2.5
    assert session.total_timeout == 2.5
    session.total_timeout = float("inf")
    assert session.total_timeout == 1e6
    with pytest.raises(ValueError, match="total_timeout must be a number of seconds, 0 or more, not nan"):
        session.total_timeout = float("nan")


@pytest.mark.parametrize("name", ["api_timeout", "api_total_timeout", "kt_request_timeout",
                                  "frame_settle_wait", "first_byte_timeout", "wait_scale"])
def test_time_limit_settings_stay_in_range(core, set_setting, name):
    for value, kept in [(float("inf"), 1e6), (1e10, 1e6), (2.5, 2.5), (0, 0)]:
        set_setting(**{name: value})
        assert getattr(core.settings, name) == kept
    for value in (float("nan"), -1):
        with pytest.raises(ValueError, match=f"^{name} must be a number of seconds, 0 or more, not "):
            set_setting(**{name: value})
    assert getattr(core.settings, name) == 0


def test_connect_timeout_too_long_to_convert_still_waits(core, session):
    # 1e16 s does not fit libcurl's milliseconds: it counts as the longest
    # limit, not as a wrapped-around one that gives up at once
    stalled = StalledListener()
    session.total_timeout = 1
    started = time.monotonic()
    try:
        with pytest.raises(core.ConnectTimeout, match=r"^ConnectTimeout: Connection timed out\. \(total timeout=1\)"):
            session.get(stalled.url + "/x", timeout=(1e16, 1e16))
    finally:
        stalled.close()
    assert time.monotonic() - started >= 0.9


def test_error_texts_do_not_show_credentials(core, session):
    dead = f"http://user:pw-secret@127.0.0.1:{free_port()}"
    with pytest.raises(core.ProxyError) as info:
        session.get(f"http://me:url-secret@127.0.0.1:{free_port()}/x", proxies={"http": dead}, timeout=5)
    assert "secret" not in str(info.value)


# Passwords whose characters a URL parser reads as the end of the user
# information: the proxy still gets them whole, and no error text names a piece.
@pytest.mark.parametrize("userinfo, user, password", [
    ("u:se@cret#tail", "u", "se@cret#tail"),
    ("user:pa/ss?x", "user", "pa/ss?x"),
    ("a%40b:p%3Ass", "a@b", "p:ss"),
])
def test_proxy_credentials_reach_the_proxy_whole_and_no_error_text(core, session, proxy, userinfo, user, password):
    with pytest.raises(core.ProxyError) as info:
        session.get("http://api.example.test/x", proxies={"http": f"http://{userinfo}@no-such-proxy.invalid:3128/"},
                    timeout=5)
    text = str(info.value)
    assert "no-such-proxy.invalid" in text
    assert not any(piece in text for piece in (password, *re.split(r"[@#/?:%]", password)) if len(piece) > 1)

    proxy.script("http://api.example.test/x", body="via proxy")
    port = proxy.url.rsplit(":", 1)[1]
    assert session.get("http://api.example.test/x", proxies={"http": f"http://{userinfo}@127.0.0.1:{port}"},
                       timeout=5).text == "via proxy"
    sent = proxy.wait_for(1)[0].headers.get("Proxy-Authorization")
    assert sent == "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# ---- bodies ----------------------------------------------------------------

TRICKY = [
    ("key", "a b"),
    ("a&b", "c=d"),
    ("plus", "1+1=2"),
    ("tilde", "~user/x.y-z_w"),
    ("unicode", "Grüße, 東京"),
    ("reserved", "!*'();:@$,/?#[]%"),
    ("empty", ""),
    ("ctl", "\r\n\t\x00"),
]


def test_form_body_is_urlencoded_like_quote_plus(session, backend):
    session.post(backend.url + "/f", data=dict(TRICKY), timeout=5)
    req = backend.wait_for(1)[0]
    assert req.body.decode("ascii") == urllib.parse.urlencode(TRICKY)
    assert req.header("Content-Type") == "application/x-www-form-urlencoded"
    assert req.form() == TRICKY


@pytest.mark.parametrize(
    "data, expected",
    [
        ([("k", "1"), ("k", "2")], "k=1&k=2"),
        ({"k": ["1", "2"], "n": None, "i": 5, "f": 1.5}, "k=1&k=2&i=5&f=1.5"),
        ({b"b\xff": b"\x00 \xfe"}, "b%FF=%00+%FE"),
        ((("t", True),), "t=True"),
    ],
    ids=["pairs", "lists-none-numbers", "bytes", "tuple"],
)
def test_form_body_value_kinds(session, backend, data, expected):
    session.post(backend.url + "/f", data=data, timeout=5)
    assert backend.wait_for(1)[0].body.decode("ascii") == expected


@pytest.mark.parametrize("data", ["{\"key\": \"k\"}", b"\x00\xffraw", bytearray(b"ba")], ids=["str", "bytes", "bytearray"])
def test_raw_body_is_sent_as_is_without_content_type(session, backend, data):
    session.post(backend.url + "/r", data=data, timeout=5)
    req = backend.wait_for(1)[0]
    assert req.body == (data.encode() if isinstance(data, str) else bytes(data))
    assert req.header("Content-Type") is None


def test_raw_json_text_with_callers_content_type(session, backend):
    # how the service posts JSON text: data= plus its own "Content-type"
    session.post(backend.url + "/j", data='{"key": "k"}', headers={"Content-type": "application/json"}, timeout=5)
    req = backend.wait_for(1)[0]
    assert req.headers.get_all("Content-Type") == ["application/json"]
    assert req.json() == {"key": "k"}


def test_raw_text_body_is_utf8(session, backend):
    session.post(backend.url + "/r", data="é€", timeout=5)
    assert backend.wait_for(1)[0].body == "é€".encode("utf-8")


def test_json_body(session, backend):
    value = {"key": "k", "events": [["event", "orv", "info", "misc", 1, "Grüße"]]}
    session.post(backend.url + "/j", json=value, timeout=5)
    req = backend.wait_for(1)[0]
    assert req.header("Content-Type") == "application/json"
    assert req.json() == value
    assert req.body.isascii()  # json.dumps' default escaping


def test_json_body_keeps_callers_content_type(session, backend):
    session.post(backend.url + "/j", json=[1], headers={"content-type": "application/vnd+json"}, timeout=5)
    req = backend.wait_for(1)[0]
    assert req.headers.get_all("Content-Type") == ["application/vnd+json"]


def test_json_body_rejects_nan(session, backend):
    with pytest.raises(ValueError):
        session.post(backend.url + "/j", json=float("nan"), timeout=5)
    assert backend.requests == []


# ---- headers, cookies, URL ---------------------------------------------------


def test_default_headers(session, backend):
    session.get(backend.url + "/h", timeout=5)
    req = backend.wait_for(1)[0]
    assert req.header("User-Agent") is None
    assert req.header("Accept") == "*/*"
    assert req.header("Accept-Encoding") == "gzip, deflate"
    assert req.header("Connection") == "keep-alive"
    assert req.header("Expect") is None


def test_caller_headers_override_and_remove_defaults(session, backend):
    headers = {"user-agent": "Quelvar AI ORV Service (abc)", "Accept": None, "X-Empty": "", "X-Latin": "café"}
    session.get(backend.url + "/h", headers=headers, timeout=5)
    req = backend.wait_for(1)[0]
    assert req.headers.get_all("User-Agent") == ["Quelvar AI ORV Service (abc)"]
    assert req.header("Accept") is None
    assert req.header("X-Empty") == ""
    assert b"X-Latin: caf\xe9\r\n" in req.raw_head


@pytest.mark.parametrize(
    "headers",
    [{"X-Bad": "a\r\nInjected: 1"}, {"Bad\nName": "v"}, {"X": " leading"}, {"X-Int": 5}],
    ids=["crlf-value", "newline-name", "leading-space", "int-value"],
)
def test_headers_that_would_break_the_request_are_refused(core, session, backend, headers):
    with pytest.raises(core.InvalidHeader):
        session.get(backend.url + "/h", headers=headers, timeout=5)
    assert backend.requests == []


def test_cookie_that_would_break_the_request_is_refused(core, session, backend):
    with pytest.raises(core.InvalidHeader):
        session.get(backend.url + "/h", cookies={"key": "a\r\nX: y"}, timeout=5)


def test_cookies_sent_and_received_cookies_kept_per_session(core, session, backend):
    backend.script("/login", headers=[("Set-Cookie", "sid=s1; Path=/")])
    session.post(backend.url + "/login", cookies={"key": "K1", "flag": None}, timeout=5)
    session.get(backend.url + "/next", timeout=5)
    core.init_session().get(backend.url + "/other", timeout=5)
    first, second, other = backend.wait_for(3)
    assert first.cookies == {"key": "K1", "flag": None}
    assert second.cookies == {"sid": "s1"}  # request cookies are not kept; received ones are
    assert other.cookies == {}  # another session shares nothing


@pytest.mark.parametrize(
    "url, params, target",
    [
        ("/a b/é?x=1 2&y=ü", None, "/a%20b/%C3%A9?x=1%202&y=%C3%BC"),
        ("/p?", None, "/p"),
        ("", None, "/"),
        ("/%7e/%41%2f", None, "/~/A%2F"),
        ("/a%zz/%41", None, "/a%25zz/%2541"),
        ("/a/./b/../c", None, "/a/c"),
        ("/x#frag", None, "/x"),
        ("/q?a=1", {"b": "x y", "c": "~"}, "/q?a=1&b=x+y&c=~"),
        ("/q", [("k", "1"), ("k", "2")], "/q?k=1&k=2"),
        ("/q", "raw=1", "/q?raw=1"),
        ('/"<>{}|\\^`', None, "/%22%3C%3E%7B%7D%7C%5C%5E%60"),
        # a backslash ends the authority; the rest stays a path of that host
        ("\\a/../b", None, "/b"),
        ("\\x", None, "/%5Cx"),
    ],
)
def test_url_is_prepared_as_requests_prepares_it(session, backend, url, params, target):
    session.get(backend.url + url, params=params, timeout=5)
    assert backend.wait_for(1)[0].target == target


@pytest.mark.parametrize(
    "url, start",
    [
        ("127.0.0.1/x", "MissingSchema"),
        ("ftp://127.0.0.1/x", "InvalidSchema"),
        ("localhost:80/x", "InvalidSchema"),
        ("http://", "InvalidURL"),
        ("http://:80/x", "InvalidURL"),
        ("http://127.0.0.1:99999/", "InvalidURL"),
        ("http://*.example/", "InvalidURL"),
    ],
)
def test_invalid_urls(core, session, url, start):
    with pytest.raises(core.InvalidURL) as info:
        session.get(url, timeout=5)
    assert str(info.value).startswith(start)
    assert isinstance(info.value, ValueError)
    assert not NETWORK.search(str(info.value))


# ---- redirects -------------------------------------------------------------


def test_redirect_is_followed(session, backend):
    backend.script("/old", status=302, redirect="/new")
    backend.script("/new", body="final")
    r = session.post(backend.url + "/old", data={"key": "k"}, timeout=5)
    assert (r.status_code, r.text, r.url) == (200, "final", backend.url + "/new")
    old, new = backend.wait_for(2)
    assert (old.method, new.method) == ("POST", "GET")  # as requests turns a 302 POST into GET
    # the body's headers go with the body
    assert (new.body, new.header("Content-Type"), new.header("Content-Length")) == (b"", None, None)


def test_307_keeps_method_and_body(session, backend):
    backend.script("/old", status=307, redirect="/new")
    backend.script("/new", body="final")
    assert session.post(backend.url + "/old", json={"key": "k"}, timeout=5).text == "final"
    _, new = backend.wait_for(2)
    assert (new.method, new.json(), new.header("Content-Type")) == ("POST", {"key": "k"}, "application/json")


@pytest.fixture
def elsewhere():
    """A second loopback server: another port, another origin."""
    with Backend() as b:
        yield b


@pytest.mark.parametrize("status", [301, 302, 307, 308])
@pytest.mark.parametrize("method, kwargs", [
    ("post", {"data": {"key": "K-secret"}}),
    ("get", {"cookies": {"key": "K-secret"}}),
    ("get", {"params": {"geo_token": "K-secret"}}),
    ("post", {"json": {"key": "K-secret"}}),
])
def test_credentials_never_follow_a_redirect_to_another_origin(core, session, backend, elsewhere, status, method,
                                                               kwargs):
    target = elsewhere.url + "/catch?echo=K-secret"
    backend.script("/old", status=status, redirect=target)
    with pytest.raises(core.RedirectRefused) as info:
        getattr(session, method)(backend.url + "/old", timeout=5, **kwargs)
    text = str(info.value)
    assert text.startswith(f"RedirectRefused: not following the redirect to {elsewhere.url}/catch (")
    # the target is named without its query; the request's own URL as in every error text
    assert "K-secret" not in text.partition(" for url: ")[0] and not NETWORK.search(text)
    assert elsewhere.received() == []


def test_https_never_redirects_credentials_to_plain_http(core, session, tls_backend, tls_cert):
    tls_backend.script("/old", status=307, redirect=f"http://127.0.0.1:{tls_backend.port}/new")
    with pytest.raises(core.RedirectRefused, match=f"to http://127.0.0.1:{tls_backend.port}/new "):
        session.post(tls_backend.url + "/old", data={"key": "k"}, verify=tls_cert[0], timeout=5)
    assert len(tls_backend.received()) == 1


def test_request_without_credentials_follows_to_another_origin(session, backend, elsewhere):
    backend.script("/old", status=302, redirect=elsewhere.url + "/new")
    elsewhere.script("/new", body="there")
    assert session.get(backend.url + "/old", timeout=5).text == "there"


def test_redirect_not_followed_when_asked(session, backend):
    backend.script("/old", status=301, redirect="/new")
    r = session.get(backend.url + "/old", allow_redirects=False, timeout=5)
    assert r.status_code == 301
    assert r.headers["location"] == "/new"


def test_redirect_loop(core, session, backend):
    backend.script("/loop", status=302, redirect="/loop")
    with pytest.raises(core.TooManyRedirects):
        session.get(backend.url + "/loop", timeout=5)
    assert len(backend.requests) == 31


def test_redirect_to_another_scheme_is_refused(core, session, backend):
    backend.script("/old", status=302, redirect="file:///etc/passwd")
    with pytest.raises(core.RequestException):
        session.get(backend.url + "/old", timeout=5)


# ---- the response ----------------------------------------------------------


@pytest.mark.parametrize("status, success", [(200, True), (201, True), (204, True), (299, False),
                                             (302, False), (404, False), (500, False)])
def test_status_repr_and_success_rule(session, backend, status, success):
    backend.script("/s", status=status)
    r = session.get(backend.url + "/s", allow_redirects=False, timeout=5)
    assert r.status_code == status
    assert repr(r) == str(r) == f"<Response [{status}]>"
    assert str(r.status_code).startswith("20") is success
    assert r.ok is (status < 400)
    assert bool(r) is (status < 400)


def test_response_body_forms(core, session, backend):
    backend.script("/latin", body="café".encode("latin-1"), headers={"Content-Type": "text/plain; charset=ISO-8859-1"},
                   reason="Fine")
    backend.script("/utf", body="{'hash': 'é'}".encode(), headers={"Content-Type": "text/html"})
    backend.script("/bad", body=b"\xff{", headers={"Content-Type": "application/octet-stream"})
    backend.script("/json", body={"status": "success", "n": [1]})
    r = session.get(backend.url + "/latin", timeout=5)
    assert (r.text, r.encoding, r.reason, r.content) == ("café", "ISO-8859-1", "Fine", b"caf\xe9")
    assert r.headers["CONTENT-TYPE"] == r.headers.get("content-type") == "text/plain; charset=ISO-8859-1"
    assert "content-length" in r.headers and "nope" not in r.headers
    assert session.get(backend.url + "/utf", timeout=5).text == "{'hash': 'é'}"
    bad = session.get(backend.url + "/bad", timeout=5)
    assert bad.text == "\ufffd{"
    with pytest.raises(ValueError):
        bad.json()
    assert session.get(backend.url + "/json", timeout=5).json() == {"status": "success", "n": [1]}


def test_gzip_answer_is_decoded(session, backend):
    import gzip

    backend.script("/z", body=gzip.compress(b"packed"), headers={"Content-Encoding": "gzip"})
    assert session.get(backend.url + "/z", timeout=5).content == b"packed"


def bomb(encoding, size):
    import gzip
    import zlib

    data = b"\0" * size
    return gzip.compress(data) if encoding == "gzip" else zlib.compress(data)


@pytest.mark.parametrize("encoding", ["gzip", "deflate", None])
def test_answer_longer_than_the_bound_fails(core, session, backend, set_setting, encoding):
    set_setting(max_answer_bytes=1 << 20)
    body = bomb(encoding, 200 << 20) if encoding else b"x" * ((1 << 20) + 1)
    backend.script("/big", body=body, headers={"Content-Encoding": encoding} if encoding else {})
    backend.script("/fits", body=b"x" * (1 << 20))
    with pytest.raises(core.AnswerTooLarge) as info:
        session.get(backend.url + "/big", timeout=5)
    assert str(info.value) == f"AnswerTooLarge: the answer is longer than 1048576 bytes for url: {backend.url}/big"
    assert len(session.get(backend.url + "/fits", timeout=5).content) == 1 << 20


def _endless_error_page(conn):
    conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000000000000\r\n\r\n")
    while True:
        conn.sendall(b"<p>down</p>" * 6000)


def test_failed_answer_is_judged_by_its_status_whatever_its_length(core, session, backend):
    # Its body is read no further than the bound, and the answer stands;
    # a success past the bound still fails.
    session.max_answer_bytes = 1000
    with RawServer(_endless_error_page) as raw:
        r = session.get(raw.url + "/", timeout=5)
    assert (r.status_code, r.content) == (503, b"<p>down</p>" * 90 + b"<p>down</p>"[:10])
    backend.script("/moved", status=302, redirect="/elsewhere", body=b"m" * 5000)
    r = session.get(backend.url + "/moved", timeout=5, allow_redirects=False)
    assert (r.status_code, len(r.content), r.headers["Location"]) == (302, 1000, "/elsewhere")
    backend.script("/big", body=b"x" * 1001)
    with pytest.raises(core.AnswerTooLarge):
        session.get(backend.url + "/big", timeout=5)


def test_session_bound_replaces_the_setting(core, session, backend):
    backend.script("/b", body=b"x" * 1000)
    assert session.max_answer_bytes is None
    session.max_answer_bytes = 999
    with pytest.raises(core.AnswerTooLarge):
        session.get(backend.url + "/b", timeout=5)
    session.max_answer_bytes = 1000
    assert len(session.get(backend.url + "/b", timeout=5).content) == 1000
    with pytest.raises(ValueError):
        session.max_answer_bytes = -1


@pytest.mark.parametrize("charset, body, text", [
    ("ISO-8859-15", b"\xa4", "\u20ac"),
    ("latin1", b"caf\xe9", "caf\xe9"),
    ("windows-1252", b"\x80", "\u20ac"),
    ("us-ascii", b"ok\xff", "ok\ufffd"),
    ("UTF-16LE", "hé".encode("utf-16-le"), "hé"),
    ("utf-32", "hé".encode("utf-32"), "hé"),
    # decoders outside the linear ones read as UTF-8, as an answer without a charset
    ("punycode", b"bcher-kva", "bcher-kva"),
    ("unicode_escape", b"\\u0041", "\\u0041"),
    ("idna", b"xn--bcher-kva", "xn--bcher-kva"),
    ("shift_jis", "é".encode(), "é"),
    ("no-such-charset", b"\xff", "\ufffd"),
])
def test_only_linear_charsets_decode_an_answer(session, backend, charset, body, text):
    backend.script("/c", body=body, headers={"Content-Type": f"text/plain; charset={charset}"})
    r = session.get(backend.url + "/c", timeout=5)
    assert r.text == text
    assert r.encoding == charset


@measures_memory
def test_charset_names_an_answer_declares_are_not_kept():
    # Each answer names a charset of its own: the names must not pile up in
    # the interpreter's codec caches, which keep every name looked up.
    names = itertools.count()

    def respond(conn):
        charset = f"x-{next(names)}-{'a' * (32 << 10)}"
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset={charset}\r\n"
                     "Content-Length: 2\r\n\r\nok".encode())

    with RawServer(respond) as raw:
        setup = f"""
session = core.init_session()
def texts(n):
    return all(session.get({raw.url + "/"!r}, timeout=10).text == "ok" for _ in range(n))
"""
        grown, result, _ = peak_growth(setup, warm_up="texts(20)", call="texts(1000)")
    assert result == "True"
    assert grown < 8 << 20, f"grew by {grown >> 20} MiB"


def _trailer_flood(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n")
    for i in range(200000):  # 10 MB of trailer lines
        conn.sendall(b"X-T%d: %s\r\n" % (i, b"v" * 40))
    conn.sendall(b"\r\n")


def _header_flood(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"X: 1\r\n" * 20000 + b"Content-Length: 0\r\n\r\n")


def _interim_flood(conn):
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 5000 + b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def _giant_header_line(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nX: " + b"a" * 200000 + b"\r\nContent-Length: 0\r\n\r\n")


@pytest.mark.parametrize("respond", [_trailer_flood, _header_flood, _interim_flood, _giant_header_line],
                         ids=lambda f: f.__name__.strip("_"))
def test_header_and_trailer_lines_are_bounded(core, session, respond):
    with RawServer(respond) as raw:
        with pytest.raises(core.AnswerTooLarge, match="^AnswerTooLarge: the answer's header and trailer lines are "
                                                      "longer than 65536 bytes for url: "):
            session.get(raw.url + "/", timeout=5)


def test_trailers_are_read_and_dropped(session):
    with RawServer(lambda c: c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
                                       b"2\r\nok\r\n0\r\nX-A: 2\r\nX-B: 3\r\n\r\n")) as raw:
        r = session.get(raw.url + "/", timeout=5)
    assert (r.status_code, r.reason, r.text, r.headers["X-A"], "X-B" in r.headers) == (200, "OK", "ok", "1", False)


@pytest.mark.parametrize("status_line", [b"garbage", b"HTTP/1.1 2000 X", b"ICY 200 OK", b"HTTP/1.1 20 X",
                                         b"HTTP/9.9 200 OK"])
def test_malformed_status_line_is_a_connection_error(core, session, status_line):
    with RawServer(lambda c: c.sendall(status_line + b"\r\nContent-Length: 2\r\n\r\nok")) as raw:
        with pytest.raises(core.HTTPConnectionError) as info:
            session.get(raw.url + "/", timeout=5)
    text = str(info.value)
    assert text.startswith("ConnectionError: Connection aborted: malformed status line (") and NETWORK.search(text)


def test_repeated_response_headers_are_joined(session, backend):
    backend.script("/m", headers=[("X-A", "1"), ("x-a", "2")])
    assert session.get(backend.url + "/m", timeout=5).headers["X-A"] == "1, 2"


# ---- TLS -------------------------------------------------------------------


def test_tls_verification(core, session, tls_backend, tls_cert):
    tls_backend.script("/t", body="secure")
    with pytest.raises(core.SSLError) as info:
        session.get(tls_backend.url + "/t", timeout=5)
    assert str(info.value).startswith("SSLError:")
    assert not NETWORK.search(str(info.value))  # falls under the operation's own category
    assert session.get(tls_backend.url + "/t", verify=False, timeout=5).text == "secure"
    assert session.get(tls_backend.url + "/t", verify=tls_cert[0], timeout=5).text == "secure"


def test_tls_with_ca_file_setting(core, tls_backend, tls_cert):
    tls_backend.script("/t", body="secure")
    old = core.settings.ca_file
    core.settings.ca_file = tls_cert[0]
    try:
        assert core.init_session().get(tls_backend.url + "/t", timeout=5).text == "secure"
    finally:
        core.settings.ca_file = old
    with pytest.raises(core.SSLError):
        core.init_session().get(tls_backend.url + "/t", timeout=5)


@pytest.fixture
def two_authorities(core, tls_backend, tmp_path):
    """A second HTTPS server with a self-signed certificate of its own:
    yields (its certificate file, trusted()), where trusted() tells, for
    `tls_backend` and the second server, whether a new session trusts it."""
    from support.backend import Backend, make_self_signed_cert

    other_dir = tmp_path / "other"
    other_dir.mkdir()
    other_cert = make_self_signed_cert(str(other_dir))
    with Backend(certfile=other_cert[0], keyfile=other_cert[1]) as other:
        for b in (tls_backend, other):
            b.script("/t", body="secure")

        def trusted():
            out = []
            for b in (tls_backend, other):
                try:
                    out.append(core.init_session().get(b.url + "/t", timeout=5).text == "secure")
                except core.SSLError:
                    out.append(False)
            return out

        yield other_cert[0], trusted


def test_the_trust_store_follows_the_ca_file_as_it_changes(tls_cert, two_authorities, set_setting, tmp_path):
    # Each bundle is read once and shared; a bundle rewritten in place, or
    # another bundle named, is read again before the next connection.
    other_cert, trusted = two_authorities
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(open(tls_cert[0], "rb").read())
    set_setting(ca_file=str(bundle))
    assert trusted() == [True, False]
    assert trusted() == [True, False]
    bundle.write_bytes(open(other_cert, "rb").read())
    assert trusted() == [False, True]
    set_setting(ca_file=tls_cert[0])
    assert trusted() == [True, False]
    set_setting(ca_file=str(tmp_path / "missing.pem"))
    assert trusted() == [False, False]


def rewritten_in_place(path, data):
    """The bundle's bytes replaced in its own file, its modification time put
    back as it was."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def copied_with_times_kept(path, data):
    """`cp -p` of a bundle written beside it with the target's times (`touch -r`)."""
    source = f"{path}.source"
    with open(source, "wb") as f:
        f.write(data)
    subprocess.run(["touch", "-r", str(path), source], check=True)
    subprocess.run(["cp", "-p", source, str(path)], check=True)


@pytest.mark.parametrize("rewrite", [rewritten_in_place, copied_with_times_kept])
def test_the_trust_store_follows_the_bundle_s_content_whatever_its_times_say(tls_cert, two_authorities, set_setting,
                                                                             tmp_path, rewrite):
    # Two bundles of the same length, each trusting one of two servers: the
    # one rewritten over the other keeps its size, and its modification time
    # is put back; the store must follow the content all the same.
    other_cert, trusted = two_authorities
    first, second = open(tls_cert[0], "rb").read(), open(other_cert, "rb").read()
    width = max(len(first), len(second))
    first, second = first.ljust(width, b"\n"), second.ljust(width, b"\n")
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(first)
    set_setting(ca_file=str(bundle))
    assert trusted() == [True, False]
    rewrite(bundle, second)  # the first authority removed, the other one added
    assert trusted() == [False, True]
    rewrite(bundle, first)   # and back
    assert trusted() == [True, False]


def test_a_forked_child_verifies_with_a_trust_store_of_its_own(core, tls_backend, tls_cert, set_setting):
    import multiprocessing

    set_setting(ca_file=tls_cert[0])
    tls_backend.script("/t", body="secure")
    assert core.init_session().get(tls_backend.url + "/t", timeout=5).text == "secure"  # the parent's store
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    child = ctx.Process(target=lambda: results.put(core.init_session().get(tls_backend.url + "/t", timeout=5).text))
    child.start()
    assert results.get(timeout=30) == "secure"
    child.join(30)
    assert child.exitcode == 0


# In a process of its own, whose only TLS is the product's (the test's own
# servers run the interpreter's ssl module in this process, and take the
# library's locks too): threads looking addresses up, each look-up a TLS
# handshake with a service that answers plain HTTP on its HTTPS port (a
# failed handshake at once, so that handshakes run all the time), and
# children forked beside them as the event collector is, each making a TLS
# request to the back end. Prints how many children were forked and how many
# of them hung (no end within 10 s: a lock of the TLS library that another
# thread held at the fork).
FORKS_BESIDE_LOOK_UPS = DIES_WITH_TEST + r"""
import json, multiprocessing, sys, threading
import orv_core
geo_port, ca_file, memcached_port, url, forks = sys.argv[1:]
s = orv_core.settings
s.geo_host, s.ca_file, s.memcached_port = f"127.0.0.1:{geo_port}", ca_file, int(memcached_port)
class Log:
    def info(self, message):
        pass
    warning = error = info
stop = threading.Event()
def look_ups(n):
    i = 0
    while not stop.is_set():
        i += 1
        orv_core.get_geoip(f"2001:db8::{n:x}:{i:x}", "t", {}, {}, Log())
threads = [threading.Thread(target=look_ups, args=(n,)) for n in range(12)]
for t in threads:
    t.start()
ctx = multiprocessing.get_context("fork")
def event_collector():
    orv_core.init_session().get(url, timeout=5)
forked = hung = 0
while forked < int(forks) and not hung:
    child = ctx.Process(target=event_collector)
    child.start()
    forked += 1
    child.join(10)
    if child.exitcode is None:
        hung += 1
        child.kill()
        child.join()
stop.set()
for t in threads:
    t.join()
print(json.dumps({"forked": forked, "hung": hung}))
"""


def test_children_forked_beside_tls_look_ups_make_their_own_tls_requests(tls_backend, tls_cert, memcached_server):
    # Without the wait of each fork for the TLS steps under way, a fifth of
    # the children hung, in a lock of the library's algorithm store.
    tls_backend.script("/event", body="ok")
    plain = socket.create_server(("127.0.0.1", 0), backlog=1024)

    def answer_in_plain_text():
        while True:
            try:
                conn, _ = plain.accept()
            except OSError:
                return
            with contextlib.suppress(OSError), conn:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    threading.Thread(target=answer_in_plain_text, daemon=True).start()
    try:
        run = subprocess.run([sys.executable, "-c", FORKS_BESIDE_LOOK_UPS, str(plain.getsockname()[1]), tls_cert[0],
                              str(memcached_server.port), tls_backend.url + "/event", "60"],
                             capture_output=True, text=True, timeout=waits.seconds(300))
    finally:
        plain.close()
    assert json.loads(run.stdout.splitlines()[-1]) == {"forked": 60, "hung": 0}, run.stderr[-3000:]


# ---- the Python surface ----------------------------------------------------


def test_sessions_are_independent_objects(core):
    a, b = core.init_session(), core.init_session()
    assert a is not b
    assert isinstance(a, core.Session)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"bogus": 1}, TypeError),
        ({"timeout": "5"}, TypeError),
        ({"timeout": True}, TypeError),
        ({"timeout": (1, 2, 3)}, ValueError),
        ({"timeout": -1}, ValueError),
        ({"proxies": "http://p"}, TypeError),
        ({"proxies": {"http": 5}}, TypeError),
        ({"verify": 1.5}, TypeError),
        ({"data": 5}, TypeError),
        ({"data": ["ab", "c"]}, TypeError),
        ({"headers": 5}, TypeError),
        ({"cookies": 5}, TypeError),
        ({"params": 5}, TypeError),
    ],
)
def test_bad_arguments(session, backend, kwargs, error):
    with pytest.raises(error):
        session.post(backend.url + "/x", **kwargs)
    assert backend.requests == []


@pytest.mark.parametrize("url", [None, 5, b"\xff"])
def test_bad_url_types(session, url):
    with pytest.raises((TypeError, ValueError)):
        session.get(url)


def test_closed_session(session, backend):
    session.close()
    with pytest.raises(ValueError):
        session.get(backend.url + "/x")


def test_request_with_other_methods(core, session, backend):
    session.request("delete", backend.url + "/d", timeout=5)
    r = session.request("HEAD", backend.url + "/h", timeout=5)
    assert r.content == b""
    with pytest.raises(core.InvalidHeader):
        session.request("GET /x HTTP/1.1\r\n", backend.url + "/h")
    d, h = backend.wait_for(2)
    assert (d.method, d.header("Content-Length"), h.method) == ("DELETE", "0", "HEAD")


def test_interpreter_runs_while_a_request_waits(core, backend):
    """The GIL is released during the transfer: another Python thread makes
    its own request while the first one is still waiting for its answer."""
    gate = threading.Event()

    def slow_body(req):
        gate.wait(20)
        return b"released" if gate.is_set() else b"blocked"

    backend.script("/slow", body=slow_body)
    backend.script("/open", body=lambda req: (gate.set(), b"")[1])

    def opener():
        backend.wait_for(1, path="/slow")
        core.init_session().get(backend.url + "/open", timeout=5)

    t = threading.Thread(target=opener)
    t.start()
    r = core.init_session().get(backend.url + "/slow", timeout=30)
    t.join()
    assert r.text == "released"


def test_one_session_from_two_threads(core, backend):
    s = core.init_session()
    backend.script("/x", delay=0.2, body="ok")
    results = []
    threads = [threading.Thread(target=lambda: results.append(s.get(backend.url + "/x", timeout=5).text))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["ok"] * 4
