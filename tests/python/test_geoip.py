"""The GeoIP look-up against a real memcached and a loopback HTTPS server
playing the GeoIP service."""
import secrets
import time

import pytest

from support.ports import free_port
from support.memcache import ScriptedMemcached
from support.peak_memory import measures_memory, peak_growth

TOKEN = "Tk-5f2c9e81d7"
HEADERS = {"User-Agent": "Quelvar AI ORV test"}
PATH = "/geoip/v3"


def public_address():
    """An address of the documentation range that no earlier run has cached."""
    return f"2001:db8:{secrets.randbelow(1 << 16):x}:{secrets.randbelow(1 << 16):x}::{secrets.randbelow(1 << 16):x}"


@pytest.fixture
def lookup(core, log, memcached, drain_events):
    """get_geoip with the test's token, proxies and headers; returns (result,
    [(level, category, message)] logged during the call)."""

    def run(ip, proxies=None, token=TOKEN):
        drain_events()
        result = core.get_geoip(ip, token, proxies or {}, HEADERS, log)
        return result, [(e[2], e[3], e[5]) for e in drain_events()]

    return run


@pytest.fixture
def dead_memcached(core):
    old = core.settings.memcached_port
    core.settings.memcached_port = free_port()
    yield
    core.settings.memcached_port = old


@pytest.mark.parametrize("ip", ["10.1.2.3", "127.0.0.1", "224.0.0.1", "::1", " 192.168.0.1\n", "169.254.9.9",
                                "100.64.0.1", "239.1.2.3", "fd00::1", "fe80::1", "ff02::1", "10.1"])
def test_addresses_that_are_not_public_touch_neither_cache_nor_service(lookup, geo_service, dead_memcached, ip):
    # With the cache unreachable, any cache step would have logged.
    assert lookup(ip) == ("NOT PUBLIC", [])
    assert geo_service.received() == []


def test_record_is_fetched_reduced_cached_and_then_read_from_the_cache(lookup, geo_service, memcached):
    ip = public_address()
    geo_service.script(PATH, body='{"status": "success", "query": "x", "cc": "DE", "mobile": false, '
                                   '"proxy": true, "hosting": null, "crawler": 0, "isp": "y"}')
    expected = {"status": "success", "cc": "DE", "mobile": False, "proxy": True, "hosting": None, "crawler": 0}

    result, logged = lookup(f" {ip}\n")
    assert logged == []
    assert list(result.items()) == list(expected.items())  # the answer's order
    (req,) = geo_service.received()
    assert req.args == [("geo_token", TOKEN), ("ip", ip)]
    assert req.query == f"geo_token={TOKEN}&ip={ip}"  # ":" travels unescaped
    assert req.header("User-Agent") == HEADERS["User-Agent"]
    assert memcached.get("geoip_" + ip) == str(expected).encode()
    assert 86000 < memcached.ttl("geoip_" + ip) <= 86400

    again, logged = lookup(ip)
    assert (again, logged) == (expected, [])
    assert len(geo_service.received()) == 1  # no second request


@pytest.mark.parametrize("stored, hit", [
    (b"{'status': 'success', 'cc': ''}", {"status": "success", "cc": ""}),   # returned as stored
    (b"\xff{'cc': 'FR', 'status': 'success'}", {"cc": "FR", "status": "success"}),  # bad bytes dropped
    (b"{'status': 'fail', 'cc': 'FR'}", None),                                # ignored silently
    (b"{}", None),
    (b"not a literal", "read"),
    (b"__import__('os').system('false')", "read"),                            # literals only, never code
    (b"'the status'", "read"),                                                 # a text cannot be indexed by name
    (b"42", "read"),
])
def test_cache_entries(lookup, geo_service, memcached, stored, hit):
    ip = public_address()
    memcached.set("geoip_" + ip, stored)
    geo_service.script(PATH, body={"status": "success", "cc": "NL"})
    result, logged = lookup(ip)
    if isinstance(hit, dict):
        assert (result, logged) == (hit, [])
        assert geo_service.received() == []
        return
    assert result == {"status": "success", "cc": "NL"}
    assert len(geo_service.received()) == 1
    if hit == "read":
        ((level, category, message),) = logged
        assert (level, category) == ("error", "geo")
        assert message.startswith("An error occurred while processing GeoIP data from memcached: ")
    else:
        assert logged == []


def record_of_length(n, cc):
    """A success record in the cache's literal form, padded to n bytes."""
    head = f"{{'status': 'success', 'cc': '{cc}', 'pad': '".encode()
    return head + b"x" * (n - len(head) - 2) + b"'}"


@pytest.mark.parametrize("size", [4097, 1_000_000])
def test_cached_value_longer_than_a_record_is_a_miss(lookup, geo_service, memcached, size):
    ip = public_address()
    memcached.set("geoip_" + ip, record_of_length(size, "FR"))
    geo_service.script(PATH, body={"status": "success", "cc": "NL"})
    result, logged = lookup(ip)
    assert result == {"status": "success", "cc": "NL"}  # not the cached record: it was never parsed
    assert logged == [("error", "geo", f"An error occurred while processing GeoIP data from memcached: the cached "
                                       f"value is {size} bytes long, longer than a GeoIP record can be (4096 bytes)")]
    assert memcached.get("geoip_" + ip) == b"{'status': 'success', 'cc': 'NL'}"


def test_a_record_longer_than_the_cache_reads_back_is_the_result_but_is_not_stored(lookup, geo_service, memcached):
    ip = public_address()
    geo_service.script(PATH, body={"status": "success", "cc": "N" * 5000})
    result, logged = lookup(ip)
    assert result == {"status": "success", "cc": "N" * 5000}
    ((level, category, message),) = logged
    assert (level, category) == ("error", "geo")
    assert message.startswith(f"An error occurred while storing GeoIP data in memcached: the record is "
                              f"{len(str(result))} bytes long, longer than a cached GeoIP record may be (4096 bytes) "
                              f"(data: {{'status'")
    assert memcached.get("geoip_" + ip) is None


def test_cached_value_of_the_longest_record_is_a_hit(lookup, geo_service, memcached):
    ip = public_address()
    memcached.set("geoip_" + ip, record_of_length(4096, "FR"))
    result, logged = lookup(ip)
    assert (result["cc"], len(result["pad"]), logged) == ("FR", 4096 - 44, [])
    assert geo_service.received() == []


# The record with the most items a look-up writes (six members, a signed
# number among them), one whose member holds a short list, beside values of
# the cache's length that would cost a look-up megabytes to evaluate.
ORDINARY_RECORDS = [
    {"status": "success", "cc": "DE", "mobile": False, "proxy": True, "hosting": None, "crawler": -1},
    {"status": "success", "cc": "DE", "mobile": [1, -2, "x"], "proxy": {"vpn": True}},
    {"status": "success", "cc": "US-CA", "mobile": False, "proxy": False, "hosting": True, "crawler": False},
    {"status": "success", "cc": "CN-SN Xi'an \"\u9655\u897f\"", "mobile": True, "proxy": False, "hosting": False,
     "crawler": False},
]


@pytest.mark.parametrize("record", ORDINARY_RECORDS, ids=["six members", "structured members", "a region",
                                                         "a city with quotes"])
def test_cached_records_of_every_ordinary_shape_are_hits(lookup, geo_service, memcached, record):
    ip = public_address()
    memcached.set("geoip_" + ip, str(record).encode())
    assert lookup(ip) == (record, [])
    assert geo_service.received() == []


# Values the parser builds far more of than their items: each pair of
# parentheses and each of adjacent texts costs it as an item does.
PARENTHESES = b"[" + b",".join([b"(" * 62 + b"1" + b")" * 62] * 31) + b"]"  # 3,907 bytes, 1.1 MB to parse
DEEP_PARENTHESES = b"[" + b",".join([b"(" * 126 + b"1" + b")" * 126] * 16) + b"]"  # 4,065 bytes
ADJACENT_TEXTS = b"'a' " * 1024


@pytest.mark.parametrize("stored, refusal", [
    (b"0," * 2048, "the cached value holds more than 32 items"),
    (b"{}," * 1365, "the cached value holds more than 32 items"),
    (PARENTHESES, "the cached value holds more than 32 items"),
    (DEEP_PARENTHESES, "the cached value holds more than 32 items"),
    (ADJACENT_TEXTS, "the cached value holds more than 32 items"),
    (b"{'status': (('success')), 'cc': 'DE'}", "the cached value nests deeper than 2 levels"),
    (b"{'status': 'success', 'cc': 'DE', 'x': [[[1]]]}",
     "the cached value nests deeper than 2 levels"),
    (b"{'status': 'success', 'cc': 'DE', 'x': [" + b"-1, " * 40 + b"]}", "the cached value holds more than 32 items"),
], ids=["numbers", "empty maps", "parentheses", "deep parentheses", "adjacent texts", "a parenthesised status",
        "nested lists", "a long list"])
def test_cached_value_holding_more_than_a_record_is_refused_unparsed(lookup, geo_service, memcached, stored,
                                                                   refusal):
    ip = public_address()
    memcached.set("geoip_" + ip, stored)
    geo_service.script(PATH, body={"status": "success", "cc": "NL"})
    assert lookup(ip) == ({"status": "success", "cc": "NL"},
                          [("error", "geo", f"An error occurred while processing GeoIP data from memcached: {refusal}")])
    assert memcached.get("geoip_" + ip) == b"{'status': 'success', 'cc': 'NL'}"


@measures_memory
@pytest.mark.parametrize("stored", [str(ORDINARY_RECORDS[0]).encode(), b"0," * 2048, b"{}," * 1365, PARENTHESES,
                                    ADJACENT_TEXTS],
                         ids=["the largest record", "numbers", "empty maps", "parentheses", "adjacent texts"])
def test_a_cached_value_costs_a_look_up_what_a_record_does(core, memcached, stored):
    memcached.set("geoip_2001:db8::2", stored)
    # The service is unreachable: only the cache is read.
    grown, result, logged = peak_growth(
        setup=f"""
            core.settings.memcached_port = {memcached.port}
            core.settings.geo_host = "127.0.0.1:{free_port()}"
            args = ("t", {{}}, {{}}, log)""",
        warm_up='core.get_geoip("2001:db8::1", *args)',
        call='core.get_geoip("2001:db8::2", *args)')
    # Evaluated whole, the values cost 2 MB; the record itself 13 KB.
    assert grown < 256 << 10


def test_a_record_a_read_would_refuse_is_the_result_but_is_not_stored(lookup, geo_service, memcached):
    ip = public_address()
    answer = {"status": "success", "cc": "DE", "mobile": list(range(40))}
    geo_service.script(PATH, body=answer)
    result, logged = lookup(ip)
    assert result == answer
    assert logged == [("error", "geo", f"An error occurred while storing GeoIP data in memcached: the record holds "
                                       f"more than 32 items (no read of the cache would take it) (data: {answer})")]
    assert memcached.get("geoip_" + ip) is None


def stored(key):
    return [b"STORED\r\n"]


def value(declared, *pieces):
    return lambda key: [b"VALUE %s 0 %d\r\n" % (key, declared), *pieces]


# Caches that would cost a look-up memory or time: each step is refused or cut
# within its bound, the service is asked, and its record is the result.
@pytest.mark.parametrize("answer_get, answer_set, pace, read_error, write_error", [
    # a declared gigabyte: refused from its header line, before any of it is read
    (value(1 << 30, *[b"x" * (1 << 20)] * 1024), stored, 0,
     "the cached value is 1073741824 bytes long, longer than a GeoIP record can be (4096 bytes)", None),
    (value(10 ** 30), stored, 0,
     "the cached value is 1000000000000000000000000000000 bytes long, longer than a GeoIP record can be (4096 "
     "bytes)", None),
    # a value, and then the write's confirmation, a byte every 0.2 s
    (value(60, *[b"x"] * 62, b"END\r\n"), stored, 0.2, "TIMEOUT (no answer within 500 ms), host: {host}", None),
    (lambda key: [b"END\r\n"], lambda key: [bytes([c]) for c in b"STORED\r\n"], 0.2, None,
     "TIMEOUT (no answer within 500 ms), host: {host}"),
    # answers that are no answer to the command
    (lambda key: [b"VALUE other 0 2\r\nab\r\nEND\r\n"], stored, 0, "unexpected answer: VALUE other 0 2, "
                                                                        "host: {host}", None),
    (lambda key: [b"SERVER_ERROR \x1b[2J" + b"e" * 5000], lambda key: [b"NOT_STORED\r\n"], 0,
     "the cache's answer line is longer than 1024 bytes, host: {host}", "unexpected answer: NOT_STORED, host: {host}"),
], ids=["a gigabyte", "past every integer", "a trickled value", "a trickled confirmation", "another key",
        "no line and no confirmation"])
def test_a_hostile_cache_costs_a_look_up_neither_memory_nor_time(core, log, geo_service, drain_events, answer_get,
                                                                 answer_set, pace, read_error, write_error):
    cache = ScriptedMemcached(answer_get, answer_set, pace)
    old = core.settings.memcached_port
    core.settings.memcached_port = cache.port
    geo_service.script(PATH, body={"status": "success", "cc": "NL"})
    try:
        drain_events()
        start = time.monotonic()
        result = core.get_geoip(public_address(), TOKEN, {}, HEADERS, log)
        took = time.monotonic() - start
        logged = [e[5] for e in drain_events()]
    finally:
        core.settings.memcached_port = old
        cache.close()
    host = f"127.0.0.1:{cache.port}"
    assert result == {"status": "success", "cc": "NL"}
    assert logged == ([f"An error occurred while processing GeoIP data from memcached: {read_error.format(host=host)}"]
                      if read_error else []) + \
                     ([f"An error occurred while storing GeoIP data in memcached: {write_error.format(host=host)} "
                       f"(data: {{'status': 'success', 'cc': 'NL'}})"] if write_error else [])
    assert cache.sent < 16 << 20  # what the sockets' buffers take, not the gigabyte
    assert took < 5  # the cache would take its 13 s and more; each step ends at 0.5 s


@measures_memory
def test_a_declared_gigabyte_is_never_read(core, geo_service):
    geo_service.script(PATH, body={"status": "success", "cc": "NL"})
    cache = ScriptedMemcached(value(1 << 30, *[b"x" * (1 << 20)] * 1024))
    try:
        grown, result, logged = peak_growth(
            setup=f"""
                core.settings.memcached_port = {cache.port}
                core.settings.geo_host, core.settings.ca_file = {core.settings.geo_host!r}, {core.settings.ca_file!r}
                args = ({TOKEN!r}, {{}}, {{}}, log)""",
            warm_up='core.get_geoip("2001:db8::1", *args)',
            call='core.get_geoip("2001:db8::2", *args)')
    finally:
        cache.close()
    assert result == "{'status': 'success', 'cc': 'NL'}"
    assert grown < 16 << 20


@pytest.mark.parametrize("status, body, message", [
    (404, {"status": "success", "cc": "DE"}, "An error occurred while processing the data from GeoIP server for {ip}: "
                                              "<Response [404]>"),
    (226, {"status": "success", "cc": "DE"}, "An error occurred while processing the data from GeoIP server for {ip}: "
                                              "<Response [226]>"),
    (200, {"status": "fail", "cc": "DE"}, None),
    (200, {"status": "SUCCESS", "cc": "DE"}, None),
    (200, {"status": "success", "cc": ""}, None),
    (200, {"status": "success", "cc": None}, None),
    (200, {"status": "success"}, "An error occurred while processing JSON data from GeoIP server for IP {ip}: 'cc'"),
    (200, [{"status": "success", "cc": "DE"}], "An error occurred while processing JSON data from GeoIP server for "
                                               "IP {ip}: 'list' object has no attribute 'items'"),
    (200, "<html>busy</html>", "An error occurred while processing JSON data from GeoIP server for IP {ip}: "
                               "Expecting value: line 1 column 1 (char 0)"),
    (204, b"", "An error occurred while processing JSON data from GeoIP server for IP {ip}: "
               "Expecting value: line 1 column 1 (char 0)"),
    # a record of a few members: an answer that parses into many values is refused before it is parsed
    (200, '{"status": "success", "cc": "DE", "x": [' + ",".join(["[]"] * 12000) + "]}",
     "An error occurred while processing JSON data from GeoIP server for IP {ip}: "
     "the answer holds more than 10930 items"),
])
def test_service_answers_that_give_no_record(lookup, geo_service, memcached, status, body, message):
    ip = public_address()
    geo_service.script(PATH, status=status, body=body)
    result, logged = lookup(ip)
    assert result is False
    assert logged == ([("error", "geo", message.format(ip=ip))] if message else [])
    assert memcached.get("geoip_" + ip) is None


# Tokens that the HTTP client re-encodes in the URL its error text quotes.
@pytest.mark.parametrize("token, in_url", [(TOKEN, TOKEN), ("Tk 5f2c", "Tk%205f2c"),
                                           ("Tk-\u00e9t\u00e9", "Tk-%C3%A9t%C3%A9"), ("Tk%2D5f2c", "Tk-5f2c")])
def test_unreachable_service_is_a_network_failure_and_the_token_is_never_shown(core, lookup, memcached, token,
                                                                               in_url):
    old = core.settings.geo_host
    core.settings.geo_host = f"127.0.0.1:{free_port()}"
    try:
        ip = public_address()
        result, logged = lookup(ip, token=token)
    finally:
        core.settings.geo_host = old
    ((level, category, message),) = logged
    assert (result, level, category) == (False, "error", "network")
    assert message.startswith(f"An error occurred while processing JSON data from GeoIP server for IP {ip}: "
                              "ConnectionError")
    assert token not in message and in_url not in message and "geo_token=***" in message


def test_refusing_proxy_is_a_network_failure(lookup, geo_service, memcached):
    result, logged = lookup(public_address(), proxies={"https": f"http://127.0.0.1:{free_port()}"})
    assert result is False
    assert [(l, c) for l, c, m in logged] == [("error", "network")]
    assert "ProxyError" in logged[0][2] and TOKEN not in logged[0][2]


def test_untrusted_certificate_is_a_geo_failure(core, lookup, geo_service, memcached):
    core.settings.ca_file = ""  # the self-signed certificate is no longer trusted
    result, logged = lookup(public_address())
    assert result is False
    assert [(l, c) for l, c, m in logged] == [("error", "geo")]
    assert "SSLError" in logged[0][2] and TOKEN not in logged[0][2]


def test_read_time_out_is_silent(core, lookup, geo_service, memcached):
    geo_service.script(PATH, body={"status": "success", "cc": "DE"}, delay=5)
    old = core.settings.wait_scale
    core.settings.wait_scale = 0.1  # the 5-s read time-out becomes 0.5 s
    try:
        assert lookup(public_address()) == (False, [])
    finally:
        core.settings.wait_scale = old


def test_record_survives_a_stopped_cache(lookup, geo_service, dead_memcached):
    # The record the service delivered is the result even when it cannot be
    # stored; both cache steps are reported.
    ip = public_address()
    geo_service.script(PATH, body={"status": "success", "cc": "DE", "mobile": False})
    result, logged = lookup(ip)
    assert result == {"status": "success", "cc": "DE", "mobile": False}
    assert [(l, c) for l, c, m in logged] == [("error", "geo"), ("error", "geo")]
    assert logged[0][2].startswith("An error occurred while processing GeoIP data from memcached: CONNECTION FAILURE")
    assert logged[1][2].startswith("An error occurred while storing GeoIP data in memcached: CONNECTION FAILURE")
    assert logged[1][2].endswith(" (data: {'status': 'success', 'cc': 'DE', 'mobile': False})")


@pytest.mark.parametrize("ip", ["a b", "x" * 250])
def test_address_that_cannot_be_a_cache_key_still_reaches_the_service(lookup, geo_service, memcached, ip):
    geo_service.script(PATH, body={"status": "success", "cc": "DE"})
    result, logged = lookup(ip)
    assert result == {"status": "success", "cc": "DE"}
    assert [m.split(":")[0] for l, c, m in logged] == [
        "An error occurred while processing GeoIP data from memcached",
        "An error occurred while storing GeoIP data in memcached"]
    (req,) = geo_service.received()
    assert req.args[1] == ("ip", ip)
    assert "&" not in req.query.split("&ip=")[1]


def test_injected_query_parameters_stay_inside_the_address(lookup, geo_service, memcached):
    geo_service.script(PATH, body={"status": "fail"})
    lookup("1.2.3.4&geo_token=other#x")
    (req,) = geo_service.received()
    assert req.args == [("geo_token", TOKEN), ("ip", "1.2.3.4&geo_token=other#x")]


def test_address_that_is_not_text(lookup, geo_service):
    assert lookup(42) == (False, [("error", "geo", "An error occurred while processing JSON data from GeoIP server "
                                                   "for IP 42: 'int' object has no attribute 'strip'")])
    assert geo_service.received() == []
