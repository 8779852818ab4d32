"""OpenAPI inspection: the internal form of documents, the stored schemas
file, the choice of a host's schema and the replay to the API firewall."""
import base64
import copy
import json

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


# ---------------------------------------------------------------- internal form


def test_petstore_with_shared_references(core, log, drain_events):
    doc = resolved(petstore())
    result = core.oa_schema_processing(doc, log)
    assert result == PETSTORE_ZONES
    assert json.loads(json.dumps(result)) == PETSTORE_ZONES  # plain data the generator can write
    assert [list(v) for v in result.values()] == [["get", "post"], ["get", "put", "delete"]]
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
    expected = {"/p": {"get": {"args": args}}} if args else {}
    assert core.oa_schema_processing(op(parameters=params), log) == expected
    assert errors(log) == []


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
    assert result == ({"/p": {"get": {"body": expected}}} if expected else {})
    assert errors(log) == []


def test_non_operations_of_a_path_item_are_neither_recorded_nor_fatal(core, log):
    doc = {"paths": {
        "/a": {"description": "The parameters and the requestBody of /a", "summary": "parameters",
               "x-count": 5, "x-flag": True, "servers": [{"url": "http://x"}], "parameters": [q("shared")],
               "get": {"parameters": [q("a")]}},
        "/b": {"post": {"parameters": [q("b")]}},
    }}
    result = core.oa_schema_processing(doc, log)
    assert result == {"/a": {"get": {"args": {"properties": {"a": {"type": "string"}}, "required": []}}},
                      "/b": {"post": {"args": {"properties": {"b": {"type": "string"}}, "required": []}}}}
    assert errors(log) == []


def test_upper_and_lower_case_method_give_one_key_at_the_first_place(core, log):
    doc = {"paths": {"/p": {"GET": {"parameters": [q("first")]}, "post": {"parameters": [q("p")]},
                            "get": {"parameters": [q("second")]}}}}
    result = core.oa_schema_processing(doc, log)
    assert list(result["/p"]) == ["get", "post"]
    assert list(result["/p"]["get"]["args"]["properties"]) == ["second"]


def test_operation_without_zones_and_path_without_operations_are_absent(core, log):
    doc = {"paths": {"/a": {"get": {"responses": {}}}, "/b": {}, "/c": {"get": {"parameters": [q("c")]},
                                                                    "put": {"parameters": []}}}}
    assert list(core.oa_schema_processing(doc, log)) == ["/c"]
    assert list(core.oa_schema_processing(doc, log)["/c"]) == ["get"]


def test_a_failing_parameter_keeps_the_earlier_ones_and_the_body(core, log, drain_events):
    params = [q("a", required=True), q(["x"], required=True), q("c")]
    result = core.oa_schema_processing(op(parameters=params, requestBody={"content": {"a/b": {}}}), log)
    assert result == {"/p": {"get": {
        "args": {"properties": {"a": {"type": "string"}}, "required": ["a", ["x"]]},
        "body": {"content": {"a/b": {}}}}}}
    (msg,) = errors(log)
    assert msg.startswith(PARAMS_MSG + "unhashable type: 'list' ([{") and msg.endswith("}])")
    assert drain_events()[-1][2:4] == ["error", "openapi"]


def test_a_failing_request_body_keeps_the_parameters(core, log):
    result = core.oa_schema_processing(op(parameters=[q("a")], requestBody=["description", "x"]), log)
    assert result == {"/p": {"get": {"args": {"properties": {"a": {"type": "string"}}, "required": []}}}}
    (msg,) = errors(log)
    assert msg.startswith(BODY_MSG) and msg.endswith(" (['description', 'x'])")


@pytest.mark.parametrize("doc, error", [
    ({"openapi": "3.0.0"}, "'paths'"),
    ([1, 2], "list indices must be integers or slices, not str"),
    ({"paths": 7}, "'int' object is not iterable"),
])
def test_document_level_failures(core, log, doc, error):
    assert core.oa_schema_processing(doc, log) == {}
    assert errors(log) == [DOC_MSG.format(doc, error)]


def test_document_failure_keeps_what_was_built(core, log):
    doc = {"paths": {"/a": {"get": {"parameters": [q("a")]}},
                     "/b": {"get": {"parameters": [q("b")]}, "put": 5, "post": {"parameters": [q("c")]}},
                     "/c": {"get": {"parameters": [q("d")]}},
                     "/d": {"get": {"parameters": [q("e")]}}}}
    result = core.oa_schema_processing(doc, log)
    assert list(result) == ["/a", "/b"] and list(result["/b"]) == ["get"]
    (msg,) = errors(log)
    assert msg.startswith("An error occurred while extracting data from OpenAPI schema ({'paths'")
    assert msg.endswith("): argument of type 'int' is not iterable")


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


def test_references_that_expand_without_end_are_refused(core, log):
    # Eight levels that each use the level below ten times: 10**8 values.
    defs = {"l0": {"type": "string"}}
    for i in range(1, 9):
        defs[f"l{i}"] = {"allOf": [{"$ref": f"#/defs/l{i - 1}"}] * 10}
    doc = op(parameters=[q("a", schema={"$ref": "#/defs/l8"}), q("b")])
    doc["defs"] = defs
    result = core.oa_schema_processing(resolved(doc), log)
    assert result == {}
    (msg,) = errors(log)
    assert msg.startswith(PARAMS_MSG + "the references of the document expand to more than")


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
    assert result == {"a": {}}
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
