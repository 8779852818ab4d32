"""The API firewall on documents of public APIs (tests/data/openapi): each is
generated and served under gunicorn with the unit's command line, and valid
requests to it, replayed by the inspection client, all pass."""
import json
from pathlib import Path

import pytest

from support.openapi_docs import entry, stored_file
from test_api_firewall_served import serving

DOCUMENTS = Path(__file__).resolve().parents[1] / "data" / "openapi"
JSON = "Content-Type: application/json"
FORM = "Content-Type: application/x-www-form-urlencoded"

# Per document: (method, uri, args, header lines, body) of requests that fit it.
VALID = {
    "petstore-expanded.json": [
        ("GET", "/pets", "limit=10", [], ""),
        ("GET", "/pets", "tags=dog&tags=cat&limit=10", [], ""),
        ("GET", "/pets", "tags=dog", [], ""),
        ("GET", "/pets/", "", [], ""),
        ("POST", "/pets", "", [JSON], '{"name": "Rex", "tag": "dog"}'),
        ("GET", "/pets/12", "", [], ""),
        ("HEAD", "/pets/12", "", [], ""),
        ("DELETE", "/pets/12", "", [], ""),
    ],
    "uspto.json": [
        ("GET", "/", "", [], ""),
        ("GET", "/oa_citations/v1/fields", "", [], ""),
        ("POST", "/oa_citations/v1/records", "", [FORM], "criteria=%2A%3A%2A&start=0&rows=100"),
    ],
    "link-example.json": [
        ("GET", "/2.0/users/alice", "", [], ""),
        ("GET", "/2.0/repositories/alice", "", [], ""),
        ("GET", "/2.0/repositories/alice/orv/pullrequests", "state=open", [], ""),
        ("GET", "/2.0/repositories/alice/orv/pullrequests/7", "", [], ""),
        ("POST", "/2.0/repositories/alice/orv/pullrequests/7/merge", "", [], ""),
    ],
    "swagger-petstore-3.json": [
        ("POST", "/pet", "", [JSON], '{"name": "doggie", "photoUrls": ["u"], "status": "available"}'),
        ("PUT", "/pet", "", [JSON], '{"id": 10, "name": "doggie", "photoUrls": []}'),
        ("GET", "/pet/findByStatus", "status=sold", [], ""),
        ("GET", "/pet/findByTags", "tags=small&tags=brown", [], ""),
        ("GET", "/pet/10", "", [], ""),
        ("POST", "/pet/10", "name=rex&status=sold", [], ""),
        ("DELETE", "/pet/10", "", ["api_key: secret"], ""),
        ("GET", "/store/inventory", "", [], ""),
        ("POST", "/store/order", "", [JSON], '{"petId": 10, "quantity": 1, "status": "placed"}'),
        ("DELETE", "/store/order/3", "", [], ""),
        ("POST", "/user/createWithList", "", [JSON], '[{"username": "theUser", "userStatus": 1}]'),
        ("GET", "/user/login", "username=theUser&password=x", [], ""),
        ("GET", "/user/logout", "", [], ""),
        ("GET", "/user/theUser", "", [], ""),
        ("PUT", "/user/theUser", "", [JSON], '{"email": "john@email.com"}'),
    ],
}


@pytest.fixture(scope="module")
def public_firewall(tmp_path_factory):
    text = stored_file(*(entry(name, json.loads((DOCUMENTS / name).read_text())) for name in VALID))
    with serving(text, tmp_path_factory.mktemp("public")) as server:
        yield server


@pytest.mark.parametrize("document", list(VALID))
def test_valid_requests_to_public_apis_pass(core, log, public_firewall, document):
    for method, uri, args, headers, body in VALID[document]:
        jdata = {"method": method, "uri": uri, "args": args, "ua": "client/1.0", "referer": "", "cookie": "",
                 "other_headers": "".join(h + "\r\n" for h in headers), "body": body}
        assert core.oa_request_processing(document, jdata, "rid", log) == "", (method, uri)
    assert log.records == []


def test_and_invalid_ones_are_rejected(core, log, public_firewall):
    jdata = {"method": "POST", "uri": "/user/createWithList", "args": "", "ua": "", "referer": "", "cookie": "",
             "other_headers": JSON + "\r\n", "body": '[{"username": 5}]'}
    assert core.oa_request_processing("swagger-petstore-3.json", jdata, "rid", log).startswith("BODY#")
