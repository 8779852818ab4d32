"""The generated API firewall served by real gunicorn: stored OpenAPI
documents are generated into api.py and schemas.json, served with the
command line of the shipped unit, and analysis requests are replayed to it by
the inspection client, as in analysis mode 3."""
import base64
import contextlib
import hashlib
import json
import os
import signal
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from support.api_firewall import CACHE_DIR, Gunicorn
from support.backend import free_port
from support.fixtures import FakeService, RecordingLogger
from support.openapi_docs import entry, stored_file

SCHEMA = "shop.example"
KEY = hashlib.md5(SCHEMA.encode()).hexdigest()
TRACE = "123e4567-e89b-12d3-a456-426614174000"

PET_ID = {"name": "petId", "in": "path", "required": True, "schema": {"type": "integer", "format": "int64"}}
DOCUMENT = {
    "openapi": "3.0.3",
    "info": {"title": "Shop", "version": "1"},
    "paths": {
        "/pets": {
            "get": {"parameters": [
                {"name": "limit", "in": "query", "schema": {"type": "integer", "maximum": 100}},
                {"name": "tag", "in": "query", "schema": {"type": "string", "pattern": "[a-z]+"}},
                {"name": "price", "in": "query", "schema": {"type": "number", "format": "float"}},
                {"name": "X-Trace-Id", "in": "header", "required": True, "schema": {"type": "string", "format": "uuid"}},
            ]},
            "post": {"requestBody": {"description": "The pet", "required": True, "content": {
                "application/json": {"schema": {"type": "object", "required": ["name"], "properties": {
                    "name": {"type": "string", "maxLength": 10}, "age": {"type": "integer"}}}}}}},
        },
        "/pets/{petId}": {
            "get": {"parameters": [PET_ID]},
            "put": {"parameters": [PET_ID, {"name": "session", "in": "cookie", "required": True,
                                            "schema": {"type": "string", "pattern": "s-"}}]},
        },
        "/items/{item-id}": {"get": {"parameters": [
            {"name": "item-id", "in": "path", "required": True, "schema": {"type": "number"}}]}},
        "/users/{id}/tags/{tags}": {"get": {"parameters": [
            {"name": "id", "in": "path", "required": True, "schema": {"type": "string", "format": "uuid"}},
            {"name": "tags", "in": "path", "required": True, "schema": {"type": "array", "items": {"type": "string"}}}]}},
        "/forms": {"post": {"requestBody": {"content": {"application/x-www-form-urlencoded": {"schema": {
            "type": "object", "required": ["count"],
            "properties": {"count": {"type": "integer"}, "name": {"type": "string"}}}}}}}},
        "/media": {"post": {"requestBody": {"required": True, "content": {
            "Application/Merge+JSON": {"schema": {"properties": {"name": {"type": "string"}}}},
            "text/plain": {"schema": {}},  # an empty schema leaves the choice to the wildcards
            "text/*": {"schema": {"type": "object", "properties": {}, "required": ["t"]}},
            "image/*": {"schema": {"properties": {"name": {"type": "string"}}}}}}}},
        # Names that must not reach the program text as code.
        '/q"uote\\{oa_schema}': {"get": {"parameters": [
            {"name": "oa_schema", "in": "path", "required": True, "schema": {"type": "integer"}},
            {"name": "x')\nimport os#", "in": "query", "schema": {"type": "string", "pattern": "^a"}}]}},
    },
}


def path_param(name, **schema):
    return {"name": name, "in": "path", "required": True, "schema": schema}


def query_param(name, **schema):
    return {"name": name, "in": "query", "schema": schema}


def json_body(schema, required=True):
    return {"required": required, "content": {"application/json": {"schema": schema}}}


# Small documents of the faults met on real APIs, each under its own schema
# name; the routes of one never reach those of another.
POINTS = {
    # A templated path declared before its literal sibling.
    "shadowed.example": {"paths": {
        "/business_services/{id}": {"get": {"parameters": [path_param("id", type="integer")]}},
        "/business_services/impactors": {"get": {"parameters": [query_param("limit", type="integer")]}},
        "/v2/Flows/{Sid}": {"post": {"parameters": [path_param("Sid", type="string")]}},
        "/v2/Flows/Validate": {"post": {"requestBody": json_body(
            {"type": "object", "required": ["Definition"], "properties": {"Definition": {"type": "object"}}})}},
    }},
    # Operations without zones of their own; a HEAD operation of its own.
    "zoneless.example": {"paths": {
        "/allocations/{id}": {
            "parameters": [path_param("id", type="integer")],
            "get": {"parameters": [path_param("id", type="integer"), query_param("q", type="integer")]},
            "delete": {"summary": "its parameter is the path's"},
            "patch": {}},
        "/ping": {"get": {"responses": {"200": {"description": "alive"}}}},
        "/files/{name}": {
            "get": {"parameters": [path_param("name", type="string")]},
            "head": {"parameters": [path_param("name", type="string"),
                                    {"name": "v", "in": "query", "required": True, "schema": {"type": "integer"}}]}},
    }},
    # JSON bodies that are no objects.
    "arrays.example": {"paths": {
        "/user/createWithArray": {"post": {"requestBody": json_body({"type": "array", "items": {
            "type": "object", "required": ["username"], "properties": {"username": {"type": "string"}}}})}},
        "/numbers": {"put": {"requestBody": json_body({"type": "integer", "minimum": 0})}},
    }},
    # Patterns on which the interpreter's own engine backtracks without end.
    "patterns.example": {"paths": {
        "/search": {"get": {"parameters": [query_param("q", type="string", pattern="^(a|a)+$")]}},
        "/items": {"post": {"requestBody": json_body({"type": "object", "properties": {
            "owner": {"type": "object", "properties": {"name": {"type": "string", "pattern": "^(a|a)+$"}}},
            "labels": {"type": "object", "patternProperties": {"^(a|a)+$": {"type": "integer"}},
                       "additionalProperties": False}}})}},
        "/media": {"post": {"requestBody": {"content": {"text/(a|a){1,99}x*": {"schema": {"type": "integer"}}}}}},
    }},
    # Placeholders whose identifiers collide, with a convertor, or with "}" in the name.
    "names.example": {"paths": {
        "/a/{id}/{param_1}": {"parameters": [path_param("param_1", type="string")],
                              "get": {"parameters": [path_param("id", type="integer")]}},
        "/b/{item-id}/{item_id}": {"parameters": [path_param("item_id", type="string")],
                                   "get": {"parameters": [path_param("item-id", type="integer")]}},
        "/c/{id:path}": {"get": {"parameters": [path_param("id", type="integer")]}},
        "/d/{a}b}": {"get": {"parameters": [path_param("a}b", type="integer")]}},
    }},
}


@contextlib.contextmanager
def serving(stored_text, app_dir, **gunicorn):
    """api_generator and create_qaf into `app_dir`, then gunicorn serving it
    on a free port; the inspection client points at it while it runs."""
    import orv_core

    log, fake, port = RecordingLogger(), FakeService(app_dir), free_port()
    published = orv_core.ns.oa_schemas_name
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PATH", f"{FakeService.BIN}:{os.environ['PATH']}")
        mp.setenv("ORV_TEST_SERVICE_LOG", str(fake.log_file))
        stored = app_dir / "openapi_schemas.json"
        stored.write_text(stored_text)
        orv_core.api_generator(str(stored), str(app_dir / "api.py"), str(app_dir / "schemas.json"), log)
        orv_core.create_qaf(str(app_dir / "qaf.py"), str(app_dir / "logging.conf"), "127.0.0.1", port, log)
    orv_core.ns.oa_schemas_name = published
    assert log.messages("error") == []
    assert fake.calls() == [["api_firewall", "restart"]] * 3  # api.py, logging.conf, qaf.py
    server = Gunicorn(app_dir, app_dir / "logging.conf", port, **gunicorn)
    old = orv_core.settings.api_host, orv_core.settings.api_port
    orv_core.settings.api_host, orv_core.settings.api_port = "127.0.0.1", port
    try:
        yield server
    finally:
        server.stop()
        orv_core.settings.api_host, orv_core.settings.api_port = old


@pytest.fixture(scope="module")
def firewall(tmp_path_factory):
    """The application of DOCUMENT and of the POINTS documents, served."""
    text = stored_file(entry(SCHEMA, DOCUMENT), *(entry(name, doc) for name, doc in POINTS.items()))
    with serving(text, tmp_path_factory.mktemp("qaf")) as server:
        yield server


def jreq(method="GET", uri="/", args="", cookie="", headers=(), body="", ua="test-agent"):
    other = "".join(f"{k}: {v}\r\n" for k, v in headers)
    return {"method": method, "uri": uri, "args": args, "ua": ua, "referer": "", "cookie": cookie,
            "other_headers": other, "body": body}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def rejected(label, message):
    """The inspection result of a rejection: the label, then the base64 of the
    base64 value that the API firewall sent."""
    return f"{label}#{b64(b64(message))}"


def reason(result):
    label, _, value = result.partition("#")
    return label, base64.b64decode(base64.b64decode(value)).decode()


def inspect(core, log, schema=SCHEMA, **zones):
    return core.oa_request_processing(schema, jreq(**zones), "rid-1", log)


TRACE_H = [("X-Trace-Id", TRACE)]
JSON_H = [("Content-Type", "application/json")]
FORM_H = [("Content-Type", "application/x-www-form-urlencoded")]


@pytest.mark.parametrize("zones", [
    dict(uri="/pets", args="limit=5&tag=abc123&price=2.5", headers=TRACE_H),
    dict(uri="/pets/", headers=TRACE_H),
    dict(uri="/pets", headers=[("x-trace-id", TRACE), ("X-QWAF-OA-REQUEST-ID", "other")]),
    dict(uri="/pets/12"),
    dict(uri="/pets/12/"),
    dict(method="PUT", uri="/pets/1", cookie="session=s-1", body='{"name": "Rex"}', headers=JSON_H),
    dict(method="POST", uri="/pets", body='{"name": "Rex", "age": 3}', headers=JSON_H),
    dict(method="POST", uri="/pets", body='{"name": "Rex", "age": 3}', headers=[("Content-Type", "Application/JSON; charset=utf-8")]),
    dict(method="POST", uri="/pets", body="{}"),  # no content type: the body is not validated
    dict(method="POST", uri="/pets", body='{"name": 5}', headers=[("Content-Type", "text/plain")]),
    dict(method="POST", uri="/forms", body="count=5&name=x", headers=FORM_H),
    dict(method="POST", uri="/forms", body="", headers=FORM_H),  # not required
    *[dict(uri=f"/items/{v}") for v in ("12", "-3", "1.5", "1e3", "True")],
    dict(uri=f"/users/{TRACE}/tags/a,b"),
    dict(uri="/nowhere"),
    dict(method="POST", uri="/media", body='{"name": 5}', headers=[("Content-Type", "IMAGE/PNG")]),
    dict(method="POST", uri="/media", body='{"name": 5}', headers=[("Content-Type", "video/mp4")]),
    dict(method="POST", uri="/media", body='{"name": 5}'),
    dict(uri='/q"uote\\5', args="x%27%29%0Aimport+os%23=abc"),
])
def test_requests_that_fit_their_schema_pass(core, log, firewall, zones):
    assert inspect(core, log, **zones) == ""
    assert log.records == []


PATTERN = 'Pattern validation failed in path "{}" ({})'
REQUIRED_BODY = 'Parameter "required" validation failed in path "/pets" (body)'


@pytest.mark.parametrize("zones, label, message", [
    # path parameters: the framework's conversion, and the number check
    (dict(uri="/pets/abc"), "URL", "Input should be a valid integer, unable to parse string as an integer"),
    (dict(uri="/pets/abc/"), "URL", "Input should be a valid integer, unable to parse string as an integer"),
    (dict(uri="/items/abc"), "URL", "item-id: incorrect type (<class 'str'>)"),
    (dict(uri="/items/007"), "URL", "item-id: incorrect type (<class 'str'>)"),
    (dict(uri="/users/x/tags/a"), "URL", "Input should be a valid UUID, "),
    (dict(uri='/q"uote\\x'), "URL", "Input should be a valid integer, unable to parse string as an integer"),
    # query
    (dict(uri="/pets", args="tag=1abc", headers=TRACE_H), "ARGS", PATTERN.format("/pets", "ARGS")),
    (dict(uri="/pets", args="price=2", headers=TRACE_H), "ARGS", 'Float format validation failed in path "/pets" (ARGS)'),
    (dict(uri="/pets", args="limit=abc", headers=TRACE_H), "ARGS", "'abc' is not of type 'integer'"),
    (dict(uri="/pets", args="limit=500", headers=TRACE_H), "ARGS", "500 is greater than the maximum of 100"),
    (dict(uri='/q"uote\\5', args="x%27%29%0Aimport+os%23=b"), "ARGS", PATTERN.format('/q"uote\\{oa_schema}', "ARGS")),
    # headers
    (dict(uri="/pets"), "HEADERS", "'x-trace-id' is a required property"),
    (dict(uri="/pets", headers=[("X-Trace-Id", "not-a-uuid")]), "HEADERS", "'not-a-uuid' is not a 'uuid'"),
    # cookie
    (dict(method="PUT", uri="/pets/1", cookie="session=x"), "Cookie", PATTERN.format("/pets/{petId}", "Cookie")),
    (dict(method="PUT", uri="/pets/1"), "Cookie", "'session' is a required property"),
    # JSON body
    (dict(method="POST", uri="/pets", body='{"name": "a very long name"}', headers=JSON_H), "BODY",
     "'a very long name' is too long"),
    (dict(method="POST", uri="/pets", body='{"age": 1}', headers=JSON_H), "BODY", "'name' is a required property"),
    (dict(method="POST", uri="/pets", body="", headers=JSON_H), "BODY", REQUIRED_BODY),
    (dict(method="POST", uri="/pets", body="{}", headers=JSON_H), "BODY", REQUIRED_BODY),
    (dict(method="POST", uri="/pets", body="[1]", headers=JSON_H), "BODY", "[1] is not of type 'object'"),
    (dict(method="POST", uri="/pets", body="null", headers=JSON_H), "BODY", "None is not of type 'object'"),
    # media types: exact without regard to case, then wildcards as written
    (dict(method="POST", uri="/media", body='{"name": 5}', headers=[("Content-Type", "application/merge+json")]),
     "BODY", "5 is not of type 'string'"),
    (dict(method="POST", uri="/media", body='{"name": 5}', headers=[("Content-Type", "application/merge+json; x=1")]),
     "BODY", "5 is not of type 'string'"),
    (dict(method="POST", uri="/media", body='{"name": 5}', headers=[("Content-Type", "image/png")]),
     "BODY", "5 is not of type 'string'"),
    (dict(method="POST", uri="/media", body='{"x": 1}', headers=[("Content-Type", "text/plain")]),
     "BODY", "'t' is a required property"),
    # form body: a field that is a JSON text is validated as its value
    (dict(method="POST", uri="/forms", body="count=x", headers=FORM_H), "BODY", "'x' is not of type 'integer'"),
    (dict(method="POST", uri="/forms", body="name=a", headers=FORM_H), "BODY", "'count' is a required property"),
    (dict(method="POST", uri="/forms", body="count=1&name=5", headers=FORM_H), "BODY", "5 is not of type 'string'"),
])
def test_requests_that_break_their_schema_are_rejected_with_the_zone(core, log, firewall, zones, label, message):
    got_label, got_message = reason(inspect(core, log, **zones))
    assert got_label == label
    # The libraries' texts go on with details (where the rule stands in the schema).
    assert got_message.startswith(message)
    assert log.records == []


def test_method_not_allowed(core, log, firewall):
    result = inspect(core, log, method="DELETE", uri="/pets")
    assert result == "method#" + b64('Method "DELETE" is not allowed in path "/pets"')


def test_two_failing_zones_give_one_rejection(core, log, firewall):
    label, _ = reason(inspect(core, log, uri="/pets", args="tag=1"))
    assert label in ("ARGS", "HEADERS")


def direct(path, headers=None, method="GET"):
    req = urllib.request.Request(f"http://127.0.0.1:{firewall_port()}{path}", headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def firewall_port():
    import orv_core

    return orv_core.settings.api_port


@pytest.mark.parametrize("path", [f"/{KEY}/items/abc", f"/{KEY}/pets/abc", f"/{KEY}/pets/1"])
def test_every_answer_echoes_the_request_identifier(firewall, path):
    status, headers, body = direct(path, {"x-qwaf-oa-request-id": "r-77"})
    assert headers["x-qwaf-oa-request-id"] == "r-77"
    status, headers, body = direct(path)
    assert headers["x-qwaf-oa-request-id"] == "None"
    if status == 200:
        assert body == b"null"
    else:
        assert status == 422 and list(json.loads(body)) == ["zones"] and len(json.loads(body)["zones"]) == 1


# ---------------------------------------------------------------- faults met on real APIs

PASSED = ""


def check(core, log, schema, zones, expected):
    """`expected`: PASSED, "method" for a 405, or (label, start of the
    message or None) for a rejection."""
    result = inspect(core, log, schema=schema, **zones)
    if expected == PASSED:
        assert result == PASSED
    elif expected == "method":
        assert result.startswith("method#")
    else:
        label, message = expected
        got_label, got_message = reason(result) if label != "error" else result.partition("#")[::2]
        assert got_label == label
        assert message is None or got_message.startswith(message), got_message
    assert log.records == []


@pytest.mark.parametrize("zones, expected", [
    # The literal sibling takes its own requests, and is validated as itself.
    (dict(uri="/business_services/impactors"), PASSED),
    (dict(uri="/business_services/impactors", args="limit=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(uri="/business_services/7"), PASSED),
    (dict(uri="/business_services/x"), ("URL", "Input should be a valid integer")),
    (dict(method="POST", uri="/v2/Flows/Validate", body="{}", headers=JSON_H),
     ("BODY", 'Parameter "required" validation failed in path "/v2/Flows/Validate" (body)')),
    (dict(method="POST", uri="/v2/Flows/Validate", body='{"Definition": 1}', headers=JSON_H),
     ("BODY", "1 is not of type 'object'")),
    (dict(method="POST", uri="/v2/Flows/Validate", body='{"Definition": {}}', headers=JSON_H), PASSED),
    (dict(method="POST", uri="/v2/Flows/FW123"), PASSED),
])
def test_a_literal_path_is_not_shadowed_by_a_templated_sibling(core, log, firewall, zones, expected):
    check(core, log, "shadowed.example", zones, expected)


@pytest.mark.parametrize("zones, expected", [
    (dict(method="DELETE", uri="/allocations/5"), PASSED),
    (dict(method="PATCH", uri="/allocations/5"), PASSED),
    (dict(uri="/ping"), PASSED),
    (dict(uri="/allocations/5", args="q=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(method="PUT", uri="/allocations/5"), "method"),  # not documented
    # HEAD is GET where the path declares no HEAD of its own; its answer has no body to name the zone.
    (dict(method="HEAD", uri="/allocations/5"), PASSED),
    (dict(method="HEAD", uri="/ping/"), PASSED),
    (dict(method="HEAD", uri="/allocations/5", args="q=x"), ("error", "ZXJyb3I=")),
    (dict(method="HEAD", uri="/files/a", args="v=1"), PASSED),
    (dict(method="HEAD", uri="/files/a"), ("error", "ZXJyb3I=")),  # its own HEAD requires v
    (dict(method="HEAD", uri="/v2/x"), PASSED),  # no such path
])
def test_every_documented_operation_is_routed_and_head_is_get(core, log, firewall, zones, expected):
    check(core, log, "zoneless.example", zones, expected)


def test_head_where_only_other_methods_are_declared(core, log, firewall):
    result = inspect(core, log, schema="shadowed.example", method="HEAD", uri="/v2/Flows/Validate")
    assert result == "method#" + b64('Method "HEAD" is not allowed in path "/v2/Flows/Validate"')


@pytest.mark.parametrize("zones, expected", [
    (dict(method="POST", uri="/user/createWithArray", body='[{"username": "a"}]', headers=JSON_H), PASSED),
    (dict(method="POST", uri="/user/createWithArray", body="[]", headers=JSON_H), PASSED),
    (dict(method="POST", uri="/user/createWithArray", body='[{"name": "a"}]', headers=JSON_H),
     ("BODY", "'username' is a required property")),
    (dict(method="POST", uri="/user/createWithArray", body='"a"', headers=JSON_H),
     ("BODY", "'a' is not of type 'array'")),
    (dict(method="POST", uri="/user/createWithArray", body="", headers=JSON_H),
     ("BODY", 'Parameter "required" validation failed in path "/user/createWithArray" (body)')),
    (dict(method="POST", uri="/user/createWithArray", body="{}", headers=JSON_H),
     ("BODY", 'Parameter "required" validation failed in path "/user/createWithArray" (body)')),
    # Values that count as false are values all the same.
    (dict(method="PUT", uri="/numbers", body="0", headers=JSON_H), PASSED),
    (dict(method="PUT", uri="/numbers", body="-1", headers=JSON_H), ("BODY", "-1 is less than the minimum of 0")),
    (dict(method="PUT", uri="/numbers", body="false", headers=JSON_H), ("BODY", "False is not of type 'integer'")),
])
def test_json_bodies_are_validated_as_the_values_they_are(core, log, firewall, zones, expected):
    check(core, log, "arrays.example", zones, expected)


HOSTILE_VALUE = "a" * 40 + "!"


@pytest.mark.parametrize("zones, expected", [
    (dict(uri="/search", args="q=aaaa"), PASSED),
    (dict(uri="/search", args=f"q={HOSTILE_VALUE}"), ("ARGS", 'Pattern validation failed in path "/search" (ARGS)')),
    (dict(method="POST", uri="/items", body='{"owner": {"name": "aaa"}, "labels": {"aa": 1}}', headers=JSON_H),
     PASSED),
    (dict(method="POST", uri="/items", body=json.dumps({"owner": {"name": HOSTILE_VALUE}}), headers=JSON_H),
     ("BODY", "Pattern '^(a|a)+$' could not be matched in time")),
    (dict(method="POST", uri="/items", body=json.dumps({"labels": {HOSTILE_VALUE: 1}}), headers=JSON_H),
     ("BODY", "Pattern '^(a|a)+$' could not be matched in time")),
    # A media type that cannot be matched in time is not chosen.
    (dict(method="POST", uri="/media", body="x", headers=[("Content-Type", "text/" + HOSTILE_VALUE)]), PASSED),
    (dict(method="POST", uri="/media", body='"x"', headers=[("Content-Type", "text/aax")]),
     ("BODY", "'x' is not of type 'integer'")),
])
def test_document_patterns_are_decided_well_within_the_clients_wait(core, log, firewall, zones, expected):
    # Unbounded, each of these matches would take longer than the client waits (and then count as passed).
    check(core, log, "patterns.example", zones, expected)


@pytest.mark.parametrize("zones, expected", [
    (dict(uri="/a/5/x"), PASSED),
    (dict(uri="/a/x/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/b/5/x"), PASSED),
    (dict(uri="/b/x/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/c/5"), PASSED),
    (dict(uri="/c/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/d/5"), PASSED),
    (dict(uri="/d/x"), ("URL", "Input should be a valid integer")),
])
def test_placeholders_stand_under_identifiers_of_their_own(core, log, firewall, zones, expected):
    check(core, log, "names.example", zones, expected)


def test_a_directory_whose_name_is_no_utf8(core, log, tmp_path):
    app_dir = Path(os.fsdecode(os.fsencode(tmp_path) + b"/qaf-\xff"))
    app_dir.mkdir()
    # The logging configuration is read as UTF-8 text: its log files stay elsewhere.
    with serving(stored_file(entry("names.example", POINTS["names.example"])), app_dir, log_dir=tmp_path):
        assert {p.name for p in app_dir.iterdir()} >= {"api.py", "schemas.json", "qaf.py", "logging.conf"}
        check(core, log, "names.example", dict(uri="/c/5"), PASSED)
        check(core, log, "names.example", dict(uri="/c/x"), ("URL", "Input should be a valid integer"))


def workers_of(server):
    found = []
    for entry_ in os.listdir("/proc"):
        try:
            if entry_.isdigit() and int(Path(f"/proc/{entry_}/stat").read_text().rsplit(")", 1)[1].split()[1]) == \
                    server.proc.pid:
                found.append(int(entry_))
        except (OSError, IndexError):
            pass
    return found


def wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.1)


def test_the_application_is_loaded_once_before_the_workers_fork(core, log, tmp_path):
    with serving(stored_file(entry("names.example", POINTS["names.example"])), tmp_path, workers=2) as server:
        # A worker that the master starts anew is a fork of the loaded application: it needs no file of it.
        (tmp_path / "schemas.json").unlink()
        (tmp_path / "api.py").unlink()
        wait_until(lambda: len(workers_of(server)) == 2)
        killed = workers_of(server)[0]
        os.kill(killed, signal.SIGKILL)
        wait_until(lambda: len(workers_of(server)) == 2 and killed not in workers_of(server))
        assert server.proc.poll() is None
        for _ in range(6):
            check(core, log, "names.example", dict(uri="/c/x"), ("URL", "Input should be a valid integer"))
        # The byte code was written where the service may write.
        assert list((CACHE_DIR / tmp_path.relative_to("/")).glob("api.*.pyc"))
