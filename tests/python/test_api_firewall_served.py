"""The generated API firewall served by real gunicorn: stored OpenAPI
documents are generated into api.py and schemas.json, served with the
command line of the shipped unit, and analysis requests are replayed to it by
the inspection client, as in analysis mode 3."""
import base64
import contextlib
import hashlib
import http.client
import json
import os
import signal
import socket
import struct
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from support.api_firewall import CACHE_DIR, Gunicorn
from support.ports import free_port
from support.fixtures import FakeService, RecordingLogger
from support.openapi_docs import entry, stored_file
from support.waits import wait_until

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
        # One name in two places.
        "/e/{id}/b/{id}": {"get": {"parameters": [path_param("id", type="integer")]}},
    }},
    # Paths that a route of another path would take.
    "order.example": {"paths": {
        "/items/{id}": {"get": {"parameters": [path_param("id", type="integer")]}},
        "/items/{item_id}/": {"get": {"parameters": [
            path_param("item_id", type="integer"),
            {"name": "r", "in": "query", "required": True, "schema": {"type": "integer"}}]}},
        "/f/{a}{b}": {"get": {"parameters": [path_param("a}{b", type="integer")]}},
        "/f/{x}.json": {"get": {"parameters": [
            path_param("x", type="integer"), {"name": "v", "in": "query", "required": True, "schema": {"type": "integer"}}]}},
    }},
    # Bodies whose schemas name no members at their top.
    "composed.example": {"paths": {
        # A museum's ticket purchase.
        "/tickets": {"post": {"requestBody": json_body({"allOf": [
            {"type": "object", "required": ["ticketType", "ticketDate"], "properties": {
                "ticketType": {"type": "string", "enum": ["event", "general"]},
                "ticketDate": {"type": "string", "format": "date"}}},
            {"type": "object", "properties": {"email": {"type": "string", "format": "email"}}}]})}},
        "/pets": {"post": {"requestBody": json_body({"oneOf": [
            {"type": "object", "required": ["bark"], "properties": {"bark": {"type": "boolean"}}},
            {"type": "object", "required": ["meow"], "properties": {"meow": {"type": "boolean"}}}]})}},
        "/either": {"post": {"requestBody": json_body({"anyOf": [{"type": "integer"}, {
            "type": "object", "required": ["Name"], "properties": {"Name": {"type": "string"}}}]})}},
    }},
    # Uploads: multipart files, and bodies of their own.
    "uploads.example": {"paths": {
        "/files": {"post": {"requestBody": {"required": True, "content": {"multipart/form-data": {"schema": {
            "type": "object", "required": ["file"], "properties": {
                "file": {"type": "string", "format": "binary", "maxLength": 16},
                "meta": {"type": "object", "required": ["title"], "properties": {"title": {"type": "string"}}},
                "note": {"type": "string", "maxLength": 5},
                "pages": {"type": "array", "maxItems": 2, "items": {"type": "string", "format": "binary"}}}}}}}}},
        "/raw": {"put": {"requestBody": {"required": True, "content": {
            "application/octet-stream": {"schema": {"type": "string", "format": "binary", "maxLength": 16}},
            "text/plain": {"schema": {"type": "string", "pattern": "^[a-z ]+$"}}}}}},
    }},
    # A schema that cannot be used, and a media type object that is none.
    "invalid.example": {"paths": {
        "/bad": {"post": {"requestBody": json_body({"type": "object", "required": "n",
                                                      "properties": {"n": {"type": "integer"}}})}},
        "/broken": {"post": {"requestBody": {"content": {"application/json": None}}}},
    }},
}

# A chat service's message creation: many members, nested arrays, and
# identifiers checked by a pattern; its schema takes far longer to check than
# the patterns of a request may take.
SNOWFLAKE = {"type": "string", "pattern": "^(0|[1-9][0-9]*)$"}
POINTS_CHAT_PATH = "/channels/{channel_id}/messages"
EMBED_FIELDS = {f"field_{i}": {"type": ["string", "null"], "maxLength": 256} for i in range(1500)}
POINTS["chat.example"] = {"paths": {POINTS_CHAT_PATH: {"post": {
    "parameters": [path_param("channel_id", type="string")],
    "requestBody": json_body({"type": "object", "properties": {
        "content": {"type": ["string", "null"], "maxLength": 4000},
        "tts": {"type": ["boolean", "null"]},
        "embeds": {"type": ["array", "null"], "items": {"type": "object", "properties": {
            "title": {"type": ["string", "null"], "maxLength": 256}, **EMBED_FIELDS}}},
        "allowed_mentions": {"type": ["object", "null"], "properties": {
            "users": {"type": ["array", "null"], "items": SNOWFLAKE},
            "roles": {"type": ["array", "null"], "items": SNOWFLAKE}}},
        "message_reference": {"type": ["object", "null"], "required": ["message_id"], "properties": {
            "message_id": SNOWFLAKE, "channel_id": SNOWFLAKE, "guild_id": SNOWFLAKE,
            "fail_if_not_exists": {"type": ["boolean", "null"]}}},
        "sticker_ids": {"type": ["array", "null"], "maxItems": 3, "items": SNOWFLAKE},
        "code": {"type": "string", "pattern": "^[a-z]+$"},
    }})}}}}


@contextlib.contextmanager
def serving(stored_text, app_dir, logged=(), **gunicorn):
    """api_generator and create_qaf into `app_dir`, then gunicorn serving it
    on a free port; the inspection client points at it while it runs.
    `logged`: the start of each error that the generator is to log, in order."""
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
    errors = log.messages("error")
    assert len(errors) == len(logged) and all(e.startswith(s) for e, s in zip(errors, logged)), errors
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
    dict(uri="/pets", args="price=2", headers=TRACE_H),  # in OpenAPI 3.0 a float is any number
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
    dict(method="POST", uri="/forms", body="count=1&name=5", headers=FORM_H),  # a string member keeps its text
    dict(method="POST", uri="/forms", body="", headers=FORM_H),  # not required
    *[dict(uri=f"/items/{v}") for v in ("12", "-3", "1.5", "1e3")],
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
    # A number as JSON writes it, not as the interpreter reads its literals.
    *[(dict(uri=f"/items/{v}"), "URL", "item-id: incorrect type (<class 'str'>)") for v in ("True", "0x10", "1_0")],
    (dict(uri="/users/x/tags/a"), "URL", "Input should be a valid UUID, "),
    (dict(uri='/q"uote\\x'), "URL", "Input should be a valid integer, unable to parse string as an integer"),
    # query
    (dict(uri="/pets", args="tag=1abc", headers=TRACE_H), "ARGS", PATTERN.format("/pets", "ARGS")),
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
    # An empty JSON object is a body: what its schema requires is missing.
    (dict(method="POST", uri="/pets", body="{}", headers=JSON_H), "BODY", "'name' is a required property"),
    (dict(method="POST", uri="/pets", body="[1]", headers=JSON_H), "BODY", "[1] is not of type 'object'"),
    (dict(method="POST", uri="/pets", body="null", headers=JSON_H), "BODY", "None for not nullable"),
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
    (dict(method="POST", uri="/v2/Flows/Validate", body="", headers=JSON_H),
     ("BODY", 'Parameter "required" validation failed in path "/v2/Flows/Validate" (body)')),
    (dict(method="POST", uri="/v2/Flows/Validate", body="{}", headers=JSON_H),
     ("BODY", "'Definition' is a required property")),
    # Names compared without regard to case.
    (dict(method="POST", uri="/v2/Flows/Validate", body='{"definition": {}}', headers=JSON_H), PASSED),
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
     ("BODY", "{} is not of type 'array'")),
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


# Linux's SO_TIMESTAMPNS: a received message carries the time its data
# reached the socket.
SO_TIMESTAMPNS = 35


@pytest.mark.not_sanitized("orders answers in time: the sanitizers make each fork of the worker several times "
                            "dearer, and the benign request's fork waits its turn behind the eight hostile ones'")
def test_a_request_is_answered_while_hostile_ones_of_its_worker_are_matched(firewall):
    """One worker: the hostile requests are sent first and take their whole
    pattern time each; the benign one sent after them is answered first.
    Answers are ordered by when they reached the client's sockets, not by
    when its threads got to read them: on a busy machine a thread of the
    client can wake long after its answer came."""
    key = hashlib.md5(b"patterns.example").hexdigest()

    def sent(query):
        conn = http.client.HTTPConnection("127.0.0.1", firewall_port(), timeout=30)
        conn.connect()
        conn.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        conn.request("GET", f"/{key}/search?q={query}")
        return conn

    hostile = [sent(HOSTILE_VALUE) for _ in range(8)]
    benign = sent("aaaa")
    answers = []

    def answer(name, conn):
        _, ancillary, _, _ = conn.sock.recvmsg(1, socket.CMSG_SPACE(16), socket.MSG_PEEK)
        [(_, _, stamp)] = ancillary
        response = conn.getresponse()
        response.read()
        answers.append((struct.unpack("qq", stamp), name, response.status))
        conn.close()

    threads = [threading.Thread(target=answer, args=("hostile", c)) for c in hostile]
    threads.append(threading.Thread(target=answer, args=("benign", benign)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    answers = [(name, status) for _, name, status in sorted(answers)]
    assert answers[0] == ("benign", 200)
    assert sorted(answers[1:]) == [("hostile", 422)] * 8


@pytest.mark.parametrize("zones, expected", [
    (dict(uri="/a/5/x"), PASSED),
    (dict(uri="/a/x/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/b/5/x"), PASSED),
    (dict(uri="/b/x/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/c/5"), PASSED),
    (dict(uri="/c/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/d/5"), PASSED),
    (dict(uri="/d/x"), ("URL", "Input should be a valid integer")),
    # A name in two places: each place is the parameter.
    (dict(uri="/e/1/b/2"), PASSED),
    (dict(uri="/e/1/b/2/"), PASSED),
    (dict(uri="/e/1/b/x"), ("URL", "Input should be a valid integer")),
    (dict(uri="/e/x/b/1"), ("URL", "Input should be a valid integer")),
])
def test_placeholders_stand_under_identifiers_of_their_own(core, log, firewall, zones, expected):
    check(core, log, "names.example", zones, expected)


@pytest.mark.parametrize("zones, expected", [
    # The trailing-slash form added to /items/{id} does not take the document's /items/{item_id}/.
    (dict(uri="/items/1/"), ("ARGS", "'r' is a required property")),
    (dict(uri="/items/1/", args="r=2"), PASSED),
    (dict(uri="/items/1"), PASSED),
    (dict(uri="/items/x"), ("URL", "Input should be a valid integer")),
    # /f/{a}{b} names one placeholder, "a}{b": a segment of its own, after /f/{x}.json.
    (dict(uri="/f/1.json"), ("ARGS", "'v' is a required property")),
    (dict(uri="/f/1.json", args="v=1"), PASSED),
    (dict(uri="/f/12"), PASSED),
    (dict(uri="/f/x"), ("URL", "Input should be a valid integer")),
])
def test_a_declared_path_takes_its_own_requests(core, log, firewall, zones, expected):
    check(core, log, "order.example", zones, expected)


TICKET = {"ticketType": "general", "ticketDate": "2024-05-01", "email": "a@example.org"}


@pytest.mark.parametrize("uri, body, expected", [
    ("/tickets", TICKET, PASSED),
    ("/tickets", {**TICKET, "ticketType": "vip"}, ("BODY", "'vip' is not one of ['event', 'general']")),
    ("/tickets", {"ticketType": "general"}, ("BODY", "'ticketDate' is a required property")),
    ("/tickets", [TICKET], ("BODY", "[{")),
    ("/pets", {"bark": True}, PASSED),
    ("/pets", {"bark": True, "meow": True}, ("BODY", "{'bark': True, 'meow': True} is valid under each of")),
    ("/pets", {"purr": 1}, ("BODY", "{'purr': 1} is not valid under any of the given schemas")),
    ("/either", 5, PASSED),
    ("/either", {"Name": "x"}, PASSED),
    # Member names are compared as written where the schema names no members at its top.
    ("/either", {"name": "x"}, ("BODY", "'Name' is a required property")),
])
def test_bodies_of_composed_schemas_are_validated_as_they_are(core, log, firewall, uri, body, expected):
    check(core, log, "composed.example", dict(method="POST", uri=uri, body=json.dumps(body), headers=JSON_H), expected)


def test_a_body_that_breaks_an_array_schema_is_rejected_whatever_its_type(core, log, firewall):
    check(core, log, "arrays.example", dict(method="POST", uri="/user/createWithArray", body='{"username": "a"}',
                                            headers=JSON_H), ("BODY", "{'username': 'a'} is not of type 'array'"))


def multipart(*parts):
    """A multipart/form-data body of (name, filename or None, content) parts."""
    body = ""
    for name, filename, content in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        body += f"--XyZ\r\nContent-Disposition: {disposition}\r\n\r\n{content}\r\n"
    return dict(headers=[("Content-Type", "multipart/form-data; boundary=XyZ")], body=body + "--XyZ--\r\n")


@pytest.mark.parametrize("request_, expected", [
    (multipart(("file", "a.png", "\x89PNG data")), PASSED),
    (multipart(("file", "a.png", "0123456789"), ("meta", "meta.json", '{"title": "t"}'), ("note", None, "short")),
     PASSED),
    (multipart(("file", "a.txt", "5")), PASSED),  # a binary file is no JSON text
    # A file is validated as its text, or as its size where it is binary.
    (multipart(("file", "a.png", "x" * 17)), ("BODY", "'xxxxxxxxxxxxxxxxx' is too long")),
    (multipart(("file", "a.png", "x"), ("meta", "meta.json", '{"name": "t"}')), ("BODY", "'title' is a required")),
    (multipart(("file", "a.png", "x"), ("note", "n.txt", "too long")), ("BODY", "'too long' is too long")),
    (multipart(("note", None, "x")), ("BODY", "'file' is a required property")),
    # Files under one name for an array member.
    (multipart(("file", "a", "x"), ("pages", "1.png", "one"), ("pages", "2.png", "two")), PASSED),
    (multipart(("file", "a", "x"), ("pages", "1.png", "one")), PASSED),
    (multipart(("file", "a", "x"), *[("pages", f"{i}.png", "p") for i in range(3)]),
     ("BODY", "['p', 'p', 'p'] is too long")),
])
def test_uploaded_files_are_validated_as_files(core, log, firewall, request_, expected):
    check(core, log, "uploads.example", dict(method="POST", uri="/files", **request_), expected)


@pytest.mark.parametrize("content_type, body, expected", [
    ("application/octet-stream", "\x00\x01binary", PASSED),
    ("application/octet-stream", "123", PASSED),  # its bytes, not the JSON they happen to be
    ("application/octet-stream", "x" * 17, ("BODY", "'xxxxxxxxxxxxxxxxx' is too long")),
    ("application/octet-stream", "", ("BODY", 'Parameter "required" validation failed in path "/raw" (body)')),
    ("text/plain", "some text", PASSED),
    ("text/plain", "Some text", ("BODY", "'Some text' does not match '^[a-z ]+$'")),
])
def test_a_body_of_its_own_is_validated_as_its_text_or_size(core, log, firewall, content_type, body, expected):
    check(core, log, "uploads.example", dict(method="PUT", uri="/raw", body=body,
                                             headers=[("Content-Type", content_type)]), expected)


def test_a_schema_that_cannot_be_used_refuses_its_zone_and_is_reported_once(core, log, firewall):
    for _ in range(3):
        check(core, log, "invalid.example", dict(method="POST", uri="/bad", body='{"n": 1}', headers=JSON_H),
              ("BODY", "'n' is not of type 'array'"))
    reports = [line for line in (firewall.app_dir / "error.log").read_text().splitlines() if '"/bad"' in line]
    assert len(reports) == 1 and 'The schema of path "/bad" (BODY) cannot be used: ' in reports[0]


def test_a_zone_whose_validation_fails_refuses_the_request(core, log, firewall):
    check(core, log, "invalid.example", dict(method="POST", uri="/broken", body='{"n": 1}', headers=JSON_H),
          ("BODY", "argument of type 'NoneType' is not iterable"))


CHAT = "/channels/123/messages"
MESSAGE = {"content": "hi", "tts": False, "message_reference": {"message_id": "1043", "fail_if_not_exists": False},
           "sticker_ids": ["0", "7563"], "allowed_mentions": {"users": [str(10**17 + i) for i in range(5000)]},
           "embeds": [{"title": "t", "field_7": "x", "field_1499": None}], "code": "abc"}


@pytest.mark.parametrize("body, expected", [
    # Valid messages are not refused for time: the schema's check and the walk of
    # the body are no time spent matching patterns.
    (MESSAGE, PASSED),
    ({"message_reference": {"message_id": "1043"}}, PASSED),
    ({"sticker_ids": ["1", "2"], "code": "abc"}, PASSED),
    ({**MESSAGE, "sticker_ids": ["01"]}, ("BODY", "'01' does not match '^(0|[1-9][0-9]*)$'")),
    ({**MESSAGE, "message_reference": {"message_id": "x"}}, ("BODY", "'x' does not match")),
    ({**MESSAGE, "sticker_ids": ["1", "2", "3", "4"]}, ("BODY", "['1', '2', '3', '4'] is too long")),
    ({**MESSAGE, "code": "ABC"}, ("BODY", PATTERN.format(POINTS_CHAT_PATH, "BODY"))),
])
def test_valid_messages_of_a_chat_service_pass(core, log, firewall, body, expected):
    check(core, log, "chat.example", dict(method="POST", uri=CHAT, body=json.dumps(body), headers=JSON_H), expected)


def test_a_directory_whose_name_is_no_utf8(core, log, tmp_path):
    app_dir = Path(os.fsdecode(os.fsencode(tmp_path) + b"/qaf-\xff"))
    app_dir.mkdir()
    # The logging configuration is read as UTF-8 text: its log files stay elsewhere.
    with serving(stored_file(entry("names.example", POINTS["names.example"])), app_dir, log_dir=tmp_path):
        assert {p.name for p in app_dir.iterdir()} >= {"api.py", "schemas.json", "qaf.py", "logging.conf"}
        check(core, log, "names.example", dict(uri="/c/5"), PASSED)
        check(core, log, "names.example", dict(uri="/c/x"), ("URL", "Input should be a valid integer"))


def test_the_application_is_loaded_once_before_the_workers_fork(core, log, tmp_path):
    with serving(stored_file(entry("names.example", POINTS["names.example"])), tmp_path, workers=2) as server:
        # A worker that the master starts anew is a fork of the loaded application: it needs no file of it.
        (tmp_path / "schemas.json").unlink()
        (tmp_path / "api.py").unlink()
        wait_until(lambda: len(server.workers()) == 2)
        killed = server.workers()[0]
        os.kill(killed, signal.SIGKILL)
        wait_until(lambda: len(server.workers()) == 2 and killed not in server.workers())
        assert server.proc.poll() is None
        for _ in range(6):
            check(core, log, "names.example", dict(uri="/c/x"), ("URL", "Input should be a valid integer"))
        # The byte code was written where the service may write.
        assert list((CACHE_DIR / tmp_path.relative_to("/")).glob("api.*.pyc"))
