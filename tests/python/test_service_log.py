"""What the running service's log file and events show of what peers send and
of the secrets it knows: a peer's text at most as its first 1,000 characters
and its length, a known secret never."""
import base64
import json
import re
import resource
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, quote_plus

import pytest

from support import waits
from support.firewall_api import FirewallApi
from support.mlclient import analysis_request, exchange
from support.service_run import KEY
from support.slow_log import LogPipe
from support.waits import wait_until

N = 30000  # characters in each long text a peer sends


def event_texts(backend, path):
    """The descriptions of every event posted so far."""
    out = []
    for r in backend.received(path):
        out += [base64.b64decode(e["description"]).decode() for e in json.loads(r.body)["events"]]
    return out


def bounded(mark, texts):
    """The texts holding `mark` repeated, each checked to show at most 1,000
    characters of it, followed by the length of the text it belongs to."""
    hits = [t for t in texts if mark * 50 in t]
    for t in hits:
        assert mark * 1001 not in t, t[:200]
        assert re.search(re.escape(mark) + r"+[^\n]{0,40}\.\.\. \(\d{5,} characters\)", t), t[:200]
        assert len(t) < 2 * 1000 + 500, t[:200]
    return hits


def test_peer_texts_are_bounded_in_log_lines_and_events(backend, fake_service, run):
    # Each long text where it comes from: the list of ML virtual hosts refused
    # once, a certificate record refused with its description, a dhparam
    # record with an unknown status, and a request whose ID and host name
    # are long.
    backend.script("/qw-api/get_vhosts_list", body=repr({"status": "fail", "description": "V" * N}), times=1)
    api = FirewallApi(backend, vhosts=["*"], nginx_status=True)
    for item, answer in [("certificate", {"status": "fail", "description": "D" * N}), ("dhparam", {"status": "S" * N})]:
        backend.script(api.path(f"nginx/get_{item}_hash"), body=json.dumps({"status": "success", "hash": "h1"}))
        backend.script(api.path(f"nginx/get_{item}"), body=answer)
    svc = run(api.base_url)
    api.install_models(svc.models_dir)
    svc.start()
    svc.wait_log("Quelvar AI ORV running on")
    rid, host = "R" * N, "H" * N
    reply = exchange(("127.0.0.1", svc.ml_port), analysis_request(rid, vhost=host, args="id=1"))
    assert reply.startswith(rid.encode() + b",")  # the reply carries the ID whole
    # The items are synchronized one after the other and events are sent in
    # batches: wait until every mark has its messages and reached the events.
    set_event = api.path("set_event")
    expected = {"V": 1, "D": 1, "S": 1, "R": 2, "H": 2}  # at least this many messages each

    def arrived():
        messages, events = svc.messages(), event_texts(backend, set_event)
        return all(sum(mark * 500 in t for t in messages) >= least and any(mark * 500 in t for t in events)
                   for mark, least in expected.items())

    wait_until(arrived)
    events = event_texts(backend, set_event)
    messages = svc.messages()
    for mark, least in expected.items():
        assert len(bounded(mark, messages)) >= least, mark
        # the events carry the same bounded texts
        assert bounded(mark, events) and set(bounded(mark, events)) <= set(messages), mark
    assert all(len(line) < 4000 for line in svc.lines())
    assert not any(m * 1001 in t for m in expected for t in events)


SECRETS = ["pa/ss?x", "se@cret", "cret#tail", "b4se-pw", "Tk-geo-7731", KEY]


def test_configured_secrets_never_reach_the_log_or_events(backend, fake_service, run):
    # The firewall API is reached only through the API proxy (the fake back
    # end answers as a forward proxy), the outside services through a system
    # proxy that cannot be resolved; the back end echoes the access key.
    api = FirewallApi(backend, nginx_status=True)
    backend.script(api.path("nginx/get_certificate_hash"), body=json.dumps({"status": "success", "hash": "c1"}))
    backend.script(api.path("nginx/get_certificate"), body={"status": "fail", "description": f"key {KEY} expired"})
    qwaf = (f"qwaf_api_conf host=http://ops:b4se-pw@api.example.test "
            f"sys_proxy=http://u:se@cret#tail@no-such-proxy.invalid:3128 "
            f"api_proxy=http://user:pa/ss?x@127.0.0.1:{backend.port}/;\nqwaf_license_key {KEY};\n")
    svc = run(api.base_url, qwaf_conf=qwaf)
    with open(svc.base / "orv.conf", "a") as f:
        f.write("geo_token = Tk-geo-7731\n")
    svc.start()
    svc.wait_log("key *** expired")
    svc.wait_log("Could not resolve proxy: no-such-proxy.invalid")  # the country-code thread
    set_event = api.path("set_event")
    wait_until(lambda: any("key *** expired" in t for t in event_texts(backend, set_event)))

    text = svc.log_file.read_text()
    events = event_texts(backend, set_event)
    for secret in SECRETS:
        assert secret not in text and not any(secret in e for e in events), secret
    messages = svc.messages()
    for shown in [f"API proxy server: http://***@127.0.0.1:{backend.port}/",
                  "System proxy server: http://***@no-such-proxy.invalid:3128",
                  "Quelvar WAF API Base URL: http://***@api.example.test/qw-api/"]:
        assert shown in messages and shown in events, shown
    assert any("geo_token=***" in m for m in messages)
    # The proxy still receives the credentials whole.
    auth = {r.header("Proxy-Authorization") for r in backend.received(api.path("get_vhosts_list"))}
    assert auth == {"Basic " + base64.b64encode(b"user:pa/ss?x").decode()}


LICENSE = "Lk/7f3a+9c2e=51b8-4d06a1e"  # 25 characters; "/", "+" and "=" change when URL-encoded
PROXY_PASSWORD = 'P@ss/w\u00f6rd"x'
GEO_TOKEN = "Tk-geo-7731"


def test_secrets_are_masked_in_every_spelling_and_before_a_text_is_cut(backend, fake_service, run):
    # The license key and the API proxy's password as a back end echoes them:
    # the key straddling the 1,000-character cut of a description, the form
    # body the service sent, the proxy's Basic credentials, the password in
    # a JSON text and percent-encoded byte by byte in lower-case hex.
    api = FirewallApi(backend, nginx_status=True)
    for item in ("certificate", "dhparam"):
        backend.script(api.path(f"nginx/get_{item}_hash"), body=json.dumps({"status": "success", "hash": "h1"}))
    backend.script(api.path("nginx/get_certificate"),
                   body={"status": "fail", "description": "x" * 985 + LICENSE + "y" * 100})
    encoded = "".join(f"%{b:02x}" for b in PROXY_PASSWORD.encode())

    # Other encoders' spellings: PHP's "\/", a \u escape of an ASCII
    # character, and the geolocation token in an echoed Basic header.
    php = json.dumps({"proxy_password": PROXY_PASSWORD}).replace("/", "\\/")
    escaped_key = LICENSE[:4] + "\\u%04X" % ord(LICENSE[4]) + LICENSE[5:]
    geo_basic = base64.b64encode(f"geo-user:{GEO_TOKEN}".encode()).decode()

    def echo(req):
        return {"status": "fail", "description": (
            f"request {req.text} with Proxy-Authorization: {req.header('Proxy-Authorization')}, "
            f"settings {json.dumps({'proxy_password': PROXY_PASSWORD})}, https://h.test/check?pw={encoded}, "
            f"php {php}, key {escaped_key}, Authorization: Basic {geo_basic}")}

    backend.script(api.path("nginx/get_dhparam"), body=echo)
    qwaf = (f"qwaf_api_conf host={api.base_url} "
            f"api_proxy=http://svc:{quote(PROXY_PASSWORD, safe='')}@127.0.0.1:{backend.port}/;\n"
            f"qwaf_license_key {LICENSE};\n")
    svc = run(api.base_url, qwaf_conf=qwaf)
    with open(svc.base / "orv.conf", "a") as f:
        f.write(f"geo_token = {GEO_TOKEN}\n")
    svc.start()
    set_event = api.path("set_event")
    marks = ["x" * 900, "check?pw="]
    wait_until(lambda: all(any(m in t for t in event_texts(backend, set_event)) for m in marks))

    events = event_texts(backend, set_event)
    basic = base64.b64encode(f"svc:{PROXY_PASSWORD}".encode()).decode()
    spellings = [LICENSE[:8], LICENSE[-8:], quote_plus(LICENSE), PROXY_PASSWORD, json.dumps(PROXY_PASSWORD)[1:-1],
                 encoded, basic, php[20:-2], escaped_key, geo_basic]
    for spelling in spellings:
        assert spelling not in svc.log_file.read_text() and not any(spelling in e for e in events), spelling
    shown = ["x" * 985 + "***... (1110 characters)",
             "key=***", "Proxy-Authorization: Basic ***", '{"proxy_password": "***"}', "check?pw=***",
             'php {"proxy_password": "***"}', "key ***, Authorization: Basic ***"]
    for texts in (svc.messages(), events):
        assert all(any(piece in t for t in texts) for piece in shown)


def test_a_password_read_as_a_host_is_masked_in_error_texts(backend, fake_service, run):
    # The HTTP client reads this base URL's user as its host, and its error
    # texts quote the rest of the password as a path.
    svc = run(api_url="", qwaf_conf=f"qwaf_api_conf host=http://user:?secret2@127.0.0.1:{backend.port}/;\n"
                                    f"qwaf_license_key {KEY};\n")
    svc.start()
    svc.wait_log("An error occurred while receiving Quelvar AI virtual hosts list")
    got = svc.messages()
    assert not any("secret2" in m for m in got), got
    assert any("/***@127.0.0.1" in m for m in got), got


RESULT = re.compile(r"Request (b\d+) \(.*?\) processing result")


@pytest.mark.parametrize("stall", [0, 10], ids=["the log takes writes", "the log takes none for 10 s"])
def test_every_line_of_a_burst_reaches_the_log_through_a_stall_of_its_file(backend, fake_service, run, stall):
    """With debug on (about ten lines a request), a burst of 500 analyses
    while orv.log takes no writes for `stall` seconds: every verdict comes
    meanwhile, and once the file takes writes again every request's result
    line is in it, each once, with no line saying that records were lost."""
    api = FirewallApi(backend, vhosts=["*"])
    # The analysis deadline (30 s) wide enough for a machine that the burst,
    # and the tests beside it, keep busy.
    svc = run(api.base_url, debug=True, wait_scale=0.5 * waits.FACTOR)
    api.install_models(svc.models_dir)
    log = LogPipe(svc.log_file)
    try:
        svc.start()
        log.wait_for("Quelvar AI ORV running on")
        if stall:
            log.stall()
        stalled_at = time.monotonic()

        def analyse(i):
            rid = f"b{i}"
            return rid, exchange(("127.0.0.1", svc.ml_port), analysis_request(rid, vhost="shop.example.test",
                                                                               args="page=2&sort=price"),
                                 timeout=waits.seconds(60))

        with ThreadPoolExecutor(8) as pool:
            replies = dict(pool.map(analyse, range(500)))
        # Code 4 (an analysis that could not finish) logs no result.
        assert all(reply.startswith(f"{rid},".encode()) and not reply.startswith(f"{rid},4".encode())
                   for rid, reply in replies.items()), replies
        if stall:  # every verdict came while the file took no writes; it takes them again after `stall` s at least
            time.sleep(max(0.0, stall - (time.monotonic() - stalled_at)))
            log.resume()
        waits.wait_until(lambda: len(RESULT.findall(log.text())) >= 500, timeout=120, what="500 result lines")
    finally:
        log.close()
    assert sorted(RESULT.findall(log.text())) == sorted(replies)
    assert "records were lost" not in log.text() and "not taken within" not in log.text()


def test_a_log_file_that_takes_no_writes_is_said_once_a_second_and_its_end_once(backend, fake_service, run):
    """orv.log's file may grow no further (the process's file-size limit
    makes its writes fail as a full disk does) while analyses log for about
    3 s: standard output says so at most once a second, with no traceback;
    once the file takes writes again, one line says so there and in the log,
    with the count of records lost, and the log goes on."""
    api = FirewallApi(backend, vhosts=["*"])
    svc = run(api.base_url, debug=True)
    api.install_models(svc.models_dir)
    svc.start()
    svc.wait_log("Quelvar AI ORV running on")
    size = svc.log_file.stat().st_size
    resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < 3:
        exchange(("127.0.0.1", svc.ml_port), analysis_request(f"f{sent}", vhost="shop.example.test"),
                 timeout=waits.seconds(60))
        sent += 1
    failing_for = time.monotonic() - started
    resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    exchange(("127.0.0.1", svc.ml_port), analysis_request("after", vhost="shop.example.test"),
             timeout=waits.seconds(60))
    svc.wait_log("Request after (")
    again = svc.wait_log("again: ")
    svc.stop()
    output = svc.output()
    failures = re.findall(r"An error occurred while writing log records to .*orv\.log: \[Errno 27\] File too large "
                          r"\((\d+) records lost since the last line\)", output)
    assert 1 <= len(failures) <= failing_for + 1, output
    assert "Traceback" not in output
    lost = re.findall(r"Log records are written to .*orv\.log again: (\d+) records were lost while it took none",
                      output)
    # The last line's count includes what was lost after the last failure's line.
    assert len(lost) == 1 and int(lost[0]) >= sum(map(int, failures)) and int(lost[0]) > 0, output
    assert [m for m in again if "records were lost while it took none" in m] == [
        f"Log records are written to {svc.log_file} again: {lost[0]} records were lost while it took none"]


def test_a_record_whose_text_the_file_cannot_take_is_written_escaped(backend, fake_service, run):
    """An analysis request whose ID and virtual host carry a lone surrogate
    (a JSON "\\udce9"), between ordinary ones: its lines are in orv.log with
    the character escaped, as are every other request's, and nothing says
    that the file took no writes or that records were lost."""
    api = FirewallApi(backend, vhosts=["*"])
    svc = run(api.base_url, debug=True)
    api.install_models(svc.models_dir)
    svc.start()
    svc.wait_log("Quelvar AI ORV running on")
    requests = [("o1", "shop.example.test"), ("s1\udce9", "shop\udce9.example.test"), ("o2", "shop.example.test")]
    for rid, host in requests:
        exchange(("127.0.0.1", svc.ml_port), analysis_request(rid, vhost=host), timeout=waits.seconds(60))
    svc.wait_log("Request o2 (")
    svc.stop()
    messages, output = svc.messages(), svc.output()
    for rid, host in requests:
        shown = f"Request {rid} ({host})".encode("utf-8", "backslashreplace").decode()
        assert any(m.startswith(shown) for m in messages), (shown, messages)
    assert "again: " not in output and not any("again: " in m for m in messages), output
    assert "An error occurred while writing log records" not in output, output
    assert "Traceback" not in output, output


# Makes every record whose message holds "unformattable" fail where the log
# file's line is made (its time is shown only there), as no record of the
# service's own can (the file takes any text).
UNFORMATTABLE = """
import logging
_format_time = logging.Formatter.formatTime
def _failing_format_time(self, record, datefmt=None):
    if "unformattable" in str(record.msg):
        raise ValueError("no line for this record")
    return _format_time(self, record, datefmt)
logging.Formatter.formatTime = _failing_format_time
"""


def test_a_record_whose_line_cannot_be_made_is_said_as_its_own_failure(backend, fake_service, run):
    """Records whose line cannot be made, for about 3 s between ordinary
    ones: standard output and the log say so at most once a second, with
    the count of records lost; every other record is written, and nothing
    says that the file took no writes."""
    api = FirewallApi(backend, vhosts=["*"])
    svc = run(api.base_url, debug=True)
    api.install_models(svc.models_dir)
    svc.start(patch=UNFORMATTABLE)
    svc.wait_log("Quelvar AI ORV running on")
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < 3:
        for rid in (f"unformattable-{sent}", f"o{sent}"):
            exchange(("127.0.0.1", svc.ml_port), analysis_request(rid, vhost="shop.example.test"),
                     timeout=waits.seconds(60))
        sent += 1
    failing_for = time.monotonic() - started
    # A later record says what the last second's line left out.
    svc.wait_log("An error occurred while formatting log records for ", count=2)
    svc.stop()
    messages, output = svc.messages(), svc.output()
    line = r"An error occurred while formatting log records for .*orv\.log: no line for this record " \
           r"\((\d+) records lost since the last line\)"
    said = [int(n) for n in re.findall(line, output)]
    in_log = [int(m.group(1)) for m in map(re.compile(line).match, messages) if m]
    assert 2 <= len(said) <= failing_for + 2 and all(said) and sum(said) >= sent, output
    assert in_log == said, (in_log, said)
    assert all(any(m.startswith(f"Request o{k} (") for m in messages) for k in range(sent))
    assert not any("unformattable" in m for m in messages)
    assert "again: " not in output and not any("again: " in m for m in messages), output
    assert "An error occurred while writing log records" not in output, output
    assert "Traceback" not in output, output
