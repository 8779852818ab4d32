"""Requests of real API clients through the served API firewall: parameters
serialized as OpenAPI says, booleans as JSON writes them, the header
parameters that OpenAPI ignores, texts that look like JSON, and OpenAPI 3.0
documents with 3.0's meaning; replayed by the inspection client to the
application served by gunicorn with the unit's command line."""
import json

import pytest

from support.openapi_docs import entry, stored_file
from test_api_firewall_served import FORM_H, JSON_H, PASSED, check, multipart, serving


def param(name, where, schema, **declared):
    return {"name": name, "in": where, "schema": schema, **declared}


INTEGERS = {"type": "array", "items": {"type": "integer"}}
STRINGS = {"type": "array", "maxItems": 2, "items": {"type": "string"}}
BOOLEAN = {"type": "boolean"}

# A thing as a 3.0 document describes it, and the same under 3.1.
THING = {"type": "object", "required": ["id", "name"], "properties": {
    "id": {"type": "integer", "readOnly": True},
    "name": {"type": "string"},
    "price": {"type": "number", "format": "float"},
    "count": {"type": "integer", "minimum": 0, "exclusiveMinimum": True},
    "owner": {"type": "object", "properties": {"name": {"type": "string", "nullable": True}}},
    "sizes": {"type": "array", "items": {"type": "integer", "nullable": True}},
}}
THING_31 = {**THING, "properties": {k: v for k, v in THING["properties"].items() if k != "count"}}


def json_body(schema):
    return {"required": True, "content": {"application/json": {"schema": schema}}}


FORM = {"type": "object", "required": ["Body"], "properties": {
    "Body": {"type": "string", "maxLength": 4}, "count": {"type": "integer"}, "flag": BOOLEAN,
    "tags": STRINGS, "ids": INTEGERS}}

DOCUMENTS = {
    "params.example": {"openapi": "3.0.3", "paths": {
        "/items": {
            "get": {"parameters": [
                param("ids", "query", INTEGERS),
                param("tags", "query", STRINGS, explode=False),
                param("pipes", "query", INTEGERS, style="pipeDelimited", explode=False),
                param("flag", "query", BOOLEAN),
                param("X-Ids", "header", INTEGERS),
                param("X-Debug", "header", BOOLEAN),
                # Header parameters that OpenAPI has ignored.
                param("Content-Type", "header", {"type": "string", "pattern": "^application/json$"}, required=True),
                param("Accept", "header", {"type": "string"}, required=True),
                param("authorization", "header", {"type": "string", "pattern": "^Bearer [a-z]+$"}, required=True),
                param("cids", "cookie", INTEGERS, explode=False),
                param("debug", "cookie", BOOLEAN),
            ]},
            "post": {"requestBody": {"required": True, "content": {
                "application/x-www-form-urlencoded": {"schema": FORM}, "multipart/form-data": {"schema": FORM}}}},
            "put": {"requestBody": {"required": True, "content": {
                "text/plain": {"schema": {"type": "string", "maxLength": 5}},
                "application/json": {"schema": {"type": "string", "maxLength": 5}}}}},
        },
        "/things": {"post": {"requestBody": json_body(THING)}},
    }},
    "params31.example": {"openapi": "3.1.0", "paths": {"/things": {"post": {"requestBody": json_body(THING_31)}}}},
}


@pytest.fixture(scope="module")
def firewall(tmp_path_factory):
    text = stored_file(*(entry(name, doc) for name, doc in DOCUMENTS.items()))
    with serving(text, tmp_path_factory.mktemp("requests")) as server:
        yield server


def items(core, log, expected, **zones):
    check(core, log, "params.example", dict(uri="/items", **zones), expected)


@pytest.mark.parametrize("zones, expected", [
    # Arrays in the query: a name sent once per item, or delimited as the parameter says.
    (dict(args="ids=1&ids=2"), PASSED),
    (dict(args="ids=1"), PASSED),
    (dict(args="ids=%5B1%2C%202%5D"), PASSED),  # [1, 2], as the literal reading reads it
    (dict(args="ids=1&ids=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(args="ids=1,2"), ("ARGS", "'1,2' is not of type 'integer'")),  # exploded: one item
    (dict(args="tags=a,b"), PASSED),
    (dict(args="tags=a,b,c"), ("ARGS", "['a', 'b', 'c'] is too long")),
    (dict(args="pipes=1|2"), PASSED),
    (dict(args="pipes=1|x"), ("ARGS", "'x' is not of type 'integer'")),
    # Booleans as clients write them, and as the interpreter does.
    (dict(args="flag=true"), PASSED),
    (dict(args="flag=false"), PASSED),
    (dict(args="flag=True"), PASSED),
    (dict(args="flag=yes"), ("ARGS", "'yes' is not of type 'boolean'")),
    # Headers: arrays with commas; Content-Type, Accept and Authorization are not the document's to check.
    (dict(headers=[("X-Ids", "1,2"), ("X-Debug", "false")]), PASSED),
    (dict(headers=[("X-Ids", "1, 2")]), PASSED),
    (dict(headers=[("X-Ids", "1,x")]), ("HEADERS", "'x' is not of type 'integer'")),
    (dict(headers=[("Authorization", "Bearer a_b"), ("Content-Type", "text/plain")]), PASSED),
    # Cookies.
    (dict(cookie="cids=1,2; debug=true"), PASSED),
    (dict(cookie="cids=1,x"), ("Cookie", "'x' is not of type 'integer'")),
    (dict(cookie="debug=1"), ("Cookie", "1 is not of type 'boolean'")),
    (dict(method="DELETE"), "method"),
])
def test_parameters_as_openapi_serializes_them(core, log, firewall, zones, expected):
    items(core, log, expected, **zones)


@pytest.mark.parametrize("request_, expected", [
    # A string member keeps its text, whatever JSON it looks like.
    (dict(body="Body=1234&count=5", headers=FORM_H), PASSED),
    (dict(body="Body=true", headers=FORM_H), PASSED),
    (dict(body="Body=null", headers=FORM_H), PASSED),
    (dict(body="Body=12345", headers=FORM_H), ("BODY", "'12345' is too long")),
    (dict(body="Body=a&count=x", headers=FORM_H), ("BODY", "'x' is not of type 'integer'")),
    (dict(body="Body=a&flag=true", headers=FORM_H), PASSED),
    (dict(body="count=1", headers=FORM_H), ("BODY", "'Body' is a required property")),
    # Array members: the fields sent under their name, one or more.
    (dict(body="Body=a&tags=x&tags=y&ids=1&ids=2", headers=FORM_H), PASSED),
    (dict(body="Body=a&tags=x&ids=1", headers=FORM_H), PASSED),
    (dict(body="Body=a&ids=%5B1%2C%202%5D", headers=FORM_H), PASSED),  # [1, 2]
    (dict(body="Body=a&tags=1&tags=2", headers=FORM_H), PASSED),
    (dict(body="Body=a&tags=x&tags=y&tags=z", headers=FORM_H), ("BODY", "['x', 'y', 'z'] is too long")),
    (dict(body="Body=a&ids=1&ids=x", headers=FORM_H), ("BODY", "'x' is not of type 'integer'")),
    (multipart(("Body", None, "1234"), ("tags", None, "x"), ("tags", None, "7")), PASSED),
    (multipart(("Body", None, "a"), ("ids", None, "1"), ("ids", None, "x")), ("BODY", "'x' is not of type 'integer'")),
])
def test_form_fields_are_read_as_their_members_say(core, log, firewall, request_, expected):
    items(core, log, expected, method="POST", **request_)


@pytest.mark.parametrize("content_type, body, expected", [
    ("text/plain", "123", PASSED),  # a text, not the number it looks like
    ("text/plain", "true", PASSED),
    ("text/plain", "123456", ("BODY", "'123456' is too long")),
    ("text/plain", "", ("BODY", 'Parameter "required" validation failed in path "/items" (body)')),
    ("application/json", '"abc"', PASSED),  # JSON stays JSON
    ("application/json", "123", ("BODY", "123 is not of type 'string'")),
])
def test_a_text_body_keeps_its_text(core, log, firewall, content_type, body, expected):
    items(core, log, expected, method="PUT", body=body, headers=[("Content-Type", content_type)])


@pytest.mark.parametrize("body, in_30, in_31", [
    # A required read-only member is not asked of a request.
    ({"name": "x"}, PASSED, ("BODY", "'id' is a required property")),
    ({"id": 1, "name": "x"}, ("BODY", "Tried to write read-only property with 1"), PASSED),
    # A number of format float, and nullable below the top.
    ({"id": 1, "name": "x", "price": 25}, ("BODY", "Tried to write"), ("BODY", "Float format validation failed")),
    ({"name": "x", "price": 25}, PASSED, ("BODY", "Float format validation failed")),
    ({"name": "x", "owner": {"name": None}, "sizes": [1, None]}, PASSED, ("BODY", "'id' is a required property")),
    ({"id": 1, "name": "x", "owner": {"name": None}}, ("BODY", "Tried to write"), ("BODY", "None is not of type")),
    # 3.0's exclusiveMinimum is a boolean.
    ({"name": "x", "count": 1}, PASSED, None),
    ({"name": "x", "count": 0}, ("BODY", "0 is less than or equal to the minimum of 0"), None),
    ({"name": 5}, ("BODY", "5 is not of type 'string'"), ("BODY", "'id' is a required property")),
    ({}, ("BODY", "'name' is a required property"), ("BODY", "'id' is a required property")),
])
def test_openapi_30_documents_have_their_own_meaning(core, log, firewall, body, in_30, in_31):
    request = dict(method="POST", uri="/things", body=json.dumps(body), headers=JSON_H)
    check(core, log, "params.example", request, in_30)
    if in_31 is not None:
        check(core, log, "params31.example", request, in_31)
