"""OpenAPI inspection: the internal form of documents, the stored schemas
file, the choice of a host's schema and the replay to the API firewall."""
import base64
import hashlib
import copy
import json
import re

import jsonref
import pytest

from support.openapi_docs import PETSTORE_ZONES, b64, entry, petstore, stored_file

DOC_MSG = "An error occurred while extracting data from OpenAPI schema ({}): {}"
PARAMS_MSG = "An error occurred while processing OpenAPI schema (parameters): "
BODY_MSG = "An error occurred while processing OpenAPI schema (requestBody): "
READ_MSG = "An error occurred while processing OpenAPI schemas ({}): "


def errors(log):
    return log.messages("error")


def op(**zones):
    """A document with the single path /p and the single operation get."""
    return {"paths": {"/p": {"get": zones}}}


def resolved(doc):
    """The document as the reader hands it over: references resolved lazily."""
    return jsonref.loads(json.dumps(doc), load_on_repr=False)


def q(name, **kw):
    return {"name": name, "in": "query", "schema": kw.pop("schema", {"type": "string"}), **kw}


def exploding(doc):
    """doc with "#/defs/l8": eight levels that each use the level below ten
    times, 10**8 values once expanded."""
    doc["defs"] = {"l0": {"type": "string"}}
    for i in range(1, 9):
        doc["defs"][f"l{i}"] = {"allOf": [{"$ref": f"#/defs/l{i - 1}"}] * 10}
    return doc


CUT = "...[cut after 1000 characters]"


# ---------------------------------------------------------------- internal form


def test_petstore_with_shared_references(core, log, drain_events):
    doc = resolved(petstore())
    result = core.oa_schema_processing(doc, log)
    assert result == PETSTORE_ZONES
    assert json.loads(json.dumps(result)) == PETSTORE_ZONES  # plain data the generator can write
    assert [list(v) for v in result.values()] == [["get", "post"], ["get", "put", "delete"], ["get"]]
    assert list(result["/pets/{petId}"]["put"]) == ["uri", "body", "cookie"]
    assert errors(log) == []
    # The document is only read: a second reading gives the same map, and
    # every operation that shares a parameter through $ref records it.
    assert core.oa_schema_processing(doc, log) == PETSTORE_ZONES
    assert doc["components"]["parameters"]["Limit"]["in"] == "query"
    assert doc["components"]["requestBodies"]["NewPet"]["description"] == "The pet to store"


def test_a_parameter_object_shared_in_place_is_recorded_everywhere(core, log):
    shared = q("limit", required=True, description="d")
    doc = {"paths": {"/a": {"get": {"parameters": [shared, shared]}}, "/b": {"get": {"parameters": [shared]}}}}
    zone = {"args": {"properties": {"limit": {"type": "string"}}, "required": ["limit", "limit"]}}
    assert core.oa_schema_processing(doc, log) == {
        "/a": {"get": zone}, "/b": {"get": {"args": {**zone["args"], "required": ["limit"]}}}}
    assert shared == q("limit", required=True, description="d")


@pytest.mark.parametrize("params, args", [
    ([q("a", required=False)], {"properties": {"a": {"type": "string"}}, "required": []}),
    ([q("a", required=True)], {"properties": {"a": {"type": "string"}}, "required": ["a"]}),
    ([q("a")], {"properties": {"a": {"type": "string"}}, "required": []}),
    ([q("a", required="yes"), q("b", required=0)], {"properties": {"a": {"type": "string"}, "b": {"type": "string"}},
                                                    "required": ["a"]}),
    ([q("a", schema={"type": "string"}), q("b"), q("a", schema={"type": "integer"})],
     {"properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": []}),
    ([{"name": "a", "in": "query", "content": {"application/json": {}}}, {**q("b"), "in": "Query"},
      {**q("c"), "in": "body"}, {"in": "query", "schema": {}}], None),
])
def test_query_parameters(core, log, params, args):
    assert core.oa_schema_processing(op(parameters=params), log) == {"/p": {"get": {"args": args} if args else {}}}
    assert errors(log) == []


def test_header_parameters_that_openapi_ignores_are_left_out(core, log):
    params = [{"name": n, "in": "header", "required": True, "schema": {"pattern": "^x$"}}
              for n in ("Accept", "content-type", "AUTHORIZATION", "X-Accept")]
    params.append({"name": "Authorization", "in": "query", "schema": {}})
    zones = core.oa_schema_processing(op(parameters=params), log)["/p"]["get"]
    assert zones == {"args": {"properties": {"Authorization": {}}, "required": []},
                     "headers": {"properties": {"X-Accept": {"pattern": "^x$"}}, "required": ["X-Accept"]}}


def test_how_parameters_are_serialized_is_kept_where_they_declare_it(core, log):
    params = [q("ids", style="form", explode=False), q("tags"), q("pipe", style="pipeDelimited"),
              q("again", explode=False), q("again"),  # a later parameter of the name replaces its serialization
              {"name": "X-Ids", "in": "header", "explode": True, "schema": {}},
              {"name": "id", "in": "path", "required": True, "style": "label", "schema": {}}]
    zones = core.oa_schema_processing(op(parameters=params), log)["/p"]["get"]
    assert zones["args"]["serialization"] == {"ids": {"style": "form", "explode": False},
                                              "pipe": {"style": "pipeDelimited"}}
    assert zones["headers"]["serialization"] == {"X-Ids": {"explode": True}}
    assert zones["uri"] == {"properties": {"id": {}}, "required": ["id"]}


def test_zone_order_and_parameter_locations(core, log):
    params = [{"name": "h", "in": "header", "schema": {}}, {"name": "c", "in": "cookie", "schema": {}},
              q("a"), {"name": "id", "in": "path", "required": True, "schema": {}}]
    result = core.oa_schema_processing(op(parameters=params, requestBody={"content": {"text/plain": {}}}), log)
    zones = result["/p"]["get"]
    assert list(zones) == ["uri", "args", "body", "cookie", "headers"]
    assert all(list(zones[z]) == ["properties", "required"] for z in ("uri", "args", "cookie", "headers"))
    assert zones["uri"] == {"properties": {"id": {}}, "required": ["id"]}


@pytest.mark.parametrize("body, expected", [
    ({"description": "only words"}, None),
    ({"description": "d", "content": {"application/json": {"schema": {"type": "object"}}}, "required": True},
     {"content": {"application/json": {"schema": {"type": "object"}}}, "required": True}),
    ({}, None),
    ("a body as text", "a body as text"),
])
def test_request_body(core, log, body, expected):
    result = core.oa_schema_processing(op(requestBody=body), log)
    assert result == {"/p": {"get": {"body": expected} if expected else {}}}
    assert errors(log) == []


@pytest.mark.parametrize("loads", [resolved, lambda doc: jsonref.loads(json.dumps(doc))], ids=["lazy", "default"])
def test_the_description_of_a_request_body_is_never_read(core, log, published, loads):
    nowhere = {"$ref": "#/nowhere"}
    doc = exploding({
        "paths": {
            "/a": {"post": {"requestBody": {"description": nowhere, "content": {"a/b": {}}}}},
            "/b": {"put": {"requestBody": {"$ref": "#/components/requestBodies/Shared"}}},
            "/c": {"post": {"requestBody": {"description": {"$ref": "#/defs/l8"}, "content": {"a/b": {}}}}},
        },
        "components": {"requestBodies": {"Shared": {"description": nowhere, "required": True,
                                                    "content": {"a/b": {"schema": {"$ref": "#/defs/l0"}}}}}},
    })
    expected = {"/a": {"post": {"body": {"content": {"a/b": {}}}}},
                "/b": {"put": {"body": {"required": True, "content": {"a/b": {"schema": {"type": "string"}}}}}},
                "/c": {"post": {"body": {"content": {"a/b": {}}}}}}
    assert core.oa_schema_processing(loads(doc), log) == expected
    assert core.oa_schemas_processing(stored_file(entry("x", doc)), log) == {"x": expected}
    assert errors(log) == []


def test_a_reference_that_only_describes_a_body_and_cannot_be_resolved_is_left_out(core, log, published):
    # A reference that only describes (an example kept in another file, or named by a component the document
    # lacks, an encoding's headers, an extension) is left out where it cannot be resolved and costs the body
    # nothing; one that can be resolved stays.
    doc = {"paths": {"/a": {"post": {"requestBody": {"required": True, "x-note": {"$ref": "#/nowhere"}, "content": {
        "application/json": {"schema": {"$ref": "#/components/schemas/A"},
                             "examples": {"create": {"$ref": "examples/json/AccountCreate.json"}},
                             "example": {"$ref": "#/components/examples/Known"}},
        "application/x-www-form-urlencoded": {"schema": {"type": "object"}, "encoding": {
            "a": {"style": "form", "headers": {"$ref": "headers.json"}}}}}}}}},
        "components": {"schemas": {"A": {"type": "object"}}, "examples": {"Known": {"value": 1}}}}
    expected = {"/a": {"post": {"body": {"required": True, "content": {
        "application/json": {"schema": {"type": "object"}, "examples": {}, "example": {"value": 1}},
        "application/x-www-form-urlencoded": {"schema": {"type": "object"}, "encoding": {"a": {"style": "form"}}}}}}}}
    assert core.oa_schemas_processing(stored_file(entry("x", doc)), log) == {"x": expected}
    assert errors(log) == []


NOWHERE = {"$ref": "#/nowhere"}


@pytest.mark.parametrize("body", [
    {"content": NOWHERE},
    {"required": True, "content": NOWHERE},
    {"content": {"application/json": NOWHERE}},
    {"content": {"application/json": {"schema": {"$ref": "a.json"}}}},
    {"content": {"application/json": NOWHERE, "text/plain": {"schema": NOWHERE}}},
    {"required": NOWHERE, "content": {"application/json": {"schema": {"type": "object"}}}},
], ids=["content", "content-of-a-required-body", "media-type", "schema", "every-media-type", "required"])
def test_a_reference_that_validation_reads_and_cannot_be_resolved_fails_the_body(core, log, published, body):
    # Nothing of the body could be checked: left out, it would leave the body unchecked without a word.
    doc = {"paths": {"/a": {"post": {"parameters": [q("a")], "requestBody": body}}}}
    result = core.oa_schemas_processing(stored_file(entry("x", doc)), log)
    assert result == {"x": {"/a": {"post": {"args": {"properties": {"a": {"type": "string"}}, "required": []}}}}}
    (msg,) = errors(log)
    assert msg.startswith(BODY_MSG + "Error while resolving `")


FORM = "application/x-www-form-urlencoded"
FORM_SCHEMA = {"type": "object", "properties": {"a": {"type": "array"}, "b": {"type": "array"}}}


@pytest.mark.parametrize("content, kept", [
    # A media type, or its schema, beside one that can be read: the readable one is still checked.
    ({"application/json": {"schema": {"type": "object"}}, "text/plain": NOWHERE},
     {"application/json": {"schema": {"type": "object"}}}),
    ({"application/json": {"schema": {"type": "object"}}, FORM: {"schema": {"$ref": "#/nowhere"}},
      "text/plain": {"schema": {"type": "string"}}},
     {"application/json": {"schema": {"type": "object"}}, "text/plain": {"schema": {"type": "string"}}}),
    ({"application/json": {"schema": {"$ref": "other.json#/Order"}}, FORM: {"schema": FORM_SCHEMA}},
     {FORM: {"schema": FORM_SCHEMA}}),
    # An encoding, or a field's, that cannot be read: the media type is checked with the fields' defaults.
    ({FORM: {"schema": FORM_SCHEMA, "encoding": NOWHERE}}, {FORM: {"schema": FORM_SCHEMA}}),
    ({FORM: {"schema": FORM_SCHEMA, "encoding": {"a": NOWHERE, "b": {"style": "pipeDelimited"}}}},
     {FORM: {"schema": FORM_SCHEMA, "encoding": {"b": {"style": "pipeDelimited"}}}}),
    ({FORM: {"schema": FORM_SCHEMA, "encoding": {"a": {"style": NOWHERE, "explode": False}}}},
     {FORM: {"schema": FORM_SCHEMA, "encoding": {}}}),
], ids=["media-type", "schema", "schema-in-another-file", "encoding", "field-encoding", "field-style"])
def test_a_part_of_a_body_that_cannot_be_resolved_is_left_out_and_said(core, log, published, content, kept):
    doc = {"paths": {"/a": {"post": {"parameters": [q("a")], "requestBody": {"required": True, "content": content}}}}}
    result = core.oa_schemas_processing(stored_file(entry("x", doc)), log)
    assert result == {"x": {"/a": {"post": {"args": {"properties": {"a": {"type": "string"}}, "required": []},
                                             "body": {"required": True, "content": kept}}}}}
    (msg,) = errors(log)
    assert msg.startswith(BODY_MSG + "Error while resolving `") and msg.endswith(")")


def test_every_part_left_out_of_a_body_is_said(core, log, published):
    content = {"application/json": {"schema": {"type": "object"}}, "text/plain": NOWHERE,
               FORM: {"schema": FORM_SCHEMA, "encoding": {"a": {"$ref": "#/elsewhere"}}}}
    doc = {"paths": {"/a": {"post": {"requestBody": {"content": content}}}}}
    result = core.oa_schemas_processing(stored_file(entry("x", doc)), log)
    assert result == {"x": {"/a": {"post": {"body": {"content": {
        "application/json": {"schema": {"type": "object"}}, FORM: {"schema": FORM_SCHEMA, "encoding": {}}}}}}}}
    nowhere, elsewhere = errors(log)
    assert nowhere.startswith(BODY_MSG + "Error while resolving `#/nowhere`")
    assert elsewhere.startswith(BODY_MSG + "Error while resolving `#/elsewhere`")


def test_a_text_operation_naming_parameters_fails_the_document(core, log):
    doc = {"paths": {"/a": {"get": "see the parameters"}, "/b": {"get": {"parameters": [q("b")]}}}}
    assert core.oa_schema_processing(doc, log) == {"/a": {}}
    assert len(errors(log)) == 1 and "string indices must be integers" in errors(log)[0]


def test_an_unreachable_reference_fails_its_block_only(core, log):
    doc = resolved(op(parameters=[q("a"), {"$ref": "#/nowhere"}],
                      requestBody={"content": {"a/b": {"schema": {"$ref": "#/nowhere"}}}}))
    result = core.oa_schema_processing(doc, log)
    assert result == {"/p": {"get": {"args": {"properties": {"a": {"type": "string"}}, "required": []}}}}
    params, body = errors(log)
    assert params.startswith(PARAMS_MSG + "Error while resolving `#/nowhere`")
    assert body.startswith(BODY_MSG + "Error while resolving `#/nowhere`")


def kept_references(value):
    """The "$ref" texts left in a copied value."""
    if isinstance(value, dict):
        return ([value["$ref"]] if "$ref" in value else []) + [r for v in value.values() for r in kept_references(v)]
    if isinstance(value, list):
        return [r for v in value for r in kept_references(v)]
    return []


@pytest.mark.parametrize("loads", [resolved, lambda doc: jsonref.loads(json.dumps(doc))], ids=["lazy", "default"])
def test_references_that_expand_without_end_are_kept_past_the_operations_bound(core, log, loads):
    # The first operation's parameter would expand to 10**8 values: its references are expanded three deep and
    # kept beyond, in the document that the map now holds. The next operation, and the parameter beside it, are
    # read as ever (each operation has a bound of its own).
    doc = exploding(op(parameters=[q("a", schema={"$ref": "#/defs/l8"}), q("b")]))
    doc["paths"]["/n"] = {"post": {"requestBody": {"content": {"a/b": {"schema": {
        "type": "object", "properties": {"n": {"$ref": "#/defs/l0"}}}}}}}}
    doc["paths"]["$document"] = {"get": {"parameters": [q("c")]}}  # names no path: left out
    # An example in another file: left out of the body, and kept as written in the document.
    doc["paths"]["/n"]["post"]["requestBody"]["content"]["a/b"]["examples"] = {"e": {"$ref": "e.json"}}
    result = core.oa_schema_processing(loads(doc), log)
    assert errors(log) == []
    assert list(result) == ["/p", "/n", "$document"]
    uri = result["$document"]["uri"]
    assert re.fullmatch("urn:orv:openapi-document:[0-9a-f]{32}", uri)
    args = result["/p"]["get"]["args"]
    assert list(args["properties"]) == ["a", "b"] and args["properties"]["b"] == {"type": "string"}
    a = args["properties"]["a"]
    assert len(a["allOf"]) == 10 and len(a["allOf"][0]["allOf"]) == 10
    assert kept_references(a) == [uri + "#/defs/l5"] * 1000
    assert result["/n"] == {"post": {"body": {"content": {"a/b": {"schema": {
        "type": "object", "properties": {"n": {"type": "string"}}}, "examples": {}}}}}}
    # The document, its references all kept, pointing where the validator finds them.
    content = result["$document"]["content"]
    assert content["defs"]["l3"] == {"allOf": [{"$ref": uri + "#/defs/l2"}] * 10}
    assert content["paths"]["/p"]["get"]["parameters"][0]["schema"] == {"$ref": uri + "#/defs/l8"}
    assert content["paths"]["/n"]["post"]["requestBody"]["content"]["a/b"]["examples"] == {"e": {"$ref": "e.json"}}
    assert json.loads(json.dumps(result)) == result


def test_references_kept_where_they_recur_and_as_the_reader_resolves_them(core, log):
    node = {"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#/defs/node"}},
                                             "leaf": {"$ref": "#defs/l8"}}}
    doc = exploding(op(requestBody={"content": {"a/b": {"schema": {"$ref": "#/defs/node"}}}}))
    doc["defs"]["node"] = node
    result = core.oa_schema_processing(resolved(doc), log)
    assert errors(log) == []
    uri = result["$document"]["uri"]
    schema = result["/p"]["get"]["body"]["content"]["a/b"]["schema"]
    # Met again inside its own expansion: kept at once. "#defs/l8" is read as "#/defs/l8".
    assert schema["properties"]["children"]["items"] == {"$ref": uri + "#/defs/node"}
    assert set(kept_references(schema["properties"]["leaf"])) == {uri + "#/defs/l6"}


def test_a_document_whose_operations_spend_the_readings_bound(core, log):
    # Each operation's count of its full expansion takes the operation's bound (2,000,000 values) from the
    # document's (8,000,000); once that is spent, an operation whose own text does not fit what is left loses
    # its zones, and says so.
    doc = exploding({"paths": {f"/p{i}": {"get": {"parameters": [q("a", schema={"$ref": "#/defs/l8"})]}}
                               for i in range(5)}})
    result = core.oa_schema_processing(resolved(doc), log)
    assert [bool(result[f"/p{i}"]["get"]) for i in range(5)] == [True] * 3 + [False] * 2
    assert errors(log) == [PARAMS_MSG + "the references of the document expand to more than 8000000 values "
                           "([{'name': 'a', 'in': 'query', 'schema': {'$ref': '#/defs/l8'}}])"] * 2


def test_printed_values_and_error_texts_are_cut(core, log, published):
    big = {"paths": 7, "x": "ü" * 100000}
    assert core.oa_schema_processing(big, log) == {}
    looped = {"paths": 7}
    looped["self"] = [looped]
    assert core.oa_schema_processing(looped, log) == {}
    assert errors(log) == [DOC_MSG.format(str(big)[:1000] + CUT, "'int' object is not iterable"),
                           DOC_MSG.format(str(looped), "'int' object is not iterable")]
    # A reference too long to print: the error text names it, and is cut too
    # (a text to its first 1,000 characters and its length).
    pointer = "#/" + "a" * 100000
    core.oa_schema_processing(resolved(op(parameters=[{"$ref": pointer}])), log)
    msg = errors(log)[-1]
    assert msg.startswith(PARAMS_MSG + "Error while resolving `" + pointer[:900])
    assert re.search(r"a\.\.\. \(\d+ characters\) \(\[", msg)
    assert msg.endswith(" ([{'$ref': '" + pointer[:989] + CUT + ")")
    text = "not json " * 10000
    core.oa_schemas_processing(text, log)
    assert errors(log)[-1] == (READ_MSG.format(text[:1000] + f"... ({len(text)} characters)") +
                               "Expecting value: line 1 column 1 (char 0)")


def test_a_printed_value_is_masked_before_it_is_cut(core, log, drain_events):
    # The user information of a server URL straddles the 1,000th character.
    doc = {"paths": 7, "pad": "p" * 956, "url": "http://admin:s3cret-pass@api.test/v1"}
    assert str(doc).index("admin") == 995
    assert core.oa_schema_processing(doc, log) == {}
    shown = DOC_MSG.format(str(doc)[:995] + "***" + CUT, "'int' object is not iterable")
    assert errors(log) == [shown]
    assert drain_events()[-1][5] == shown


def test_wrong_arguments_are_the_interpreters_errors(core, log):
    with pytest.raises(TypeError):
        core.oa_schema_processing({"paths": {}})
    assert core.oa_schema_processing(schema={"paths": {}}, log=log) == {}


# ---------------------------------------------------------------- value types


def test_value_types(core, log):
    result = {}
    core.oa_get_value_type({"a": {"a": "text", "b": [1, "x", {"c": None}]}, "d": 1.5, "e": True}, result, log)
    assert result == {"a": dict, "b": list, 1: int, "x": str, "c": type(None), "d": float, "e": bool}
    assert errors(log) == []


def test_value_types_failures_are_logged_per_level(core, log):
    core.oa_get_value_type({"a": 1}, [], log)
    assert errors(log) == ["An error occurred in oa_get_value_type: list indices must be integers or slices, not str"]
    result = {}
    core.oa_get_value_type([{"x": 1}, [[1]], "k"], result, log)
    assert result == {"x": int, 1: int, "k": str}


def test_value_types_of_a_recursive_schema_end(core, log):
    doc = resolved({"n": {"left": {"$ref": "#/n"}, "right": {"$ref": "#/n"}, "v": 1}})
    result = {}
    core.oa_get_value_type(doc, result, log)
    assert result == {"left": dict, "right": dict, "v": int, "n": dict}
    deep = []
    for _ in range(100000):
        deep = [deep]
    core.oa_get_value_type(deep, {}, log)
    assert errors(log) == ["An error occurred in oa_get_value_type: maximum nesting depth exceeded (1000 levels)"]


# ---------------------------------------------------------------- stored schemas


@pytest.fixture
def published(core):
    old = core.ns.oa_schemas_name
    yield lambda: core.ns.oa_schemas_name
    core.ns.oa_schemas_name = old


def test_stored_petstore(core, log, published):
    data = stored_file(entry("pets.example", petstore()), {"schema_name": "*", "schema": b64('{"paths": {}}')},
                       version=3)
    result = core.oa_schemas_processing(data, log)
    assert result == {"pets.example": PETSTORE_ZONES, "*": {}}
    assert published() == ("pets.example", "*")
    assert errors(log) == []


@pytest.mark.parametrize("data, tail", [
    ("", "Expecting value: line 1 column 1 (char 0)"),
    ("not json", "Expecting value: line 1 column 1 (char 0)"),
    ('{"other": []}', "'schemas'"),
    ('{"schemas": {"a": 1}}', "'schemas' is not an array"),
])
def test_unreadable_files_publish_no_names(core, log, published, data, tail):
    core.ns.oa_schemas_name = ("old",)
    assert core.oa_schemas_processing(data, log) == {}
    assert published() == ()
    assert errors(log) == [READ_MSG.format(data) + tail]


def test_empty_and_skipped_entries(core, log, published):
    data = stored_file({"schema_name": "a", "schema": ""}, {"schema_name": "b"}, {"schema_name": "c", "schema": None},
                       "not an entry", entry("d", {"paths": {}}))
    assert core.oa_schemas_processing(data, log) == {"d": {}}
    assert published() == ("d",)
    assert log.records == []
    assert core.oa_schemas_processing('{"schemas": []}', log) == {} and published() == ()
    assert log.records == []


def test_an_entry_without_name_ends_the_reading(core, log, published):
    doc = {"paths": {"/x": {"get": {"parameters": [{"name": ["bad"], "in": "query", "schema": {}}]}}}}
    data = stored_file(entry("a", {"paths": {}}), {"schema": b64(json.dumps(doc))}, entry("c", {"paths": {}}))
    assert core.oa_schemas_processing(data, log) == {"a": {}}
    assert published() == ("a",)
    converted, reading = errors(log)
    assert converted.startswith(PARAMS_MSG)  # the nameless document was still converted
    assert reading == READ_MSG.format(data) + "'schema_name'"


def test_duplicate_and_idna_names(core, log, published):
    first, second = {"paths": {"/1": {"get": {"parameters": [q("a")]}}}}, {"paths": {}}
    data = stored_file(entry("bücher.example", first), entry("x.example", {"paths": {}}),
                       entry("xn--bcher-kva.example", second), entry("x.example", second),
                       entry(".пример.рф", {"paths": {}}), entry("*", {"paths": {}}))
    result = core.oa_schemas_processing(data, log)
    assert list(result) == ["x.example", "xn--bcher-kva.example", "*", ".xn--e1afmkfd.xn--p1ai"]
    assert result["xn--bcher-kva.example"] == core.oa_schema_processing(first, log)
    assert published() == tuple(result)


def test_a_name_that_cannot_be_converted_stays(core, log, published):
    result = core.oa_schemas_processing(stored_file(entry("a..ü", {"paths": {}})), log)
    assert list(result) == ["a..ü"] and published() == ("a..ü",)
    (msg,) = errors(log)
    assert msg.startswith("An error occurred while IDNA normalization for virtual host a..ü: ")


OK = object()


@pytest.mark.parametrize("schema, tail", [
    ("eyJwYXRocyI6IHt9fQ", "Incorrect padding"),
    ("eyJwYXRocyI6IHt9fQ==x=", OK),  # the padding that ends a group ends the data
    ("eyJwYX\nRocyI6 IHt9f\tQ=*=", OK),
    ("e", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"),
    ("ëyJwYXRocyI6IHt9fQ==", "string argument should contain only ASCII characters"),
    (5, "argument should be a bytes-like object or ASCII string, not 'int'"),
    (base64.b64encode(b"\xed\xb3\xbf{}").decode(), "'utf-8' codec can't decode byte 0xed in position 0"),
    (base64.b64encode(b"\xff{}").decode(), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (b64("{"), "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
])
def test_schema_text_decoding(core, log, published, schema, tail):
    data = stored_file(entry("a", {"paths": {}}), {"schema_name": "b", "schema": schema})
    result = core.oa_schemas_processing(data, log)
    if tail is OK:
        assert result == {"a": {}, "b": {}} and errors(log) == []
    else:
        assert result == {"a": {}}
        (msg,) = errors(log)
        assert msg.startswith(READ_MSG.format(data)) and tail in msg


def test_references_outside_the_document_are_never_followed(core, log, published, tmp_path):
    import http.server
    import threading

    hits = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            hits.append(self.path)
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b'{"type": "string"}')

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    secret = tmp_path / "secret.json"
    secret.write_text('{"type": "string"}')
    try:
        refs = [f"http://127.0.0.1:{server.server_address[1]}/s.json", f"file://{secret}", str(secret),
                "other.json#/x"]
        params = [q(f"p{i}", schema={"$ref": r}) for i, r in enumerate(refs)]
        doc = {"paths": {f"/{i}": {"get": {"parameters": [p]}} for i, p in enumerate(params)}}
        result = core.oa_schemas_processing(stored_file(entry("a", doc)), log)
    finally:
        server.shutdown()
    assert hits == []
    assert result == {"a": {f"/{i}": {"get": {}} for i in range(4)}}
    msgs = errors(log)
    assert len(msgs) == 4
    assert all(m.startswith(PARAMS_MSG + "Error while resolving") and "not followed" in m for m in msgs)


# ---------------------------------------------------------------- selection


@pytest.mark.parametrize("names, vhost, expected", [
    ({}, "a.example.com", ""),
    ((), "a.example.com", ""),
    (("*",), "anything", "*"),
    (("*", "a.example.com"), "a.example.com", "a.example.com"),
    (("a.example.com", "*"), "a.example.com", "a.example.com"),
    (("*", "a.example.com"), "b.example.com", "*"),
    ((".example.com",), "example.com", ".example.com"),
    ((".example.com",), "a.example.com", ".example.com"),
    ((".example.com",), "a.example.com.test", ".example.com"),
    ((".example.com",), "a.example.company.test", ".example.com"),
    ((".example.com",), "example.company.test", ""),
    (("*.example.com",), "a.example.com", "*.example.com"),
    (("*.example.com",), "a.example.company.test", "*.example.com"),
    (("*.example.com",), "example.com", ""),
    (("A.example.com",), "a.example.com", ""),
    (("*", "*.example.com", "a.example.com"), "a.example.com", "*.example.com"),
    ((5, "*"), 5, 5),
    (("*", 5), 5, 5),
    (("*", ".x", "*.y"), [".y"], "*.y"),
])
def test_schema_selection(core, log, published, names, vhost, expected):
    core.ns.oa_schemas_name = names
    assert core.oa_schema_name_selection(vhost, log) == expected
    assert log.records == []


@pytest.mark.parametrize("names, vhost, expected", [
    (("*", 5, "x"), "x", "*"),
    ((5, "*"), "x", ""),
    (("*", ".x"), 7, "*"),
])
def test_schema_selection_errors_keep_the_choice_so_far(core, log, published, names, vhost, expected):
    core.ns.oa_schemas_name = names
    assert core.oa_schema_name_selection(vhost=vhost, log=log) == expected
    (msg,) = errors(log)
    assert msg.startswith(f"An error occurred while selecting OpenAPI schema for {vhost} while processing the request: ")


# ---------------------------------------------------------------- inspection client

SEND_MSG = "An error occurred sending request {} to the FastAPI: "
RESP_MSG = "An error occurred while processing the response of request {} from the FastAPI: "
SCHEMA = "pets.example"
DIGEST = hashlib.md5(SCHEMA.encode()).hexdigest()


def jreq(**zones):
    """An analysis request as the handler passes it: zones decoded."""
    return {"method": "GET", "uri": "/pets/1", "args": "", "ua": "agent", "referer": "", "cookie": "",
            "other_headers": "", "body": "", **zones}


@pytest.fixture
def firewall(core, backend):
    """The loopback server plays the API firewall; the client is pointed at it."""
    old = core.settings.api_host, core.settings.api_port
    core.settings.api_host, core.settings.api_port = "127.0.0.1", backend.port
    yield backend
    core.settings.api_host, core.settings.api_port = old


def test_the_replayed_request(core, log, firewall):
    headers = ("Content-Type: application/json\r\nX-Time: 12:30:00\r\nuser-agent: from-zone\r\n"
               "Host: evil.example\r\nContent-Length: 999\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
               "Expect: 100-continue\r\nno colon here\r\n\r\nX-Time:  13:00 ")
    body = '{"name": "Рекс"}'
    result = core.oa_request_processing(SCHEMA, jreq(method="POST", args="limit=5&tag=a b", body=body,
                                                     cookie="a=1; b; =c;; a=2", other_headers=headers,
                                                     ua="Mozilla/5.0", referer="http://ref.example/"),
                                        "rid-1", log)
    assert result == ""
    (req,) = firewall.wait_for(1)
    assert (req.method, req.path_only, req.args) == ("POST", f"/{DIGEST}/pets/1", [("limit", "5"), ("tag", "a b")])
    assert req.headers.get_all("User-Agent") == ["Mozilla/5.0"]
    assert req.header("Referer") == "http://ref.example/" and req.header("x-qwaf-oa-request-id") == "rid-1"
    assert req.header("X-Time") == "13:00" and req.header("Content-Type") == "application/json"
    assert req.cookies == {"a": "2", "b": None, "": "c"}
    # The client frames the request itself; the zone's framing headers stay behind.
    assert req.header("Host") == f"127.0.0.1:{firewall.port}"
    assert req.header("Content-Length") == str(len(body.encode()))
    assert req.header("Transfer-Encoding") is None and req.header("Expect") is None
    assert req.header("Connection") != "close"
    assert req.body == body.encode()
    assert log.records == []


def test_defaults_of_empty_zones(core, log, firewall):
    name = "bücher.example"
    assert core.oa_request_processing(name, jreq(uri="", ua="", referer=""), "r", log) == ""
    (req,) = firewall.wait_for(1)
    assert req.path_only == "/" + hashlib.md5(name.encode()).hexdigest() and req.query == ""
    assert req.headers.get_all("User-Agent") == [""] and req.header("Referer") is None
    assert req.body == b""


@pytest.mark.parametrize("uri, args, path, query", [
    ("/pets/1?admin=1#x", "a=1#f", f"/{DIGEST}/pets/1%3Fadmin=1%23x", "a=1%23f"),
    ("/x/../../y", "", f"/{DIGEST}/y", ""),
    ("/a b/ü", "q=ü", f"/{DIGEST}/a%20b/%C3%BC", "q=%C3%BC"),
])
def test_zone_text_cannot_change_the_url(core, log, firewall, uri, args, path, query):
    assert core.oa_request_processing(SCHEMA, jreq(uri=uri, args=args), "r", log) == ""
    (req,) = firewall.wait_for(1)
    assert (req.path_only, req.query) == (path, query)


def test_multipart_headers_end_at_the_first_blank_line(core, log, firewall):
    cut = "CONTENT-TYPE:Multipart/Form-Data; boundary=x\r\n\r\nX-After: 1"
    kept = "Content-Type: multipart/form-data; boundary=x\r\n\r\nX-After: 1"
    core.oa_request_processing(SCHEMA, jreq(other_headers=cut), "r1", log)
    core.oa_request_processing(SCHEMA, jreq(other_headers=kept), "r2", log)
    first, second = firewall.wait_for(2)
    assert first.header("X-After") is None and second.header("X-After") == "1"


def b64s(text):
    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("status, body, expected", [
    (200, b"null", ""),
    (201, b"", ""),
    (404, b'{"detail": "Not Found"}', ""),
    (500, b"oops", ""),
    (405, b"not read", "method#" + b64s('Method "DELETE" is not allowed in path "/a"')),
    (422, {"zones": [{"name": "ARGS", "value": b64s("limit: too big")}, {"name": "x", "value": "y"}]},
     "ARGS#" + b64s(b64s("limit: too big"))),
    (422, {"zones": [{"name": "", "value": ""}]}, "#"),
    (422, {"zones": [{"name": 5, "value": "ü"}]}, "5#" + b64s("ü")),
    (422, {"zones": []}, "error#ZXJyb3I="),
    (422, {"zones": {}}, "error#ZXJyb3I="),
    (422, {"other": 1}, "error#ZXJyb3I="),
    (422, [], "error#ZXJyb3I="),
    (422, "", "error#ZXJyb3I="),
    (422, 0, "error#ZXJyb3I="),
    (422, None, "error#ZXJyb3I="),
    (422, ["a"], "error#ZXJyb3I="),
    (422, "no zone named", "error#ZXJyb3I="),
])
def test_answers_of_the_api_firewall(core, log, firewall, status, body, expected):
    firewall.default(status=status, body=body if isinstance(body, bytes) else json.dumps(body).encode())
    assert core.oa_request_processing(SCHEMA, jreq(method="DELETE", uri="/a"), "r", log) == expected
    assert log.records == []


def test_a_rejected_head_request_names_no_zone(core, log, firewall):
    # An answer to HEAD has no body to read the zone from.
    firewall.default(status=422, body=json.dumps({"zones": [{"name": "ARGS", "value": "eA=="}]}).encode())
    assert core.oa_request_processing(SCHEMA, jreq(method="HEAD", uri="/a"), "r", log) == "error#ZXJyb3I="
    assert core.oa_request_processing(SCHEMA, jreq(method="GET", uri="/a"), "r", log) == "ARGS#" + b64s("eA==")
    assert log.records == []


@pytest.mark.parametrize("body", [
    {"zones": [{"name": "ARGS"}]}, b"not json", b"", ["zones"], "the zones", 5, True,
    {"zones": [{"name": "ARGS", "value": 7}]}, {"zones": "abc"},
])
def test_unreadable_rejections_pass(core, log, firewall, drain_events, body):
    firewall.default(status=422, body=body if isinstance(body, bytes) else json.dumps(body).encode())
    assert core.oa_request_processing(SCHEMA, jreq(), "r-9", log) == ""
    (msg,) = errors(log)
    text = body.decode() if isinstance(body, bytes) else json.dumps(body)
    assert msg.startswith(RESP_MSG.format("r-9")) and msg.endswith(f" ({text})")
    assert drain_events()[-1][2:4] == ["error", "openapi"]


@pytest.mark.parametrize("zones, tail", [
    ({"method": None}, "'method'"),
    ({"body": None}, "'body'"),
    ({"uri": None}, "'uri'"),
    ({"args": 5}, 'can only concatenate str (not "int") to str'),
    ({"method": "GET /x HTTP/1.1\r\nX: y"}, "Invalid method"),
    ({"other_headers": "X-A: b\nInjected: c"}, "CR, LF or NUL"),
    ({"other_headers": "X-A: b\x00c"}, "CR, LF or NUL"),
    ({"cookie": "a=1\r\nInjected: c"}, "CR, LF or NUL"),
    ({"ua": "a\rb"}, "CR, LF or NUL"),
    ({"referer": 5}, "must be of type str"),
])
def test_requests_that_cannot_be_sent_pass_and_send_nothing(core, log, firewall, zones, tail):
    jdata = jreq(**{k: v for k, v in zones.items() if v is not None})
    for k in [k for k, v in zones.items() if v is None]:
        del jdata[k]
    assert core.oa_request_processing(SCHEMA, jdata, "r-1", log) == ""
    (msg,) = errors(log)
    assert msg.startswith(SEND_MSG.format("r-1")) and tail in msg
    assert firewall.received() == []


def test_a_missing_header_zone_is_reported_and_the_request_still_sent(core, log, firewall):
    jdata = jreq(cookie=5)
    del jdata["other_headers"]
    assert core.oa_request_processing(SCHEMA, jdata, "r", log) == ""
    (req,) = firewall.wait_for(1)
    assert req.header("User-Agent") is None and req.header("x-qwaf-oa-request-id") is None
    cookies, headers = log.messages("info")
    assert cookies == "An error occurred while processing request cookies for OpenAPI inspection: " \
                      "'int' object has no attribute 'split'"
    assert headers == "An error occurred while processing request headers for OpenAPI inspection: 'other_headers' ()"


def test_no_api_firewall_listening(core, log, drain_events):
    from support.ports import free_port

    old = core.settings.api_port
    core.settings.api_port = free_port()
    try:
        assert core.oa_request_processing(SCHEMA, jreq(), "r-2", log) == ""
    finally:
        core.settings.api_port = old
    (msg,) = errors(log)
    assert msg.startswith(SEND_MSG.format("r-2") + "ConnectionError")
    assert drain_events()[-1][2:4] == ["error", "openapi"]


def test_an_api_firewall_that_never_answers(core, log):
    from support.backend import SilentListener

    silent = SilentListener()
    old = core.settings.api_port
    core.settings.api_port = silent.port
    try:
        assert core.oa_request_processing(SCHEMA, jreq(), "r-3", log) == ""
    finally:
        core.settings.api_port = old
        silent.close()
    (msg,) = errors(log)
    assert msg.startswith(SEND_MSG.format("r-3")) and "Read timed out" in msg


def test_arguments(core, log):
    with pytest.raises(TypeError):
        core.oa_request_processing(SCHEMA, jreq(), "r")
    assert core.oa_request_processing(schema_name=5, jdata=jreq(), request_id=None, log=log) == ""
    assert errors(log) == [SEND_MSG.format("None") + "'int' object has no attribute 'encode'"]


def test_concurrent_inspections_each_get_their_own_answer(core, log, firewall):
    from concurrent.futures import ThreadPoolExecutor

    firewall.script(f"/{DIGEST}/bad", status=422,
                    body=json.dumps({"zones": [{"name": "URL", "value": "eA=="}]}).encode(), delay=0.2)
    firewall.default(status=200, delay=0.2)
    uris = ["/bad" if i % 2 else f"/ok{i}" for i in range(16)]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda u: core.oa_request_processing(SCHEMA, jreq(uri=u), u, log), uris))
    assert results == ["URL#" + b64s("eA==") if u == "/bad" else "" for u in uris]
    assert sorted(r.header("x-qwaf-oa-request-id") for r in firewall.wait_for(16)) == sorted(uris)
