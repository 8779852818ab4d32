"""Schemas of real APIs through the served API firewall: OpenAPI 3.0 uploads,
document quirks that change no verdict, numbers as JSON writes them, and
schemas whose references expand past an operation's bound; each a small
document of that shape, served by gunicorn with the unit's command line and
replayed by the inspection client. Valid requests, serialized as the APIs'
own clients send them, pass; invalid ones are refused with their zone."""
import base64
import contextvars
import hashlib
import http.client
import json
import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import waits
from support.openapi_docs import entry, stored_file
from test_api_firewall_served import FORM_H, JSON_H, PASSED, check, inspect, multipart, reason, serving


def json_body(schema, required=True):
    return {"required": required, "content": {"application/json": {"schema": schema}}}


def required_body(path):
    return "BODY", f'Parameter "required" validation failed in path "{path}" (body)'


UPLOAD = {"type": "object", "required": ["file"], "properties": {
    "file": {"type": "string", "format": "binary"},
    "thumb": {"type": "string", "format": "binary", "maxLength": 16},
    "checksum": {"type": "string", "format": "byte"},
    "pages": {"type": "array", "items": {"type": "string", "format": "binary"}}}}

# Members of an object that expand to 10**8 values: each level has ten members of the level below.
LEVELS = {"l0": {"type": "string", "maxLength": 5}}
for level in range(1, 9):
    LEVELS[f"l{level}"] = {"type": "object", "properties": {
        f"p{i}": {"$ref": f"#/components/schemas/l{level - 1}"} for i in range(10)}}

AMOUNT = {"type": "object", "required": ["amount"], "properties": {"amount": {"type": "integer"}}}
UNION_MEMBERS = 80
CODES = [f"c{i:04d}" for i in range(2000)]


def union_member(kind):
    """An object of a kind, with 12 members of 40 attributes each (one component)."""
    return {"type": "object", "required": ["kind"], "properties": {
        "kind": kind, **{f"m{j}": {"$ref": "#/components/schemas/Attributes"} for j in range(12)}}}


DOCUMENTS = {
    # How OpenAPI 3.0 declares an upload: a file part, or a body of its own, of format binary; base64 is byte.
    "uploads30.example": {"openapi": "3.0.3", "paths": {
        "/files": {"post": {"requestBody": {"required": True, "content": {"multipart/form-data": {"schema": UPLOAD}}}}},
        "/raw": {"put": {"requestBody": {"required": True, "content": {
            "application/octet-stream": {"schema": {"type": "string", "format": "binary"}},
            "text/plain": {"schema": {"type": "string", "format": "byte"}}}}}},
        "/json": {"post": {"requestBody": json_body({"type": "object", "properties": {
            "data": {"type": "string", "format": "byte"}, "blob": {"type": "string", "format": "binary"}}})}},
    }},
    # Quirks of real documents that the meta-schemas refuse, although no verdict depends on them.
    "quirks30.example": {"openapi": "3.0.3", "paths": {
        "/tickets": {"post": {
            "parameters": [{"name": "state", "in": "query", "schema": {"type": "string", "enum": ["a", "b", "a"]}},
                           # Listed twice, both times required: its name twice in the zone's "required".
                           {"name": "page", "in": "query", "required": True, "schema": {"type": "integer"}},
                           {"name": "page", "in": "query", "required": True, "schema": {"type": "integer"}}],
            "requestBody": json_body({"type": "object", "required": ["status", "status"], "properties": {
                "status": {"type": "string", "enum": ["open", "closed", "open"]},
                "count": {"type": "integer", "exclusiveMinimum": True},  # no minimum for it to qualify
                "name": {"type": "string", "pattern": "^\\p{L}+$"}}})}},
    }},
    "quirks31.example": {"openapi": "3.1.0", "paths": {
        "/tickets": {"post": {"requestBody": json_body({"type": "object", "required": ["status", "status"],
                                                        "properties": {
            "status": {"enum": ["open", "closed", "open"]},
            "kind": {"type": ["string", "null", "string"]},
            "name": {"type": "string", "pattern": "^(?<word>\\p{L}+)$"}}})}},
    }},
    "numbers.example": {"openapi": "3.0.3", "paths": {
        "/prices": {
            "post": {"requestBody": json_body({"type": "object", "properties": {
                "price": {"type": "number", "minimum": 0, "maximum": 100}}})},
            "put": {"requestBody": json_body({"type": "array", "items": {"type": "number", "maximum": 100}},
                                             required=False)},
            "patch": {"requestBody": {"content": {"application/x-www-form-urlencoded": {"schema": {
                "type": "object", "properties": {"price": {"type": "number", "minimum": 0, "maximum": 100},
                                                 "count": {"type": "integer"}, "note": {}}}}}}}},
        "/items": {"get": {"parameters": [
            {"name": "limit", "in": "query", "schema": {"type": "integer", "maximum": 100}},
            {"name": "ratio", "in": "query", "schema": {"type": "number"}},
            {"name": "ids", "in": "query", "schema": {"type": "array", "items": {"type": "integer"}}},
            {"name": "X-Count", "in": "header", "schema": {"type": "integer"}},
            {"name": "n", "in": "cookie", "schema": {"type": "integer"}}]}},
    }},
    # A body whose content cannot be resolved: its block fails, and says so; the operation keeps its
    # parameters, and the other operations their bodies.
    "unresolved.example": {"openapi": "3.0.3", "paths": {
        "/orders": {"post": {
            "parameters": [{"name": "dry_run", "in": "query", "schema": {"type": "boolean"}}],
            "requestBody": {"required": True, "content": {"$ref": "#/components/requestContents/Order"}}}},
        "/refunds": {"post": {"requestBody": json_body({"type": "object", "required": ["amount"], "properties": {
            "amount": {"type": "integer"}}})}},
        # A part of a body that cannot be resolved beside readable media types: left out and said, and the
        # readable ones checked (a media type object, a field's encoding, a schema in another file).
        "/payments": {"post": {"requestBody": {"required": True, "content": {
            "application/json": {"schema": AMOUNT},
            "application/xml": {"$ref": "#/components/mediaTypes/PaymentXml"}}}}},
        "/transfers": {"post": {"requestBody": {"required": True, "content": {
            "application/json": {"schema": AMOUNT},
            "application/x-www-form-urlencoded": {"schema": AMOUNT, "encoding": {
                "amount": {"$ref": "#/components/encodings/Amount"}}}}}}},
        "/invoices": {"post": {"requestBody": {"required": True, "content": {
            "application/json": {"schema": AMOUNT},
            "text/csv": {"schema": {"$ref": "schemas/invoice.csv.json"}}}}}},
    }},
    # Unions of objects that share components: the validator's own text of a refusal prints the failing schema
    # expanded, megabytes (unions.example).
    "unions.example": {"openapi": "3.0.3", "components": {"schemas": {"Attributes": {"type": "object", "properties": {
        f"a{i}": {"type": "string", "maxLength": 20} for i in range(40)}}}},
        "paths": {
            "/events": {"post": {"requestBody": json_body({"type": "object", "properties": {"data": {"oneOf": [
                union_member({"type": "string", "enum": [f"k{k}"]}) for k in range(UNION_MEMBERS)]}}})}},
            "/event": {"post": {"requestBody": json_body({"type": "object", "properties": {"data": union_member(
                {"type": "string", "enum": CODES})}})}},
        }},
}
UNRESOLVED = "An error occurred while processing OpenAPI schema (requestBody): Error while resolving `#/components/"
LEFT_OUT = "An error occurred while processing OpenAPI schema (requestBody): Error while resolving `schemas/"

# A CRM: a contact's body expands to 10**8 values through its references; the operations after it keep their
# zones, and the contact is validated with its references unexpanded.
CRM = {
    "crm.example": {"openapi": "3.0.3", "components": {"schemas": {
        **LEVELS,
        "Tag": {"type": "string", "enum": ["lead", "client"]},
        "Contact": {"type": "object", "required": ["name"], "properties": {
            "name": {"type": "string", "maxLength": 10},
            "tags": {"type": "array", "items": {"$ref": "#/components/schemas/Tag"}},
            "company": {"$ref": "#/components/schemas/l8"}}}}},
        "paths": {
            "/contacts": {"post": {"requestBody": json_body({"$ref": "#/components/schemas/Contact"})}},
            "/deals": {"post": {"requestBody": json_body({"type": "object", "required": ["name"], "properties": {
                "name": {"type": "string"}, "amount": {"type": "integer"}}})}},
            "/deals/{id}": {"get": {"parameters": [
                {"name": "id", "in": "path", "required": True, "schema": {"type": "integer"}},
                {"name": "expand", "in": "query", "schema": {"type": "string", "enum": ["owner"]}}]}},
        }},
}


@pytest.fixture(scope="module")
def firewall(tmp_path_factory):
    text = stored_file(*(entry(name, doc) for name, doc in DOCUMENTS.items()))
    with serving(text, tmp_path_factory.mktemp("schemas"), logged=[UNRESOLVED] * 3 + [LEFT_OUT]) as server:
        yield server


@pytest.fixture(scope="module")
def crm_firewall(tmp_path_factory):
    # Served apart: the generator reports nothing for it, which the serving asserts.
    text = stored_file(*(entry(name, doc) for name, doc in CRM.items()))
    with serving(text, tmp_path_factory.mktemp("crm")) as server:
        yield server


PDF = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj"


@pytest.mark.parametrize("request_, expected", [
    (multipart(("file", "a.pdf", PDF)), PASSED),
    (multipart(("file", "a.pdf", PDF), ("thumb", "t.png", "\x89PNG\r\n\x1a\n"), ("checksum", None, "aGVsbG8="),
               ("pages", "1.png", "\x89PNG"), ("pages", "2.png", "\x00\x01")), PASSED),
    (multipart(("file", "a.pdf", PDF), ("checksum", "sum.txt", "aGVsbG8=")), PASSED),  # a file of base64 text
    # Still checked: the size of a binary file, base64 text, the required file.
    (multipart(("file", "a.pdf", PDF), ("thumb", "t.png", "x" * 17)), ("BODY", "'xxxxxxxxxxxxxxxxx' is too long")),
    (multipart(("file", "a.pdf", PDF), ("checksum", None, "not base64!")), ("BODY", "'not base64!' is not a 'byte'")),
    (multipart(("thumb", "t.png", "x")), ("BODY", "'file' is a required property")),
])
def test_uploads_of_openapi_30_documents(core, log, firewall, request_, expected):
    check(core, log, "uploads30.example", dict(method="POST", uri="/files", **request_), expected)


@pytest.mark.parametrize("content_type, body, expected", [
    ("application/octet-stream", PDF, PASSED),
    ("application/octet-stream", "123", PASSED),
    ("application/octet-stream", "", required_body("/raw")),
    ("text/plain", "aGVsbG8gd29ybGQ=", PASSED),
    ("text/plain", "hello world", ("BODY", "'hello world' is not a 'byte'")),
])
def test_bodies_of_their_own_in_openapi_30_documents(core, log, firewall, content_type, body, expected):
    check(core, log, "uploads30.example", dict(method="PUT", uri="/raw", body=body,
                                               headers=[("Content-Type", content_type)]), expected)


@pytest.mark.parametrize("body, expected", [
    ({"data": "aGVsbG8=", "blob": "any text at all"}, PASSED),
    ({"data": "%%%"}, ("BODY", "'%%%' is not a 'byte'")),
])
def test_byte_and_binary_members_of_a_json_body(core, log, firewall, body, expected):
    check(core, log, "uploads30.example", dict(method="POST", uri="/json", body=json.dumps(body), headers=JSON_H),
          expected)


@pytest.mark.parametrize("schema, zones, expected", [
    ("quirks30.example", dict(body={"status": "open", "count": 0, "name": "Zoë"}), PASSED),
    ("quirks30.example", dict(body={"status": "closed"}, args="page=1&state=a"), PASSED),
    ("quirks30.example", dict(body={"status": "zzz"}), ("BODY", "'zzz' is not one of ['open', 'closed', 'open']")),
    ("quirks30.example", dict(body={"count": 1}), ("BODY", "'status' is a required property")),
    ("quirks30.example", dict(body={"status": "open", "name": "R2D2"}),
     ("BODY", 'Pattern validation failed in path "/tickets" (BODY)')),
    ("quirks30.example", dict(body={"status": "open"}, args="page=1&state=c"),
     ("ARGS", "'c' is not one of ['a', 'b', 'a']")),
    ("quirks30.example", dict(body={"status": "open"}, args="state=a"), ("ARGS", "'page' is a required property")),
    ("quirks30.example", dict(body={"status": "open"}, args="page=x"), ("ARGS", "'x' is not of type 'integer'")),
    ("quirks31.example", dict(body={"status": "open", "kind": None, "name": "Zoë"}), PASSED),
    ("quirks31.example", dict(body={"status": "open", "kind": "x"}), PASSED),
    ("quirks31.example", dict(body={"status": "open", "kind": 5}), ("BODY", "5 is not of type 'string', 'null'")),
    ("quirks31.example", dict(body={"kind": "x"}), ("BODY", "'status' is a required property")),
    ("quirks31.example", dict(body={"status": "open", "name": "Zoë 2"}),
     ("BODY", 'Pattern validation failed in path "/tickets" (BODY)')),
])
def test_quirks_that_change_no_verdict_leave_their_zone_checked(core, log, firewall, schema, zones, expected):
    args = zones.get("args", "page=1" if schema == "quirks30.example" else "")
    check(core, log, schema, dict(method="POST", uri="/tickets", args=args,
                                  body=json.dumps(zones["body"], ensure_ascii=False), headers=JSON_H), expected)


def not_a_number(constant):
    return "BODY", f"{constant} is not a JSON number"


@pytest.mark.parametrize("zones, expected", [
    (dict(method="POST", body='{"price": 5.5}'), PASSED),
    (dict(method="POST", body='{"price": 1e1}'), PASSED),
    (dict(method="POST", body='{"price": NaN}'), not_a_number("NaN")),
    (dict(method="POST", body='{"price": Infinity}'), not_a_number("Infinity")),
    (dict(method="POST", body='{"price": -Infinity}'), not_a_number("-Infinity")),
    (dict(method="POST", body='{"price": 500}'), ("BODY", "500 is greater than the maximum of 100")),
    # An optional body is refused all the same.
    (dict(method="PUT", body="[1, 2.5]"), PASSED),
    (dict(method="PUT", body="[1, NaN]"), not_a_number("NaN")),
    (dict(method="PUT", body="[-Infinity]"), not_a_number("-Infinity")),
])
def test_json_bodies_hold_json_numbers(core, log, firewall, zones, expected):
    check(core, log, "numbers.example", dict(uri="/prices", headers=JSON_H, **zones), expected)


@pytest.mark.parametrize("body, expected", [
    ("price=50&count=2", PASSED),
    ("price=0.5&count=-3&note=NaN", PASSED),  # a member without a type takes any text
    ("price=NaN", ("BODY", "'NaN' is not of type 'number'")),
    ("price=Infinity", ("BODY", "'Infinity' is not of type 'number'")),
    ("price=-Infinity", ("BODY", "'-Infinity' is not of type 'number'")),
    ("count=0x10", ("BODY", "'0x10' is not of type 'integer'")),
    ("count=1_000", ("BODY", "'1_000' is not of type 'integer'")),
])
def test_form_fields_hold_json_numbers(core, log, firewall, body, expected):
    check(core, log, "numbers.example", dict(method="PATCH", uri="/prices", body=body, headers=FORM_H), expected)


@pytest.mark.parametrize("zones, expected", [
    # As clients write numbers: decimal, a fraction, an exponent.
    (dict(args="limit=16&ratio=-1.5e1&ids=1&ids=20"), PASSED),
    (dict(args="ratio=0.25", headers=[("X-Count", "7")], cookie="n=-2"), PASSED),
    (dict(args="limit=0x10"), ("ARGS", "'0x10' is not of type 'integer'")),
    (dict(args="limit=1_000"), ("ARGS", "'1_000' is not of type 'integer'")),
    (dict(args="limit=0o20"), ("ARGS", "'0o20' is not of type 'integer'")),
    (dict(args="ids=1&ids=0b11"), ("ARGS", "'0b11' is not of type 'integer'")),
    (dict(args="ratio=NaN"), ("ARGS", "'NaN' is not of type 'number'")),
    (dict(args="ratio=Infinity"), ("ARGS", "'Infinity' is not of type 'number'")),
    (dict(args="limit=500"), ("ARGS", "500 is greater than the maximum of 100")),
    (dict(headers=[("X-Count", "0x10")]), ("HEADERS", "'0x10' is not of type 'integer'")),
    (dict(cookie="n=1_0"), ("Cookie", "'1_0' is not of type 'integer'")),
])
def test_parameters_hold_numbers_as_json_writes_them(core, log, firewall, zones, expected):
    check(core, log, "numbers.example", dict(uri="/items", **zones), expected)


@pytest.mark.parametrize("zones, expected", [
    # The operation's body is not checked (its block failed, as the generator logged); its parameters are.
    (dict(uri="/orders", args="dry_run=true", body='{"id": "x"}', headers=JSON_H), PASSED),
    (dict(uri="/orders", body=""), PASSED),
    (dict(uri="/orders", args="dry_run=maybe", body="{}", headers=JSON_H), ("ARGS", "'maybe' is not of type")),
    (dict(uri="/refunds", body='{"amount": 5}', headers=JSON_H), PASSED),
    (dict(uri="/refunds", body='{"amount": "x"}', headers=JSON_H), ("BODY", "'x' is not of type 'integer'")),
])
def test_a_body_whose_content_cannot_be_resolved_fails_alone_and_is_reported(core, log, firewall, zones, expected):
    check(core, log, "unresolved.example", dict(method="POST", **zones), expected)


@pytest.mark.parametrize("uri, content_type, body, expected", [
    *[(uri, JSON_H, '{"amount": 5}', PASSED) for uri in ("/payments", "/transfers", "/invoices")],
    *[(uri, JSON_H, '{"amount": "x"}', ("BODY", "'x' is not of type 'integer'"))
      for uri in ("/payments", "/transfers", "/invoices")],
    ("/payments", JSON_H, "", required_body("/payments")),
    ("/transfers", FORM_H, "amount=5", PASSED),
    ("/transfers", FORM_H, "amount=x", ("BODY", "'x' is not of type 'integer'")),
    ("/transfers", FORM_H, "total=5", ("BODY", "'amount' is a required property")),
    # The media types left out: not checked, as any the document does not list.
    ("/payments", [("Content-Type", "application/xml")], "<amount>x</amount>", PASSED),
    ("/invoices", [("Content-Type", "text/csv")], "amount\nx", PASSED),
])
def test_a_part_of_a_body_that_cannot_be_resolved_leaves_the_readable_media_types_checked(
        core, log, firewall, uri, content_type, body, expected):
    check(core, log, "unresolved.example", dict(method="POST", uri=uri, body=body, headers=content_type), expected)


def posted(server, schema, path, body):
    """The served application's answer to a JSON body sent to it directly: (status, the message of its
    rejection or None, the size of the answer)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=waits.seconds(120))
    try:
        conn.request("POST", f"/{hashlib.md5(schema.encode()).hexdigest()}{path}", body=json.dumps(body),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        answer = response.read()
    finally:
        conn.close()
    if response.status != 422:
        return response.status, None, len(answer)
    (zone,) = json.loads(answer)["zones"]
    assert zone["name"] == "BODY"
    return response.status, base64.b64decode(zone["value"]).decode(), len(answer)


@pytest.fixture(scope="module")
def unions(firewall):
    # No request before: the first one to each operation also has its schema checked (once per worker), well
    # within the client's wait as well.
    return firewall


CUT = "...[cut after 1000 characters]"
VALID_EVENT = {"kind": "k7", "m3": {"a1": "x", "a39": "y"}}


@pytest.mark.parametrize("path, data, expected", [
    ("/events", VALID_EVENT, PASSED),
    ("/events", "zzz", ("BODY", "'zzz' is not valid under any of the given schemas")),
    ("/events", {"kind": "k7", "m3": {"a1": 5}}, ("BODY", "{'kind': 'k7', 'm3': {'a1': 5}} is not valid under any")),
    ("/event", {"kind": "c1999", "m11": {"a0": ""}}, PASSED),
    ("/event", "zzz", ("BODY", "'zzz' is not of type 'object'")),
    ("/event", {"kind": "zzz"}, ("BODY", "'zzz' is not one of ['c0000', 'c0001', ")),
])
def test_a_body_under_a_large_union_is_refused_within_the_clients_wait(core, log, unions, path, data, expected):
    zones = dict(method="POST", uri=path, body=json.dumps({"data": data}), headers=JSON_H)
    check(core, log, "unions.example", zones, expected)
    if expected != PASSED:  # and said in a few kilobytes
        assert len(inspect(core, log, schema="unions.example", **zones)) < 8000


def test_invalid_bodies_under_a_large_union_sent_at_once_are_all_refused(core, log, unions):
    zones = dict(method="POST", uri="/events", body='{"data": "zzz"}', headers=JSON_H)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: inspect(core, log, schema="unions.example", **zones), range(4)))
    for result in results:
        label, message = reason(result)
        assert label == "BODY" and message.startswith("'zzz' is not valid under any of the given schemas")
        assert len(result) < 8000
    assert log.records == []


def test_a_refusal_quotes_a_large_schema_or_value_cut_and_an_ordinary_one_whole(unions):
    # An ordinary refusal: the validator's text, its schema and value whole.
    assert posted(unions, "unresolved.example", "/refunds", {"amount": "x"})[1] == (
        "'x' is not of type 'integer'\n\n"
        "Failed validating 'type' in schema['properties']['amount']:\n    {'type': 'integer'}\n\n"
        "On instance['amount']:\n    'x'")
    # Under a large schema: the same parts, each schema and value cut.
    status, text, size = posted(unions, "unions.example", "/events", {"data": "zzz"})
    assert status == 422 and size < 8000
    message, failed, on = text.split("\n\n")
    assert message == "'zzz' is not valid under any of the given schemas"
    assert failed.startswith("Failed validating 'oneOf' in schema['properties']['data']:\n    {'oneOf': [{'type': "
                             "'object', 'required': ['kind'], 'properties': {'kind': {'type': 'string', 'enum': ['k0']},")
    assert failed.endswith(CUT) and len(failed) < 1200
    assert on == "On instance['data']:\n    'zzz'"
    # A schema's list of values, and a long value, each cut where the message quotes them.
    status, text, size = posted(unions, "unions.example", "/event", {"data": {"kind": "zzz"}})
    message, failed, on = text.split("\n\n")
    assert message.startswith("'zzz' is not one of ['c0000', 'c0001', ") and message.endswith(CUT)
    assert len(message) < 1100 and size < 8000
    assert failed.startswith("Failed validating 'enum' in schema['properties']['data']['properties']['kind']:\n"
                             "    {'type': 'string', 'enum': ['c0000', 'c0001',") and failed.endswith(CUT)
    assert on == "On instance['data']['kind']:\n    'zzz'"
    long_value = "x" * 100000
    status, text, size = posted(unions, "unions.example", "/event", {"data": {"kind": "c0001", "m4": {"a2": long_value}}})
    message, failed, on = text.split("\n\n")
    whole = f"'{long_value}' is too long"  # the message's head and tail
    assert message == f"{whole[:2000]}...[{len(whole) - 4000} characters cut]...{whole[-2000:]}"
    assert failed == ("Failed validating 'maxLength' in schema['properties']['data']['properties']['m4']['properties']"
                      "['a2']:\n    {'type': 'string', 'maxLength': 20}")
    assert on == f"On instance['data']['m4']['a2']:\n    '{long_value[:999]}{CUT}"
    assert size < 20000


@pytest.mark.parametrize("uri, body, expected", [
    ("/contacts", {"name": "Ann", "tags": ["lead"], "company": {"p1": {"p2": {}}}}, PASSED),
    ("/contacts", {"name": "Ann", "company": {"p1": {"p2": {"p3": {"p4": {"p5": {"p6": {"p7": {"p8": "short"}}}}}}}}},
     PASSED),
    ("/contacts", {"name": 12345}, ("BODY", "12345 is not of type 'string'")),
    ("/contacts", {"name": "Ann", "tags": ["none"]}, ("BODY", "'none' is not one of ['lead', 'client']")),
    # Validated through the references it keeps, down to the last level.
    ("/contacts", {"name": "Ann", "company": {"p1": {"p2": {"p3": {"p4": {"p5": {"p6": {"p7": {"p8": "too long"}}}}}}}}},
     ("BODY", "'too long' is too long")),
    ("/contacts", {"name": "Ann", "company": {"p1": 5}}, ("BODY", "5 is not of type 'object'")),
    ("/contacts", {}, ("BODY", "'name' is a required property")),  # {} is a body
    # The operations after it keep their zones.
    ("/deals", {"name": "Renewal", "amount": 1200}, PASSED),
    ("/deals", {"name": 12345}, ("BODY", "12345 is not of type 'string'")),
    ("/deals", {"amount": 1}, ("BODY", "'name' is a required property")),
    ("/deals", "", required_body("/deals")),
])
def test_an_operation_past_its_expansion_bound_keeps_its_zones_and_so_do_the_others(core, log, crm_firewall, uri,
                                                                                    body, expected):
    check(core, log, "crm.example", dict(method="POST", uri=uri, body=json.dumps(body) if body != "" else "",
                                         headers=JSON_H), expected)


def test_the_path_parameters_and_query_of_an_operation_after_it(core, log, crm_firewall):
    check(core, log, "crm.example", dict(uri="/deals/7", args="expand=owner"), PASSED)
    check(core, log, "crm.example", dict(uri="/deals/7", args="expand=zzz"), ("ARGS", "'zzz' is not one of ['owner']"))


# ---------------------------------------------------------------- patterns, in the common part

from test_api_firewall import BASE64, CATASTROPHIC, PAT, SLOW, app, base64_value_matched_in, props  # noqa: E402,F401

LOWER = {"type": "string", "pattern": "^[a-z]+$"}


@pytest.fixture
def matches(app, monkeypatch):
    """The matches that the process runs itself, as (pattern, text), and the
    children it forks."""
    calls, forks, compiled, fork = [], [], app.compiled_pattern, os.fork

    class Counted:
        def __init__(self, pattern):
            self.pattern, self.compiled = pattern, compiled(pattern)

        def match(self, text, timeout=None):
            if os.getpid() == parent:
                calls.append((self.pattern, text))
            return self.compiled.match(text, timeout=timeout)

        def search(self, text, timeout=None):
            if os.getpid() == parent:
                calls.append((self.pattern, text))
            return self.compiled.search(text, timeout=timeout)

    def counted_fork():
        pid = fork()
        if pid:
            forks.append(pid)
        return pid

    parent = os.getpid()
    monkeypatch.setattr(app, "compiled_pattern", Counted)
    monkeypatch.setattr(os, "fork", counted_fork)
    # What earlier tests' matches taught the process of their patterns is forgotten.
    monkeypatch.setattr(app, "pattern_rates", {}, raising=False)
    return calls, forks


@pytest.fixture
def sent_to_children(app, monkeypatch):
    """The values that the process sends to a child to be matched."""
    sent, in_child = [], app.match_in_child

    def recorded(search, text, timeout):
        sent.append(text)
        return in_child(search, text, timeout)

    monkeypatch.setattr(app, "match_in_child", recorded)
    return sent


def in_a_request(app, function, *args):
    """function(*args) as a request's validation runs it: with its own
    pattern time and what its matches decided."""
    def request():
        app.pattern_budget.set([app.PATTERN_TIME])
        if hasattr(app, "pattern_results"):  # not before matches were remembered
            app.pattern_results.set({})
        return function(*args), app.pattern_budget.get()[0]
    return contextvars.Context().run(request)


def test_each_value_is_matched_once_per_request(app, matches):
    calls, _ = matches
    # A parameter's pattern: the pattern rule, then the validator's "pattern".
    operation = {"args": props(q=LOWER), "headers": props(**{"x-code": LOWER})}
    assert contextvars.Context().run(app.zones_validation, "/p", operation,
                                     {"args": {"q": "abc"}, "headers": {"x-code": "xyz"}}, "None", False) is None
    assert sorted(calls) == [(LOWER["pattern"], "abc"), (LOWER["pattern"], "xyz")]
    # A body's: a member's, and a member name's that two keywords read.
    calls.clear()
    body = props(code=LOWER, labels={"type": "object", "patternProperties": {"^[a-z]+$": {"type": "integer"}},
                                     "additionalProperties": False})
    data = {"code": "def", "labels": {"gh": 1}}
    assert in_a_request(app, app.oa_data_validation, "/p", "body", data, body)[0] == [True]
    assert sorted(calls) == [(LOWER["pattern"], "def"), ("^[a-z]+$", "gh")]
    calls.clear()
    assert in_a_request(app, app.oa_data_validation, "/p", "body", {"code": "DEF"}, body)[0] == [
        False, 'Pattern validation failed in path "/p" (BODY)']
    assert calls == [(LOWER["pattern"], "DEF")]


def test_a_long_match_of_a_request_alone_runs_once_to_its_end(app, matches):
    calls, forks = matches
    # A valid long value, matched alone in a quarter of the request's time (a
    # busy machine, the sanitizers above all, can make one match of it take
    # twice its measure): decided by its one match, in the request's thread.
    value = base64_value_matched_in(app, app.PATTERN_TIME / 4)
    calls.clear()  # the measure of its match
    result, left = in_a_request(app, app.oa_data_validation, "/p", "body", {"file": value},
                                props(file={"type": "string", "pattern": BASE64}))
    assert result == [True] and len(calls) == 1 and forks == []
    assert 0 < left < app.PATTERN_TIME
    # A value that cannot be decided: its one match takes the request's time, and nothing is forked for the rest.
    calls.clear()
    result, left = in_a_request(app, app.oa_data_validation, "/p", "body", {"code": CATASTROPHIC},
                                props(code={"type": "string", "pattern": SLOW}))
    assert result == [False, 'Pattern validation failed in path "/p" (BODY)']
    assert len(calls) == 1 and forks == [] and left == 0


NAME = {"type": "string", "pattern": "^[A-Za-z0-9 _-]+$"}


LONGEST_SHORT = pytest.param(True, id="the-longest-short-value", marks=pytest.mark.not_sanitized(
    "times a match: the sanitizers make the match of the longest short value, a few milliseconds here, several "
    "times longer, and so a larger share of the worker's time that eight other matches take"))


@pytest.mark.parametrize("longest", [pytest.param(False, id="ordinary-values"), LONGEST_SHORT])
@pytest.mark.parametrize("holder", [None, "hostile", "long"])
def test_short_values_are_matched_in_their_thread_at_once(app, matches, sent_to_children, holder, longest):
    """Eight requests at once whose short values a pattern checks (ordinary
    ones, or the longest a short value may be besides): each value is
    decided by one match in its request's thread, none waits or is sent to a
    child, also while another request's match holds the worker's one long
    match at a time (a value that backtracks without end, or a long valid
    one: one that takes an eighth of its request's time, so that it is still
    decided where the others' matches cut it short on a busy machine and it
    is matched again in a child with what is left)."""
    calls, _ = matches
    values = {"q": "abc", "name": "chair 12"}
    if longest:
        values["file"] = base64.b64encode(bytes(app.PATTERN_SHORT_TEXT // 4 * 3)).decode()
    held = {None: None, "hostile": ({"code": CATASTROPHIC}, props(code={"type": "string", "pattern": SLOW})),
            "long": ({"file": base64_value_matched_in(app, app.PATTERN_TIME / 8)},
                     props(file={"type": "string", "pattern": BASE64}))}[holder]
    calls.clear()  # the measure of the long value's match
    with ThreadPoolExecutor(9) as pool:
        if held:
            holding = pool.submit(in_a_request, app, app.oa_data_validation, "/p", "body", *held)
            while not calls and not holding.done():  # its match under way
                time.sleep(0.001)
        checks = {"q": LOWER, "name": NAME, "file": {"type": "string", "pattern": BASE64}}
        schema = props(**{name: checks[name] for name in values})
        results = list(pool.map(lambda _: in_a_request(app, app.oa_data_validation, "/p", "body", values, schema)[0],
                                range(8)))
        if held:
            assert holding.result()[0] == ([True] if holder == "long" else [False, PAT.format("BODY")])
    assert results == [[True]] * 8
    assert not set(values.values()) & set(sent_to_children)
    assert sorted(len(text) for _, text in calls if text in values.values()) == sorted(
        len(text) for text in values.values() for _ in range(8))


@pytest.mark.not_sanitized("charges the processor time of a fork to the request, which the sanitizers' shadow "
                            "memory makes several times dearer")
@pytest.mark.parametrize("others, share, taught, where", [
    (0, 12, False, "anywhere"), (9, 6, True, "children"), (9, 200, True, "threads")],
    ids=["alone", "beside-other-requests", "quick-beside-other-requests"])
def test_long_matches_of_concurrent_requests_run_once_each_to_their_end(app, matches, sent_to_children, monkeypatch,
                                                                        others, share, taught, where):
    """Nine requests whose long valid values are matched at the same time,
    with the process serving nothing else or other requests besides: each
    value is decided by one match, in the process or in a child of it, with
    its request's whole time, never cut short by the others' matching (alone,
    a value that takes a twelfth of it: the one matched in the process pays
    for the eight others' forks too). Once
    a request alone has shown the process what its pattern takes, a value
    that takes a sixth of a request's time (the threads of ten requests could
    take the rest from it) is decided in a child from its start beside other
    requests, and one that takes a two-hundredth (its threads could not, ten
    times over: a busy machine's matches side by side take longer each) is
    matched in its request's thread at once. (The process's time that a match
    in it is bounded by also pays for the others' forks, and on a small busy
    machine each of them, and the match, takes longer.) Values from a thousand
    characters count as long here, so that the quick one is one."""
    calls, forks = matches
    monkeypatch.setattr(app, "PATTERN_SHORT_TEXT", 1000)
    value = base64_value_matched_in(app, app.PATTERN_TIME / share)
    schema = props(file={"type": "string", "pattern": BASE64})
    calls.clear()
    if taught:
        assert in_a_request(app, app.oa_data_validation, "/p", "body", {"file": value}, schema)[0] == [True]
        assert len(calls) == 1 and forks == []  # alone: in its thread
        calls.clear()
    monkeypatch.setattr(app, "requests_in_progress", others, raising=False)
    started = threading.Barrier(9)

    def request(_):
        started.wait()
        return in_a_request(app, app.oa_data_validation, "/p", "body", {"file": value}, schema)

    with ThreadPoolExecutor(9) as pool:
        results = list(pool.map(request, range(9)))
    assert [result for result, _ in results] == [[True]] * 9
    assert len(calls) + len(forks) == 9
    if where == "children":  # a long match beside other requests' work is decided in a child from its start
        assert calls == [] and len(sent_to_children) == 9
    elif where == "threads":
        assert len(calls) == 9 and forks == []


def test_members_evaluated_through_a_kept_reference(app, monkeypatch):
    from referencing import Registry
    from referencing.jsonschema import DRAFT202012

    uri = "urn:orv:openapi-document:0123"
    document = {"components": {"schemas": {"Base": {"properties": {"id": {"type": "integer"}}}}}}
    monkeypatch.setattr(app, "document_registries", [Registry().with_resource(uri, DRAFT202012.create_resource(document))])
    schema = {"allOf": [{"$ref": uri + "#/components/schemas/Base"}], "properties": {"name": {"type": "string"}},
              "unevaluatedProperties": False}
    assert app.oa_data_validation("/p", "body", {"id": 1, "name": "a"}, schema) == [True]
    assert app.oa_data_validation("/p", "body", {"id": "x"}, schema)[0] is False
    assert app.oa_data_validation("/p", "body", {"id": 1, "x": 1}, schema)[1].startswith(
        "Unevaluated properties are not allowed ('x' was unexpected)")


# ---------------------------------------------------------------- patterns, served

# Loaded by the interpreter of each process that gunicorn starts: each fork
# that a process makes writes that process's pid to the file named by {path!r}.
FORK_RECORDER = """\
import os
import sys

_forks = os.open({path!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
sys.addaudithook(lambda event, args: event == "os.fork" and os.write(_forks, b"%d\\n" % os.getpid()))
"""

MATCHED = {"openapi": "3.0.3", "info": {"title": "matches", "version": "1"}, "paths": {"/items": {
    "get": {"parameters": [{"name": "q", "in": "query", "schema": LOWER},
                           {"name": "code", "in": "query", "schema": {"type": "string", "pattern": SLOW}}]},
    "post": {"requestBody": json_body({"type": "object", "properties": {"name": NAME}})}}}}


@pytest.fixture(scope="module")
def forks_recorded(tmp_path_factory):
    """The application of MATCHED served by one worker, and the file its
    processes' forks are written to."""
    d = tmp_path_factory.mktemp("forks")
    (d / "site").mkdir()
    (d / "site" / "sitecustomize.py").write_text(FORK_RECORDER.format(path=str(d / "forks")))
    (d / "app").mkdir()
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(d / "site"), os.environ.get("PYTHONPATH")])))
        with serving(stored_file(entry("matches.example", MATCHED)), d / "app") as server:
            yield server, d / "forks"


def processor_seconds(pid):
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("hostile", [False, True], ids=["alone", "beside-a-hostile-one"])
def test_ordinary_values_from_keep_alive_clients_are_matched_in_the_worker(forks_recorded, hostile):
    """Four keep-alive clients send ordinary requests whose values a pattern
    checks (a query `q=abc`, a body's "chair 12") to one worker: each is
    answered, and none of their values is decided in a child of the worker,
    also while a value that backtracks without end is matched for another
    request (that one alone may be)."""
    server, forks = forks_recorded
    (worker,) = server.workers()
    key = hashlib.md5(b"matches.example").hexdigest()
    forks.write_bytes(b"")
    with ThreadPoolExecutor(5) as pool:
        if hostile:
            busy = processor_seconds(worker)
            held = pool.submit(send, server.port, [("GET", f"/{key}/items?code={CATASTROPHIC}", None)])
            while processor_seconds(worker) - busy < 0.05 and not held.done():  # its match under way
                time.sleep(0.005)
        ordinary = [("GET", f"/{key}/items?q=abc", None), ("POST", f"/{key}/items", json.dumps({"name": "chair 12"}))]
        statuses = list(pool.map(lambda _: send(server.port, ordinary * 5), range(4)))
        if hostile:
            assert held.result() == [422]
    assert statuses == [[200] * 10] * 4
    assert forks.read_text().split().count(str(worker)) <= (1 if hostile else 0)


def send(port, requests):
    """`requests` (method, path, JSON body) on one keep-alive connection:
    the statuses."""
    conn, statuses = http.client.HTTPConnection("127.0.0.1", port, timeout=30), []
    for method, path, body in requests:
        conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        response = conn.getresponse()
        response.read()
        statuses.append(response.status)
    conn.close()
    return statuses
