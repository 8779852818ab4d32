"""The country-code updater against a loopback HTTPS server playing the
country-code service, installing cc.db through the shared installer with the
`service` stand-in on PATH."""
import json

import pytest

from support.ports import free_port

TOKEN = "Tk-c9e81d75f2"
HEADERS = {"User-Agent": "Quelvar AI ORV test"}
PATH = "/geocc/v1"
RELOAD = [["nginx-debug", "status"], ["nginx", "reload"]]


@pytest.fixture
def geocc(core, log, fake_service, drain_events, tmp_path):
    """Runs get_geocc for tmp_path/cc.db; returns (level, category, message)
    of what it logged."""
    fake_service.set_exit(3, "nginx-debug status")
    target = tmp_path / "cc.db"

    def run(token=TOKEN, proxies=None, fname=None):
        drain_events()
        fname = str(target) if fname is None else fname
        assert core.get_geocc(fname, str(tmp_path), token, proxies or {}, HEADERS, log) is None
        return [(e[2], e[3], e[5]) for e in drain_events()]

    run.target = target
    return run


def test_list_is_installed_once_and_an_unchanged_list_reloads_nothing(geocc, geo_service, fake_service):
    body = '{"DE": "Deutschland", "status": "success", "AT": "\u00d6sterreich", "x": [1.5, 1e+300, true, null], ' \
           '"DE": {"n": "\U0001F600\\u0007/"}}'
    geo_service.script(PATH, body=body)
    expected = '{"DE": {"n": "\\ud83d\\ude00\\u0007/"}, "AT": "\\u00d6sterreich", "x": [1.5, 1e+300, true, null]}'

    assert geocc() == [("info", "os", f"File {geocc.target} has been updated"),
                       ("info", "dyn", 'Command "service nginx reload" completed successfully')]
    assert geocc.target.read_bytes() == expected.encode("ascii")
    assert fake_service.calls() == RELOAD
    (req,) = geo_service.received()
    assert req.target == f"{PATH}?geo_token={TOKEN}"
    assert req.header("User-Agent") == HEADERS["User-Agent"]

    assert geocc() == []
    assert fake_service.calls() == RELOAD
    assert len(geo_service.received()) == 2


def test_answer_holding_only_the_marker_installs_an_empty_object(geocc, geo_service):
    geo_service.script(PATH, body={"status": "success"})
    geocc()
    assert geocc.target.read_bytes() == b"{}"


@pytest.mark.parametrize("body", [{}, {"DE": "x"}, {"status": "fail", "DE": "x"}, {"status": "Success", "DE": "x"},
                                  False, None, 0, "", [], "text without the marker", [1]])
def test_answers_without_the_success_marker_change_nothing_silently(geocc, geo_service, fake_service, body):
    geocc.target.write_text("old")
    geo_service.script(PATH, body=json.dumps(body), headers={"Content-Type": "application/json"})
    assert geocc() == []
    assert geocc.target.read_text() == "old" and fake_service.calls() == []


@pytest.mark.parametrize("status, body, message", [
    (404, {"status": "success"}, "An error occurred while processing the data for from GeoCC server: <Response [404]>"),
    (500, "", "An error occurred while processing the data for from GeoCC server: <Response [500]>"),
    (204, b"", "An error occurred while processing data from GeoCC server: Expecting value: line 1 column 1 (char 0)"),
    (200, "<html>busy</html>", "An error occurred while processing data from GeoCC server: "
                               "Expecting value: line 1 column 1 (char 0)"),
    (200, '"the status"', "An error occurred while processing data from GeoCC server: "
                          "string indices must be integers, not 'str'"),
    (200, '["status"]', "An error occurred while processing data from GeoCC server: "
                        "list indices must be integers or slices, not str"),
    (200, "5", "An error occurred while processing data from GeoCC server: argument of type 'int' is not iterable"),
    (200, "true", "An error occurred while processing data from GeoCC server: "
                  "argument of type 'bool' is not iterable"),
])
def test_answers_that_cannot_be_installed_are_reported(geocc, geo_service, fake_service, status, body, message):
    geo_service.script(PATH, status=status, body=body)
    assert geocc() == [("error", "geo", message)]
    assert not geocc.target.exists() and fake_service.calls() == []


def test_file_name_the_installer_cannot_use_is_its_own_failure(geocc, geo_service, fake_service):
    geo_service.script(PATH, body={"status": "success", "DE": "x"})
    ((level, category, message),) = geocc(fname=42)
    assert (level, category) == ("error", "api")
    assert message.startswith("An error occurred while processing data in nginx_save_data: ")
    assert fake_service.calls() == []


def test_status_201_counts_as_success(geocc, geo_service):
    geo_service.script(PATH, status=201, body={"status": "success", "DE": "x"})
    geocc()
    assert geocc.target.read_text() == '{"DE": "x"}'


def test_unreachable_service_is_a_network_failure_and_the_token_is_never_shown(core, geocc):
    old = core.settings.geo_host
    core.settings.geo_host = f"127.0.0.1:{free_port()}"
    try:
        ((level, category, message),) = geocc()
    finally:
        core.settings.geo_host = old
    assert (level, category) == ("error", "network")
    assert message.startswith("An error occurred while receiving data from GeoCC server: ConnectionError")
    assert TOKEN not in message and "geo_token=***" in message


def test_untrusted_certificate_is_a_geo_failure(core, geocc, geo_service):
    core.settings.ca_file = ""
    ((level, category, message),) = geocc()
    assert (level, category) == ("error", "geo")
    assert message.startswith("An error occurred while receiving data from GeoCC server: SSLError")
    assert TOKEN not in message


def test_empty_token_is_sent_as_it_is(geocc, geo_service):
    geo_service.script(PATH, body={"status": "fail"})
    geocc(token="")
    (req,) = geo_service.received()
    assert req.target == f"{PATH}?geo_token="


def test_module_constants_follow_the_setting(core, geocc, geo_service):
    host = core.settings.geo_host  # set after the import
    assert core.geocc_api_uri == f"https://{host}/geocc/v1?"
    assert core.geoip_api_uri == f"https://{host}/geoip/v3?"
    geo_service.script(PATH, body={"status": "fail"})
    geocc()
    assert len(geo_service.received()) == 1  # and so does the request
    with pytest.raises(AttributeError, match="no attribute 'geoip_api_url'"):
        core.geoip_api_url
