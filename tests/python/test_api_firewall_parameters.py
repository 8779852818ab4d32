"""How the served API firewall reads a request's parameters and bodies, one
small document per shape met on real APIs: bodies that are an empty object,
parameters declared on a path item, parameters whose schema is a union of
types, objects in the query and nested fields of form bodies, cookies sent
more than once, path parameters taken as text or whose schema names no type,
bracketed names declared beside an object, names that composed body schemas
require, examples that cannot be resolved, types given by allOf, and objects
in headers and cookies. Requests are serialized as the APIs' own clients
send them and replayed by the inspection client to the application served by
gunicorn with the unit's command line."""
import json

import pytest

from support.openapi_docs import entry, stored_file
from test_api_firewall_served import FORM_H, JSON_H, PASSED, check, multipart, serving


def param(name, where, schema, **declared):
    return {"name": name, "in": where, "schema": schema, **declared}


def body(schema, media="application/json", required=True, **media_object):
    return {"required": required, "content": {media: {"schema": schema, **media_object}}}


def required_body(path):
    return ("BODY", f'Parameter "required" validation failed in path "{path}" (body)')


STRING = {"type": "string"}
INTEGER = {"type": "integer"}
DEEP = {"style": "deepObject", "explode": True}

# Unions of types as generated clients' documents declare optional values.
UNIONS = {
    "page": {"type": ["integer", "null"], "minimum": 1},
    "dry_run": {"anyOf": [{"type": "boolean"}, {"type": "null"}]},
    "limit": {"oneOf": [{"type": "integer", "maximum": 100}, {"type": "string", "enum": ["all"]}]},
    "ratio": {"type": ["number", "string"], "maxLength": 3},
    "ids": {"anyOf": [{"type": "array", "items": INTEGER, "maxItems": 2}, {"type": "null"}]},
    "level": {"enum": [1, 2, 3]},
}

# A payments API's form bodies: members of members and items written with
# brackets, as its clients write them.
CHARGE = {"type": "object", "required": ["amount"], "additionalProperties": False, "properties": {
    "amount": INTEGER,
    "metadata": {"anyOf": [{"type": "object", "additionalProperties": STRING}, {"type": "string", "enum": [""]}]},
    "expand": {"type": "array", "maxItems": 2, "items": STRING},
    "card": {"type": "object", "required": ["number"], "properties": {
        "number": STRING, "exp_month": {"type": "integer", "maximum": 12}}},
    "items": {"type": "array", "items": {"type": "object", "properties": {"price": STRING, "quantity": INTEGER}}},
    "tiers": {"type": "array", "items": INTEGER},
    "note": {"type": ["string", "null"], "maxLength": 4},
}}
CHARGE_ENCODING = {"metadata": DEEP, "expand": DEEP, "card": DEEP, "items": DEEP,
                   "tiers": {"style": "form", "explode": False}}

DOCUMENTS = {
    # An empty object is a body; a body is absent only when none is sent.
    "bodies.example": {"openapi": "3.1.0", "paths": {
        "/things/{id}": {"patch": {"parameters": [param("id", "path", INTEGER, required=True)], "requestBody": body(
            {"type": "object", "properties": {"name": STRING}})}},
        "/notes": {"post": {"requestBody": body(
            {"type": "object", "required": ["text"], "properties": {"text": STRING}}, required=False)}},
        "/uploads": {
            "post": {"requestBody": body({"type": "object", "required": ["file"], "properties": {
                "file": {"type": "string", "format": "binary"}}}, "multipart/form-data", required=False)},
            "put": {"requestBody": body({"type": "object", "properties": {"title": STRING}}, "multipart/form-data")}},
        "/settings": {
            "patch": {"requestBody": body({"type": "object", "properties": {"title": STRING}},
                                          "application/x-www-form-urlencoded")},
            "put": {"requestBody": body({"type": "object", "required": ["title"], "properties": {"title": STRING}},
                                        "application/x-www-form-urlencoded")}},
    }},
    # Parameters of a path item, and an operation's own replacing one of them.
    "paths.example": {"openapi": "3.0.3", "paths": {
        "/tenants/{id}/invoices": {
            "parameters": [param("Xero-Tenant-Id", "header", STRING, required=True),
                           param("id", "path", INTEGER, required=True),
                           param("folder", "query", {"type": "string", "enum": ["inbox", "sent"]})],
            "get": {"summary": "the path's parameters only"},
            "put": {"parameters": [param("Xero-Tenant-Id", "header", STRING, required=False)]},
            "post": {"parameters": [param("folder", "query", INTEGER, required=True)]}},
        # Path parameters that the framework takes as text, checked against their schemas.
        "/folders/{folder}/users/{login}": {
            "parameters": [param("folder", "path", {"type": "string", "enum": ["inbox", "sent"]}, required=True)],
            "get": {"parameters": [param("login", "path", {"type": "string", "pattern": "^[a-z]+$", "maxLength": 8},
                                         required=True)]}},
        "/files/{name}": {"get": {"parameters": [param("name", "path", {"type": "string", "minLength": 3},
                                                      required=True)]}},
    }},
    "unions.example": {"openapi": "3.1.0", "paths": {
        "/list": {
            "get": {"parameters": [param(n, "query", s) for n, s in UNIONS.items()]
                    + [param("X-Dry-Run", "header", UNIONS["dry_run"]), param("page", "cookie", UNIONS["page"])]},
            "post": {"requestBody": body({"type": "object", "properties": {"note": CHARGE["properties"]["note"],
                                                                           "page": UNIONS["page"]}},
                                         "application/x-www-form-urlencoded")}},
    }},
    "objects.example": {"openapi": "3.0.3", "paths": {
        "/issues": {"get": {"parameters": [
            param("filter", "query", {"type": "object", "additionalProperties": False, "properties": {
                "status": {"type": "string", "enum": ["open", "closed"]}, "count": INTEGER,
                "labels": {"type": "array", "items": STRING, "maxItems": 2}}}, **DEEP),
            param("created", "query", {"anyOf": [
                {"type": "object", "properties": {"gt": INTEGER, "lt": INTEGER}}, INTEGER]}, **DEEP),
            param("q", "query", STRING)]}},
        "/colors": {"get": {"parameters": [
            # Exploded in the form style (the default): its members are the query's names.
            param("color", "query", {"type": "object", "required": ["R"], "properties": {"R": INTEGER, "G": INTEGER}},
                  required=True),
            param("shade", "query", {"type": "object", "properties": {"L": INTEGER}}, explode=False)]}},
        "/v1/charges": {"post": {"requestBody": body(CHARGE, "application/x-www-form-urlencoded",
                                                     encoding=CHARGE_ENCODING)}},
        # Without an encoding, a member that is an object or an array is nested all the same.
        "/v1/tokens": {"post": {"requestBody": body(CHARGE, "application/x-www-form-urlencoded")}},
        "/v1/files": {"post": {"requestBody": body({"type": "object", "properties": {
            "file": STRING,
            "file_link_data": {"type": "object", "properties": {"create": {"type": "boolean"}}}}},
            "multipart/form-data", encoding={"file_link_data": DEEP})}},
    }},
    "cookies.example": {"openapi": "3.0.3", "paths": {
        "/c": {"get": {"parameters": [
            param("ids", "cookie", {"type": "array", "items": INTEGER}),
            param("s", "cookie", {"type": "string", "pattern": "^s-"})]}},
    }},
    # Path parameters whose schemas name no single type, declared on the path item and on an operation.
    "typeless.example": {"openapi": "3.1.0", "paths": {
        "/keys/{key_id}": {
            "parameters": [param("key_id", "path", {"anyOf": [INTEGER, {"type": "string", "pattern": "^k-"}]},
                                 required=True),
                           param("X-Request-Id", "header", STRING, required=True)],
            "get": {},
            "delete": {"parameters": [param("force", "query", {"type": "boolean"})]}},
        "/ids/{id}": {"get": {"parameters": [
            param("id", "path", {"oneOf": [INTEGER, {"type": "string", "format": "uuid"}]}, required=True)]}},
        "/any/{ref}": {"get": {"parameters": [param("ref", "path", {}, required=True), param("q", "query", INTEGER)]}},
        "/pages/{page}": {"get": {"parameters": [
            param("page", "path", {"allOf": [INTEGER, {"minimum": 1}]}, required=True)]}},
    }},
    # A parameter whose name holds brackets beside the object of its base name: one that is a member of the
    # object as well (of a required object, and of an optional one), and one that is not.
    "brackets.example": {"openapi": "3.0.3", "paths": {
        "/users": {"get": {"parameters": [
            param("filter", "query", {"type": "object", "properties": {"name": STRING}}, **DEEP),
            param("filter[name][eq]", "query", {"type": "string", "maxLength": 5})]}},
        "/issues": {"get": {"parameters": [
            param("filter", "query", {"type": "object", "properties": {"status": {
                "type": "string", "enum": ["open", "closed", "pending"]}}}, required=True, **DEEP),
            param("filter[status]", "query", {"type": "string", "maxLength": 6})]}},
        "/tickets": {"get": {"parameters": [
            param("filter", "query", {"type": "object", "properties": {"status": {
                "type": "string", "enum": ["open", "closed"]}}}, **DEEP),
            param("filter[status]", "query", STRING)]}},
        # A declared name with brackets, required, beside its base name's object.
        "/reports": {"get": {"parameters": [
            param("filter", "query", {"type": "object", "properties": {"status": {"type": "string", "maxLength": 6}}},
                  **DEEP),
            param("filter[status]", "query", {"type": "string", "enum": ["open", "closed"]}, required=True)]}},
    }},
    # An identity service's bodies: names that a composed schema requires, written with capitals.
    "members.example": {"openapi": "3.0.3", "paths": {
        "/Users": {"post": {"requestBody": body({
            "type": "object", "properties": {"displayName": STRING, "userName": STRING, "active": {"type": "boolean"}},
            "allOf": [{"required": ["displayName", "userName"]}]})}},
        "/Groups": {"post": {"requestBody": body({
            "type": "object", "properties": {"Id": INTEGER},
            "anyOf": [{"required": ["Id"]}, {"required": ["externalId"], "properties": {"externalId": STRING}}]})}},
    }},
    # Examples that a split document keeps in other files, or names by a component it lacks.
    "examples.example": {"openapi": "3.0.3", "paths": {
        "/accounts": {"post": {"requestBody": body(
            {"type": "object", "required": ["name"], "properties": {"name": STRING}},
            examples={"create": {"$ref": "examples/json/AccountCreate.json"}})}},
        "/envelopes": {"post": {"requestBody": body(
            {"type": "object", "properties": {"status": {"type": "string", "enum": ["sent", "created"]}}},
            "application/x-www-form-urlencoded", example={"$ref": "#/components/examples/Missing"},
            encoding={"status": {"headers": {"X-Rate": {"$ref": "headers/Rate.json"}}}})}},
    }},
    # Types given by allOf, and objects in headers and cookies.
    "shapes.example": {"openapi": "3.0.3", "paths": {
        "/items": {"get": {"parameters": [
            param("limit", "query", {"allOf": [INTEGER, {"minimum": 1}]}),
            param("ids", "query", {"allOf": [{"type": "array", "items": INTEGER}, {"maxItems": 2}]}),
            param("X-Filter", "header", {"type": "object", "properties": {"role": STRING, "level": INTEGER}}),
            param("X-Sort", "header", {"type": "object", "properties": {"by": STRING}}, explode=True),
            param("prefs", "cookie", {"type": "object", "properties": {
                "theme": {"type": "string", "enum": ["dark", "light"]}, "size": INTEGER}}, explode=False),
            param("pos", "cookie", {"type": "object", "properties": {"x": INTEGER, "y": INTEGER}})]}},
    }},
}


@pytest.fixture(scope="module")
def firewall(tmp_path_factory):
    text = stored_file(*(entry(name, doc) for name, doc in DOCUMENTS.items()))
    with serving(text, tmp_path_factory.mktemp("parameters")) as server:
        yield server


@pytest.mark.parametrize("zones, expected", [
    # A required body that its schema allows to be {} (a PATCH with nothing to change).
    (dict(method="PATCH", uri="/things/1", body="{}", headers=JSON_H), PASSED),
    (dict(method="PATCH", uri="/things/1", body='{"name": "x"}', headers=JSON_H), PASSED),
    (dict(method="PATCH", uri="/things/1", body="", headers=JSON_H), required_body("/things/{id}")),
    (dict(method="PATCH", uri="/things/1", body='{"name": 5}', headers=JSON_H), ("BODY", "5 is not of type")),
    # An optional body sent as {} is checked against what its schema requires; none sent is none.
    (dict(method="POST", uri="/notes", body="{}", headers=JSON_H), ("BODY", "'text' is a required property")),
    (dict(method="POST", uri="/notes", body="", headers=JSON_H), PASSED),
    (dict(method="POST", uri="/notes", body='{"text": "a"}', headers=JSON_H), PASSED),
    # An empty form is a body too.
    (dict(method="POST", uri="/uploads", **multipart()), ("BODY", "'file' is a required property")),
    (dict(method="POST", uri="/uploads", **multipart(("file", "a.pdf", "%PDF-1.4"))), PASSED),
    (dict(method="PUT", uri="/uploads", **multipart()), PASSED),
    (dict(method="PUT", uri="/uploads", body="", headers=[("Content-Type", "multipart/form-data; boundary=XyZ")]),
     required_body("/uploads")),
    # A required form with no fields comes as no bytes: the empty form, which its schema may allow.
    (dict(method="PATCH", uri="/settings", body="", headers=FORM_H), PASSED),
    (dict(method="PUT", uri="/settings", body="", headers=FORM_H), ("BODY", "'title' is a required property")),
    (dict(method="PUT", uri="/settings", body="title=a", headers=FORM_H), PASSED),
])
def test_an_empty_object_is_a_body(core, log, firewall, zones, expected):
    check(core, log, "bodies.example", zones, expected)


TENANT = [("Xero-Tenant-Id", "t-1")]


@pytest.mark.parametrize("zones, expected", [
    (dict(uri="/tenants/7/invoices", headers=TENANT, args="folder=sent"), PASSED),
    (dict(uri="/tenants/7/invoices"), ("HEADERS", "'xero-tenant-id' is a required property")),
    (dict(uri="/tenants/zzz/invoices", headers=TENANT), ("URL", "Input should be a valid integer")),
    (dict(uri="/tenants/7/invoices", headers=TENANT, args="folder=zzz"), ("ARGS", "'zzz' is not one of")),
    # The operation's own parameter replaces the path's of the same name and location, its flag as well.
    (dict(method="PUT", uri="/tenants/7/invoices"), PASSED),
    (dict(method="PUT", uri="/tenants/zzz/invoices"), ("URL", "Input should be a valid integer")),
    (dict(method="POST", uri="/tenants/7/invoices", headers=TENANT, args="folder=3"), PASSED),
    (dict(method="POST", uri="/tenants/7/invoices", headers=TENANT, args="folder=sent"),
     ("ARGS", "'sent' is not of type 'integer'")),
    (dict(method="POST", uri="/tenants/7/invoices", headers=TENANT), ("ARGS", "'folder' is a required property")),
])
def test_parameters_of_a_path_item_apply_to_its_operations(core, log, firewall, zones, expected):
    check(core, log, "paths.example", zones, expected)


@pytest.mark.parametrize("uri, expected", [
    ("/folders/inbox/users/alice", PASSED),
    ("/folders/sent/users/bob/", PASSED),
    ("/folders/zzz/users/alice", ("URL", "'zzz' is not one of ['inbox', 'sent']")),
    ("/folders/inbox/users/Alice", ("URL", 'Pattern validation failed in path "/folders/{folder}/users/{login}" (URL)')),
    ("/folders/inbox/users/abcdefghi", ("URL", "'abcdefghi' is too long")),
    ("/files/abc", PASSED),
    ("/files/ab", ("URL", "'ab' is too short")),
    ("/files/a%20b%20c", PASSED),  # the decoded segment
])
def test_a_text_path_parameter_is_checked_against_its_schema(core, log, firewall, uri, expected):
    check(core, log, "paths.example", dict(uri=uri), expected)


@pytest.mark.parametrize("zones, expected", [
    # A value that reads as one of the types its schema allows is that type.
    (dict(args="page=2"), PASSED),
    (dict(args="page=null"), PASSED),
    (dict(args="page="), PASSED),  # no text allowed: the empty value is null
    (dict(args="page=0"), ("ARGS", "0 is less than the minimum of 1")),
    (dict(args="page=zzz"), ("ARGS", "'zzz' is not of type 'integer', 'null'")),
    (dict(args="page=1.5"), ("ARGS", "'1.5' is not of type 'integer', 'null'")),
    (dict(args="dry_run=true"), PASSED),
    (dict(args="dry_run=false&page=3"), PASSED),
    (dict(args="dry_run=yes"), ("ARGS", "'yes' is not valid under any of the given schemas")),
    (dict(args="limit=5"), PASSED),
    (dict(args="limit=all"), PASSED),
    (dict(args="limit=500"), ("ARGS", "500 is greater than the maximum of 100")),
    (dict(args="limit=some"), ("ARGS", "'some' is not one of ['all']")),
    (dict(args="ratio=0.25"), PASSED),
    (dict(args="ratio=abc"), PASSED),
    (dict(args="ratio=abcd"), ("ARGS", "'abcd' is too long")),
    (dict(args="ids=1&ids=2"), PASSED),
    (dict(args="ids=1"), PASSED),
    (dict(args="ids=1&ids=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(args="ids=1&ids=2&ids=3"), ("ARGS", "[1, 2, 3] is too long")),
    (dict(args="level=2"), PASSED),
    (dict(args="level=4"), ("ARGS", "4 is not one of [1, 2, 3]")),
    (dict(headers=[("X-Dry-Run", "true")]), PASSED),
    (dict(headers=[("X-Dry-Run", "maybe")]), ("HEADERS", "'maybe' is not valid under any of the given schemas")),
    (dict(cookie="page=4"), PASSED),
    (dict(cookie="page=x"), ("Cookie", "'x' is not of type 'integer', 'null'")),
    # Form fields of a union: a value of none of its types keeps its text.
    (dict(method="POST", body="note=1234&page=2", headers=FORM_H), PASSED),
    (dict(method="POST", body="note=null", headers=FORM_H), PASSED),
    (dict(method="POST", body="note=12345", headers=FORM_H), ("BODY", "'12345' is too long")),
    (dict(method="POST", body="page=x", headers=FORM_H), ("BODY", "'x' is not of type 'integer', 'null'")),
])
def test_parameters_of_several_types_are_read_as_the_types_they_allow(core, log, firewall, zones, expected):
    check(core, log, "unions.example", dict(uri="/list", **zones), expected)


@pytest.mark.parametrize("zones, expected", [
    # deepObject: the object's members in brackets.
    (dict(uri="/issues", args="filter[status]=open&filter[count]=2"), PASSED),
    (dict(uri="/issues", args="filter[labels][]=a&filter[labels][]=b&q=x"), PASSED),
    (dict(uri="/issues", args="filter[status]=zzz"), ("ARGS", "'zzz' is not one of ['open', 'closed']")),
    (dict(uri="/issues", args="filter[count]=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(uri="/issues", args="filter[owner]=me"), ("ARGS", "Additional properties are not allowed")),
    (dict(uri="/issues", args="filter[labels][]=a&filter[labels][]=b&filter[labels][]=c"),
     ("ARGS", "['a', 'b', 'c'] is too long")),
    (dict(uri="/issues", args="created[gt]=1700000000&created[lt]=1800000000"), PASSED),
    (dict(uri="/issues", args="created=1700000000"), PASSED),
    (dict(uri="/issues", args="created[gt]=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(uri="/issues", args="created=x"), ("ARGS", "'x' is not valid under any of the given schemas")),
    # Form exploded: the object's members are the query's names.
    (dict(uri="/colors", args="R=100&G=200"), PASSED),
    (dict(uri="/colors", args="R=100&shade=L,50"), PASSED),
    (dict(uri="/colors", args="R=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(uri="/colors", args="G=1"), ("ARGS", "'R' is a required property")),
    (dict(uri="/colors"), ("ARGS", "'color' is a required property")),
    (dict(uri="/colors", args="R=1&shade=L,x"), ("ARGS", "'x' is not of type 'integer'")),
])
def test_objects_in_the_query_are_read_as_their_style_says(core, log, firewall, zones, expected):
    check(core, log, "objects.example", zones, expected)


CHARGE_FORM = ("amount=100&metadata[order_id]=6735&expand[]=customer&expand[]=invoice"
               "&card[number]=4242424242424242&card[exp_month]=12&items[0][price]=p_1&items[0][quantity]=2"
               "&items[1][price]=p_2")


@pytest.mark.parametrize("uri, form, expected", [
    ("/v1/charges", CHARGE_FORM, PASSED),
    ("/v1/tokens", CHARGE_FORM, PASSED),
    ("/v1/charges", "amount=100&expand[0]=customer&expand[1]=invoice", PASSED),
    ("/v1/charges", "amount=100&metadata=", PASSED),  # an empty value unsets them
    ("/v1/charges", "amount=100&tiers=1,2,3", PASSED),
    # Wrong nested values are refused.
    ("/v1/charges", "amount=1&card[number]=4242&card[exp_month]=zz", ("BODY", "'zz' is not of type 'integer'")),
    ("/v1/tokens", "amount=1&card[number]=4242&card[exp_month]=13", ("BODY", "13 is greater than the maximum of 12")),
    ("/v1/charges", "amount=1&card[exp_month]=12", ("BODY", "'number' is a required property")),
    ("/v1/charges", "amount=1&items[0][quantity]=x", ("BODY", "'x' is not of type 'integer'")),
    ("/v1/charges", "amount=1&expand[]=a&expand[]=b&expand[]=c", ("BODY", "['a', 'b', 'c'] is too long")),
    ("/v1/charges", "amount=1&metadata[order_id][x]=1", ("BODY", "{'x': 1} is not of type 'string'")),
    ("/v1/charges", "amount=1&tiers=1,x", ("BODY", "'x' is not of type 'integer'")),
    ("/v1/charges", "metadata[a]=b", ("BODY", "'amount' is a required property")),
])
def test_nested_fields_of_form_bodies_are_read_and_validated(core, log, firewall, uri, form, expected):
    check(core, log, "objects.example", dict(method="POST", uri=uri, body=form, headers=FORM_H), expected)


@pytest.mark.parametrize("parts, expected", [
    ([("file", "a.pdf", "%PDF-1.4"), ("file_link_data[create]", None, "true")], PASSED),
    ([("file", "a.pdf", "%PDF-1.4"), ("file_link_data[create]", None, "maybe")], ("BODY", "'maybe' is not of type")),
])
def test_nested_fields_of_multipart_bodies(core, log, firewall, parts, expected):
    check(core, log, "objects.example", dict(method="POST", uri="/v1/files", **multipart(*parts)), expected)


@pytest.mark.parametrize("cookie, expected", [
    ("ids=5; ids=6", PASSED),
    ("ids=5", PASSED),
    ("ids=abc; ids=5", ("Cookie", "'abc' is not of type 'integer'")),
    ("ids=5; ids=abc", ("Cookie", "'abc' is not of type 'integer'")),
    # Any other cookie sent more than once is its last value, as in the query.
    ("s=x; s=s-1", PASSED),
    ("s=s-1; s=x", ("Cookie", 'Pattern validation failed in path "/c" (Cookie)')),
])
def test_an_array_cookie_is_every_cookie_of_its_name(core, log, firewall, cookie, expected):
    check(core, log, "cookies.example", dict(uri="/c", cookie=cookie), expected)


ID = "123e4567-e89b-12d3-a456-426614174000"
REQUEST_ID = [("X-Request-Id", "r-1")]


@pytest.mark.parametrize("zones, expected", [
    (dict(uri="/keys/5", headers=REQUEST_ID), PASSED),
    (dict(uri="/keys/k-abc/", headers=REQUEST_ID), PASSED),
    (dict(uri="/keys/zzz", headers=REQUEST_ID), ("URL", "'zzz' does not match '^k-'")),
    # Every zone of every method of the path is checked.
    (dict(uri="/keys/5"), ("HEADERS", "'x-request-id' is a required property")),
    (dict(method="DELETE", uri="/keys/5", headers=REQUEST_ID, args="force=true"), PASSED),
    (dict(method="DELETE", uri="/keys/5", headers=REQUEST_ID, args="force=maybe"), ("ARGS", "'maybe' is not of type")),
    (dict(method="DELETE", uri="/keys/zzz", headers=REQUEST_ID), ("URL", "'zzz' does not match '^k-'")),
    (dict(method="PUT", uri="/keys/5", headers=REQUEST_ID), "method"),
    (dict(uri="/ids/12"), PASSED),
    (dict(uri=f"/ids/{ID}"), PASSED),
    (dict(uri="/ids/abc"), ("URL", "'abc' is not a 'uuid'")),
    # A schema that says nothing: any text.
    (dict(uri="/any/x%20y"), PASSED),
    (dict(uri="/any/x", args="q=abc"), ("ARGS", "'abc' is not of type 'integer'")),
    (dict(uri="/pages/3"), PASSED),
    (dict(uri="/pages/0"), ("URL", "0 is less than the minimum of 1")),
    (dict(uri="/pages/x"), ("URL", "'x' is not of type 'integer'")),
])
def test_a_path_parameter_without_a_type_is_read_as_its_union_or_as_text(core, log, firewall, zones, expected):
    check(core, log, "typeless.example", zones, expected)


@pytest.mark.parametrize("uri, args, expected", [
    ("/users", "filter[name][eq]=abc", PASSED),
    ("/users", "filter[name]=x&filter[name][eq]=abc", PASSED),
    ("/users", "filter[name][eq]=abcdefg", ("ARGS", "'abcdefg' is too long")),
    # A name that the operation does not declare, also one spelled otherwise inside its brackets, is still a
    # member of the object.
    ("/users", "filter[name][ne]=abc", ("ARGS", "{'ne': 'abc'} is not of type 'string'")),
    ("/users", "filter[name][EQ]=abc", ("ARGS", "{'EQ': 'abc'} is not of type 'string'")),
    ("/users", "filter[name][eq]=abcdefg&filter[name][EQ]=abc", ("ARGS", None)),
    # A declared name that is a member of the object: each checks it against its schema.
    ("/issues", "filter[status]=open", PASSED),
    ("/issues", "filter[status]=zzz", ("ARGS", "'zzz' is not one of")),
    ("/issues", "filter[status]=pending", ("ARGS", "'pending' is too long")),
    ("/issues", "", ("ARGS", "'filter' is a required property")),
    ("/tickets", "filter[status]=closed", PASSED),
    ("/tickets", "", PASSED),
    ("/tickets", "filter[status]=zzz", ("ARGS", "'zzz' is not one of")),
    # A name spelled otherwise, in its base as well, is no stand-in for the declared one: its object's member.
    ("/reports", "filter[status]=open", PASSED),
    ("/reports", "filter[status]=zzz", ("ARGS", "'zzz' is not one of ['open', 'closed']")),
    ("/reports", "filter[status]=zzz&Filter[status]=closed", ("ARGS", "'zzz' is not one of ['open', 'closed']")),
    ("/reports", "filter%5Bstatus%5D=zzz&Filter%5Bstatus%5D=closed", ("ARGS", "'zzz' is not one of")),
    ("/reports", "Filter[status]=closed&filter[status]=zzz", ("ARGS", "'zzz' is not one of")),
    ("/reports", "FILTER[status]=open", ("ARGS", "'filter[status]' is a required property")),
    ("/reports", "filter[status]=open&FILTER[status]=closed", PASSED),
    ("/reports", "filter[status]=open&FILTER[status]=pending1", ("ARGS", "'pending1' is too long")),
])
def test_a_declared_name_with_brackets_is_its_parameter_and_where_it_can_be_its_objects_member(
        core, log, firewall, uri, args, expected):
    check(core, log, "brackets.example", dict(uri=uri, args=args), expected)


@pytest.mark.parametrize("uri, body, expected", [
    ("/Users", {"displayName": "Ada", "userName": "ada"}, PASSED),
    ("/Users", {"displayname": "Ada", "USERNAME": "ada", "active": True}, PASSED),  # any case at the top
    ("/Users", {"displayName": "Ada"}, ("BODY", "'userName' is a required property")),
    ("/Users", {"displayName": 5, "userName": "ada"}, ("BODY", "5 is not of type 'string'")),
    ("/Groups", {"Id": 1}, PASSED),
    ("/Groups", {"externalId": "g-1"}, PASSED),
    ("/Groups", {"externalId": 5}, ("BODY", "5 is not of type 'string'")),
    ("/Groups", {"name": "x"}, ("BODY", "{'name': 'x'} is not valid under any of the given schemas")),
])
def test_composed_schemas_see_the_members_as_written(core, log, firewall, uri, body, expected):
    check(core, log, "members.example", dict(method="POST", uri=uri, body=json.dumps(body), headers=JSON_H),
          expected)


@pytest.mark.parametrize("zones, expected", [
    (dict(uri="/accounts", body='{"name": "a"}', headers=JSON_H), PASSED),
    (dict(uri="/accounts", body='{"name": 5}', headers=JSON_H), ("BODY", "5 is not of type 'string'")),
    (dict(uri="/accounts", body="{}", headers=JSON_H), ("BODY", "'name' is a required property")),
    (dict(uri="/accounts", body="", headers=JSON_H), required_body("/accounts")),
    (dict(uri="/envelopes", body="status=sent", headers=FORM_H), PASSED),
    (dict(uri="/envelopes", body="status=void", headers=FORM_H), ("BODY", "'void' is not one of")),
])
def test_examples_that_cannot_be_resolved_leave_the_body_checked(core, log, firewall, zones, expected):
    check(core, log, "examples.example", dict(method="POST", **zones), expected)


@pytest.mark.parametrize("zones, expected", [
    (dict(args="limit=5&ids=1&ids=2"), PASSED),
    (dict(args="limit=0"), ("ARGS", "0 is less than the minimum of 1")),
    (dict(args="limit=x"), ("ARGS", "'x' is not of type 'integer'")),
    (dict(args="ids=1&ids=2&ids=3"), ("ARGS", "[1, 2, 3] is too long")),
    # A header's object: simple style, its members and values between commas, or exploded name=value.
    (dict(headers=[("X-Filter", "role,admin")]), PASSED),
    (dict(headers=[("X-Filter", "role,admin, level,3")]), PASSED),
    (dict(headers=[("X-Filter", "role,admin,level,x")]), ("HEADERS", "'x' is not of type 'integer'")),
    (dict(headers=[("X-Filter", "role")]), ("HEADERS", "'role' is not of type 'object'")),
    (dict(headers=[("X-Sort", "by=name")]), PASSED),
    (dict(headers=[("X-Sort", "by,name")]), ("HEADERS", "'by,name' is not of type 'object'")),
    # A cookie's object: form style, "prefs=theme,dark", or exploded its members as cookies of their own.
    (dict(cookie="prefs=theme,dark,size,3"), PASSED),
    (dict(cookie="prefs=theme,blue"), ("Cookie", "'blue' is not one of ['dark', 'light']")),
    (dict(cookie="x=1; y=2"), PASSED),
    (dict(cookie="x=a"), ("Cookie", "'a' is not of type 'integer'")),
])
def test_types_given_by_allof_and_objects_in_headers_and_cookies(core, log, firewall, zones, expected):
    check(core, log, "shapes.example", dict(uri="/items", **zones), expected)


# ---------------------------------------------------------------- bounds of the reading


from test_api_firewall import app  # noqa: E402,F401  (the generated common part, imported)

# The deepest names a payments API's clients write: five brackets.
ORDINARY = "line_items[0][price_data][product_data][metadata][order]"
LINE_ITEMS = {"type": "object", "properties": {"line_items": {"type": "array", "items": {
    "type": "object", "properties": {"price_data": {"type": "object", "properties": {
        "product_data": {"type": "object", "properties": {"metadata": {
            "type": "object", "additionalProperties": {"type": "string"}}}}}}}}}}}


def form(app, pairs, schema=LINE_ITEMS):
    from starlette.datastructures import FormData

    return app.form_body(FormData(pairs), {k.lower(): v for k, v in schema["properties"].items()})


def test_bracketed_names_nest_to_a_bound_beyond_every_client(app):
    assert form(app, [(ORDINARY, "6735")]) == {
        "line_items": [{"price_data": {"product_data": {"metadata": {"order": "6735"}}}}]}
    at_bound = "line_items[0]" + "[a]" * (app.NESTING_DEPTH - 1)
    nested = form(app, [(at_bound, "1")])["line_items"][0]
    for _ in range(app.NESTING_DEPTH - 1):
        nested = nested["a"]
    assert nested == 1
    # Deeper, or a bracket that is never closed: the name as it is written.
    too_deep = at_bound + "[a]"
    assert form(app, [(too_deep, "1"), ("line_items[0" + "[" * 100000, "2")]) == {
        too_deep: 1, "line_items[0" + "[" * 100000: 2}


def test_indexes_order_the_items_and_a_huge_one_is_no_index(app):
    schema = {"properties": {"expand": {"type": "array", "items": {"type": "string"}}}}
    assert form(app, [("expand[1]", "b"), ("expand[0]", "a"), ("expand[]", "c")], schema) == {"expand": ["a", "b", "c"]}
    assert form(app, [("expand[999999999]", "a"), ("expand[7]", "b")], schema) == {"expand": ["b", "a"]}
    # Past nine digits no index is read (nor any list made of its size): the members make an object.
    huge = "9" * 5000
    assert form(app, [("expand[0]", "a"), (f"expand[{huge}]", "b")], schema) == {"expand": {"0": "a", huge: "b"}}
    r = app.oa_data_validation("/p", "body", {"expand": {"0": "a", huge: "b"}}, {"properties": schema["properties"]})
    assert r[0] is False and "is not of type 'array'" in r[1]


# ---------------------------------------------------------------- names with brackets in the query

STATUS = {"type": "string", "enum": ["open", "closed", "pending"]}


def args_zone(properties, required=(), deep=("filter",)):
    return {"properties": properties, "required": list(required), "serialization": {n: DEEP for n in deep}}


# A deepObject with a declared parameter for one of its members, required or not; a deepObject whose
# string member is also filtered by a declared name; a declared name with brackets and no object.
FILTER_ZONES = {
    "member": args_zone({"filter": {"type": "object", "properties": {"status": STATUS}},
                         "filter[status]": {"type": "string", "maxLength": 6}}, ["filter"]),
    "optional": args_zone({"filter": {"type": "object", "properties": {"status": STATUS}},
                           "filter[status]": {"type": "string", "maxLength": 6}}),
    "closed": args_zone({"filter": {"type": "object", "additionalProperties": False, "properties": {"status": STATUS}},
                         "filter[sort]": {"type": "string", "enum": ["name"]}}),
    "string": args_zone({"filter": {"type": "object", "properties": {"name": STRING}},
                         "filter[name][eq]": {"type": "string", "maxLength": 5}}),
    "alone": args_zone({"page[size]": INTEGER}, ["page[size]"], deep=()),
}


@pytest.mark.parametrize("zone, query, expected", [
    # A declared name that its object has a place for is both its member and its own parameter.
    ("member", "filter[status]=open", None),
    ("member", "FILTER[status]=open", None),
    ("member", "filter[status]=zzz", "'zzz' is not one of"),
    ("member", "filter[status]=pending", "'pending' is too long"),
    ("member", "", "'filter' is a required property"),
    ("optional", "filter[status]=closed", None),
    ("optional", "filter[status]=zzz", "'zzz' is not one of"),
    ("optional", "", None),
    # One its object has no place for is its own parameter only.
    ("closed", "filter[status]=open&filter[sort]=name", None),
    ("closed", "filter[sort]=date", "'date' is not one of ['name']"),
    ("string", "filter[name][eq]=abc", None),
    ("string", "filter[name]=x&filter[name][eq]=abc", None),
    ("string", "filter[name][eq]=abcdefg", "'abcdefg' is too long"),
    # Spelled otherwise inside its brackets, a name is no declared parameter: a member of its base name's object.
    ("string", "filter[name][EQ]=abc", "{'EQ': 'abc'} is not of type 'string'"),
    ("string", "filter[name][eq]=abcdefg&filter[name][EQ]=abc", "'abcdefg' is too long"),
    ("alone", "page[size]=5", None),
    ("alone", "page[size]=5&page[SIZE]=x&Page[size]=y", None),
    ("alone", "page[SIZE]=5", "'page[size]' is a required property"),
    ("alone", "Page[size]=5", "'page[size]' is a required property"),
    ("alone", "page[size]=x&Page[size]=5", "'x' is not of type 'integer'"),
])
def test_a_name_with_brackets_is_read_as_its_declarations_say(app, zone, query, expected):
    from starlette.datastructures import QueryParams

    sd = FILTER_ZONES[zone]
    r = app.oa_data_validation("/p", "args", app.query_values(QueryParams(query)), sd, app.ZoneSchema(sd, "args"))
    if expected is None:
        assert r == [True]
    else:
        assert r[0] is False and expected in r[1], r
