"""OpenAPI 3.0 documents and the stored schemas file built from them."""
import base64
import copy
import json

# A petstore in the usual shape: shared parameters and request bodies behind
# $ref, path and query parameters, a header and a cookie parameter, a
# recursive schema, and path-item members that are not operations.
PETSTORE = {
    "openapi": "3.0.3",
    "info": {"title": "Petstore", "version": "1.0.0"},
    "servers": [{"url": "http://petstore.example/v1"}],
    "paths": {
        "/pets": {
            "summary": "Pets: their parameters and requestBody",
            "description": "Lists pets; see the parameters below.",
            "x-rate-limit": 100,
            "parameters": [{"$ref": "#/components/parameters/TraceId"}],
            "get": {
                "operationId": "listPets",
                "parameters": [
                    {"$ref": "#/components/parameters/Limit"},
                    {"name": "tag", "in": "query", "required": False, "schema": {"type": "string"}},
                    {"$ref": "#/components/parameters/TraceId"},
                ],
                "responses": {"200": {"description": "A list of pets"}},
            },
            "post": {
                "operationId": "createPet",
                "parameters": [{"$ref": "#/components/parameters/TraceId"}],
                "requestBody": {"$ref": "#/components/requestBodies/NewPet"},
                "responses": {"201": {"description": "Created"}},
            },
        },
        "/pets/{petId}": {
            "get": {
                "parameters": [{"$ref": "#/components/parameters/PetId"}, {"$ref": "#/components/parameters/Limit"}],
                "responses": {"200": {"description": "A pet"}},
            },
            "put": {
                "parameters": [
                    {"$ref": "#/components/parameters/PetId"},
                    {"name": "session", "in": "cookie", "required": True, "schema": {"type": "string"}},
                ],
                "requestBody": {"$ref": "#/components/requestBodies/NewPet"},
                "responses": {"200": {"description": "Updated"}},
            },
            "delete": {
                "parameters": [{"$ref": "#/components/parameters/PetId"}],
                "responses": {"204": {"description": "Deleted"}},
            },
        },
        "/health": {"get": {"responses": {"200": {"description": "Alive"}}}},
    },
    "components": {
        "parameters": {
            "Limit": {"name": "limit", "in": "query", "description": "How many items", "required": False,
                      "schema": {"type": "integer", "format": "int32", "maximum": 100}},
            "PetId": {"name": "petId", "in": "path", "description": "The pet's id", "required": True,
                      "schema": {"type": "integer", "format": "int64"}},
            "TraceId": {"name": "X-Trace-Id", "in": "header", "required": True,
                        "schema": {"type": "string", "format": "uuid"}},
        },
        "requestBodies": {
            "NewPet": {"description": "The pet to store", "required": True,
                       "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pet"}}}},
        },
        "schemas": {
            "Pet": {"type": "object", "required": ["name"],
                    "properties": {"id": {"type": "integer"}, "name": {"type": "string", "maxLength": 20},
                                   "parent": {"$ref": "#/components/schemas/Pet"}}},
        },
    },
}

LIMIT = {"type": "integer", "format": "int32", "maximum": 100}
PET_ID = {"type": "integer", "format": "int64"}
TRACE = {"properties": {"X-Trace-Id": {"type": "string", "format": "uuid"}}, "required": ["X-Trace-Id"]}
# The recursive member is cut where it recurs: any value is accepted there.
PET = {"type": "object", "required": ["name"],
       "properties": {"id": {"type": "integer"}, "name": {"type": "string", "maxLength": 20}, "parent": {}}}
NEW_PET = {"required": True, "content": {"application/json": {"schema": PET}}}

PETSTORE_ZONES = {
    "/pets": {
        "get": {"args": {"properties": {"limit": LIMIT, "tag": {"type": "string"}}, "required": []},
                "headers": TRACE},
        "post": {"body": NEW_PET, "headers": TRACE},
    },
    "/pets/{petId}": {
        "get": {"uri": {"properties": {"petId": PET_ID}, "required": ["petId"]},
                "args": {"properties": {"limit": LIMIT}, "required": []}},
        "put": {"uri": {"properties": {"petId": PET_ID}, "required": ["petId"]}, "body": NEW_PET,
                "cookie": {"properties": {"session": {"type": "string"}}, "required": ["session"]}},
        "delete": {"uri": {"properties": {"petId": PET_ID}, "required": ["petId"]}},
    },
    "/health": {"get": {}},
}


def b64(text):
    return base64.b64encode(text.encode()).decode()


def entry(name, document):
    """One entry of the stored schemas file."""
    return {"schema_name": name, "schema": b64(json.dumps(document))}


def stored_file(*entries, **extra):
    return json.dumps({"schemas": list(entries), **extra})


def petstore():
    return copy.deepcopy(PETSTORE)
