"""The firewall API line and the URL scheme helper."""
import pytest

NONE_MAP = {"http": None, "https": None}


@pytest.mark.parametrize("cur, line, expected", [
    ("host", "qwaf_api_conf host=10.0.0.5;", "http://10.0.0.5/qw-api/"),
    ("host", "qwaf_api_conf host=HTTPS://api.example.com;", "https://api.example.com/qw-api/"),
    ("host", "qwaf_api_conf host=https://a.example/qw-api2/x;", "https://a.example/qw-api2/x"),
    ("host", "qwaf_api_conf host=https://a.example/QW-API/;", "https://a.example/QW-API/qw-api/"),
    ("host", "qwaf_api_conf host=https://a.example//v1;", "https://a.example/v1/qw-api/"),
    ("host", "qwaf_api_conf host=none;", ""),
    ("host", "qwaf_api_conf host=;", ""),
    ("host", "qwaf_api_conf host= sys_proxy=x", ""),
    ("host", "qwaf_api_conf host=None;", "http://none/qw-api/"),
    ("host", "qwaf_api_conf host= host=b.example", ""),                  # the first decides
    ("sys", "qwaf_api_conf host=a sys_proxy=none;", NONE_MAP),
    ("sys", "qwaf_api_conf host=a sys_proxy=proxy.local:3128;",
     {"http": "http://proxy.local:3128", "https": "http://proxy.local:3128"}),
    ("api", "qwaf_api_conf host=a sys_proxy=none;", False),
    ("api", "qwaf_api_conf host=a;api_proxy=p:1", False),                # joined tokens: one token
    ("host", "qwaf_api_conf host=a;api_proxy=p:1", "http://a;api_proxy=p:1/qw-api/"),
    ("api", "qwaf_api_conf api_proxy=http://x/api_proxy=y", {"http": "http://x/y", "https": "http://x/y"}),
    ("api", "qwaf_api_conf\u00a0api_proxy=https://p:8080\u2003;", {"http": "https://p:8080", "https": "https://p:8080"}),
    # Short lines and long ones: each token is read from the line's own text.
    ("host", "host=x.y", "http://x.y/qw-api/"),
    ("host", "a host=x.y", "http://x.y/qw-api/"),
    ("sys", "qwaf_api_conf host=https://" + "h" * 120 + ".example sys_proxy=http://user:" + "p" * 150 + "@proxy.example:3128;",
     {"http": "http://user:" + "p" * 150 + "@proxy.example:3128", "https": "http://user:" + "p" * 150 + "@proxy.example:3128"}),
])
def test_get_api_and_proxy(core, log, cur, line, expected):
    assert core.get_api_and_proxy(cur, line + "\n", log) == expected
    assert log.records == []


@pytest.mark.parametrize("args", [("host", 5), (5, "qwaf_api_conf host=a")])
def test_get_api_and_proxy_errors_reach_the_caller(core, log, args):
    with pytest.raises((TypeError, AttributeError)):
        core.get_api_and_proxy(*args, log)


@pytest.mark.parametrize("url, expected", [
    ("example.com", "http://example.com"), ("HTTP://Example.com", "HTTP://Example.com"),
    ("https://x", "https://x"), ("ftp://x", "http://ftp://x"), ("", "http://"),
])
def test_add_url_schema(core, log, url, expected):
    assert core.add_url_schema(url, log) == expected


def test_add_url_schema_failure_returns_the_argument(core, log):
    assert core.add_url_schema(url=42, log=log) == 42
    assert log.messages("error") == ["An error occurred while adding the schema to URL: 'int' object has no attribute 'lower'"]
