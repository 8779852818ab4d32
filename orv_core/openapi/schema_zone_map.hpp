#pragma once
// The internal form of one OpenAPI document: path -> lower-case method ->
// the zones "uri", "args", "body", "cookie", "headers" with the constraints
// that the API firewall checks. An operation without any of these zones has
// an empty map (a later member of the same method with zones takes its
// place); a path without operations is left out. A parameter zone holds
// "properties" and "required", and "serialization" (name -> the "style" and
// "explode" it declares) when a query, header or cookie parameter declares
// them; header parameters named Accept, Content-Type or Authorization are
// left out, as OpenAPI has them ignored. The parameters of a path item are
// every operation's of the path, where the operation declares none of the
// same name and location.
#include <pybind11/pybind11.h>

#include <string_view>

namespace orv::openapi {

namespace py = pybind11;

// An operation whose references are too many to expand (its zones would
// pass PlainCopier::kMaxValues values) has them expanded only a few deep and
// kept beyond, as {"$ref": "<URI>#<pointer>"}; the map of its document then
// holds, under kDocumentMember (which names no path), {"uri": that URI,
// "content": the document with its references all kept}, in which the API
// firewall's validator resolves them. The URI is kDocumentUriPrefix and the
// MD5 of the content's JSON text.
inline constexpr std::string_view kDocumentMember = "$document";
inline constexpr std::string_view kDocumentUriPrefix = "urn:orv:openapi-document:";

// `schema` is a parsed document whose references are resolved (plain values
// or lazy jsonref proxies). The document is only read, never changed; the
// parameter schemas and request bodies in the result are plain copies.
// Failures are logged through `log` and the map built so far is returned; an
// error reaches the caller only when reporting a document-level failure fails.
// Needs the GIL.
py::dict oa_schema_processing(py::handle schema, py::handle log);

}  // namespace orv::openapi
