#include "orv_core/openapi/schema_zone_map.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/digest.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/openapi/document.hpp"
#include "orv_core/openapi/guard.hpp"

namespace orv::openapi {

namespace {

constexpr std::string_view kParametersFailed = "An error occurred while processing OpenAPI schema (parameters): {} ({})";
constexpr std::string_view kRequestBodyFailed = "An error occurred while processing OpenAPI schema (requestBody): {} ({})";
constexpr std::string_view kDocumentFailed = "An error occurred while extracting data from OpenAPI schema ({}): {}";

// Only these members of a path item are operations: a summary, description,
// servers list, path-level parameters or extension member is not one, and
// must neither be recorded nor stop the reading of the document.
constexpr std::array<std::string_view, 8> kMethods = {"get", "put", "post", "delete",
                                                      "options", "head", "patch", "trace"};

// The operation key of a path-item member, or nothing for a member that is
// not an HTTP method. A member name that is not a text cannot be lower-cased.
std::optional<std::string> operation_key(py::handle member) {
    if (!PyUnicode_Check(member.ptr())) {
        raise(PyExc_AttributeError, core::py_errors::no_attribute(member, "lower"));
    }
    std::string key = core::ascii_lower(core::utf8(member));
    for (auto m : kMethods)
        if (key == m) return key;
    return std::nullopt;
}

struct ParameterZone {
    py::dict properties;
    py::list required;
    // name -> {"style", "explode"} as a parameter declares them: how the API
    // firewall reads an array out of the query, a header or a cookie.
    py::dict serialization;
    // The names the path item declares, until the operation declares them.
    py::set inherited;

    bool empty() const { return properties.empty() && required.empty(); }
    py::dict as_dict() const {
        py::dict d;
        d["properties"] = properties;
        d["required"] = required;
        if (!serialization.empty()) d["serialization"] = serialization;
        return d;
    }
};

struct OperationZones {
    ParameterZone uri, args, cookie, headers;
    std::optional<py::object> body;

    // The zone a parameter's "in" names (compared exactly), or none.
    ParameterZone* zone_for(py::handle in) {
        const std::pair<const char*, ParameterZone*> zones[] = {
            {"path", &uri}, {"query", &args}, {"cookie", &cookie}, {"header", &headers}};
        for (auto& [name, zone] : zones) {
            int eq = PyObject_RichCompareBool(in.ptr(), py::str(name).ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) return zone;
        }
        return nullptr;
    }

    // The non-empty zones, in the order the API firewall expects them.
    py::dict pruned() const {
        py::dict out;
        if (!uri.empty()) out["uri"] = uri.as_dict();
        if (!args.empty()) out["args"] = args.as_dict();
        if (body && truthy(*body)) out["body"] = *body;
        if (!cookie.empty()) out["cookie"] = cookie.as_dict();
        if (!headers.empty()) out["headers"] = headers.as_dict();
        return out;
    }
};

// OpenAPI has a header parameter of these names ignored: the request's own
// header of that name is described elsewhere (its media types, its security
// scheme).
bool is_ignored_header(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string lower = core::ascii_lower(core::utf8(name));
    return lower == "accept" || lower == "content-type" || lower == "authorization";
}

// The parameter's "style" and "explode", those it declares.
py::dict serialization_of(py::handle p, PlainCopier& copier) {
    py::dict declared;
    for (const char* member : {"style", "explode"})
        if (has_member(p, member)) declared[member] = copier.copy(item(p, member));
    return declared;
}

// An operation's parameter replaces the path item's of the same name and
// location whole: its required flag as well.
void forget_inherited(ParameterZone& zone, py::handle name) {
    int held = PySet_Discard(zone.inherited.ptr(), name.ptr());
    if (held < 0) throw py::error_already_set();
    if (!held) return;
    py::list kept;
    for (py::handle n : zone.required) {
        int eq = PyObject_RichCompareBool(n.ptr(), name.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) kept.append(n);
    }
    zone.required = kept;
}

// `declarer`: an operation, or a path item whose parameters every operation
// of the path takes (`inherited`).
void add_parameters(py::handle declarer, OperationZones& zones, PlainCopier& copier, bool inherited = false) {
    for (py::handle p : snapshot(item(declarer, "parameters"))) {
        if (!(has_member(p, "in") && has_member(p, "name") && has_member(p, "schema"))) continue;
        ParameterZone* zone = zones.zone_for(deref(item(p, "in")));
        if (!zone) continue;
        if (zone == &zones.headers && is_ignored_header(deref(item(p, "name")))) continue;
        if (!inherited) {
            if (PySet_GET_SIZE(zone->inherited.ptr()) > 0) forget_inherited(*zone, deref(item(p, "name")));
        } else if (PySet_Add(zone->inherited.ptr(), deref(item(p, "name")).ptr()) < 0) throw py::error_already_set();
        if (has_member(p, "required") && truthy(item(p, "required"))) zone->required.append(copier.copy(item(p, "name")));
        py::object name = copier.copy(item(p, "name"));
        py::object schema = copier.copy(item(p, "schema"));
        if (PyDict_SetItem(zone->properties.ptr(), name.ptr(), schema.ptr()) < 0) throw py::error_already_set();
        // A later parameter of the same name replaces its serialization too.
        // A path parameter's is left out: the framework reads the path.
        py::dict declared = zone == &zones.uri ? py::dict() : serialization_of(p, copier);
        if (!declared.empty()) zone->serialization[name] = declared;
        else zone->serialization.attr("pop")(name, py::none());
    }
}

bool is_member(py::handle key, const char* name) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}

// The members of the dict `value` (through a reference) copied by
// `copy_member(key, member)`, which gives nothing for a member left out; the
// members named `left_out` are neither copied nor resolved.
template <class CopyMember>
py::dict copied_members(py::handle value, const char* left_out, CopyMember&& copy_member) {
    py::dict out;
    py::object v = deref(value);
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        if (left_out && is_member(kv[0], left_out)) continue;
        std::optional<py::object> copied = copy_member(kv[0], kv[1]);
        if (copied && PyDict_SetItem(out.ptr(), kv[0].ptr(), copied->ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// `value`, resolved, with each member named in `reads` copied by
// `read(key, member)`; any other member only describes, and is left out where
// its reference cannot be resolved. A value that is no dict is copied whole.
template <class Read>
py::object read_members(py::handle value, const char* left_out, std::initializer_list<const char*> reads,
                        PlainCopier& copier, Read&& read) {
    if (!PyDict_Check(deref(value).ptr())) return copier.copy(value);
    return copied_members(value, left_out, [&](py::handle key, py::handle member) -> std::optional<py::object> {
        for (const char* name : reads)
            if (is_member(key, name)) return read(key, member);
        return copier.copy_leaving_out_unresolved(member);
    });
}

// The parts of a body that validation reads but that cannot be resolved
// beside others that can (a media type, its schema, its encoding, a form
// field's encoding): each is left out, and said with its error's text.
struct LeftOut {
    std::vector<std::string> errors;
};

// `read()`, or nothing where it meets a reference that cannot be resolved,
// which `left_out` records (`error` keeps the first such error).
template <class Read>
std::optional<py::object> unless_unresolved(LeftOut& left_out, Read&& read,
                                            std::optional<py::error_already_set>* error = nullptr) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(core::interp::jsonref_json_ref_error.get())) throw;
        left_out.errors.push_back(error_text(e));
        if (error && !*error) *error = e;
        return std::nullopt;
    }
}

// How a form field is encoded.
py::object field_encoding(py::handle encoding, PlainCopier& copier) {
    return read_members(encoding, nullptr, {"style", "explode"}, copier,
                        [&](py::handle, py::handle member) { return copier.copy(member); });
}

// A media type's encoding: each field's that can be resolved.
py::object media_encoding(py::handle encoding, PlainCopier& copier, LeftOut& left_out) {
    if (!PyDict_Check(deref(encoding).ptr())) return copier.copy(encoding);
    return copied_members(encoding, nullptr, [&](py::handle, py::handle field) {
        return unless_unresolved(left_out, [&] { return field_encoding(field, copier); });
    });
}

// A media type whose schema cannot be resolved is left out whole by the
// content; an encoding that cannot be resolved leaves the media type
// validated with its fields' default encodings.
py::object media_type(py::handle media, PlainCopier& copier, LeftOut& left_out) {
    return read_members(media, nullptr, {"schema", "encoding"}, copier,
                        [&](py::handle key, py::handle member) -> std::optional<py::object> {
                            if (is_member(key, "schema")) return copier.copy(member);
                            return unless_unresolved(left_out,
                                                     [&] { return media_encoding(member, copier, left_out); });
                        });
}

// The media types of a body that can be resolved. A content none of whose
// media types can be fails the body with the first one's error: nothing of
// the body could be checked.
py::object body_content(py::handle content, PlainCopier& copier, LeftOut& left_out) {
    if (!PyDict_Check(deref(content).ptr())) return copier.copy(content);
    const std::size_t said = left_out.errors.size();
    std::optional<py::error_already_set> first;
    bool readable = false;
    py::dict media_types = copied_members(content, nullptr, [&](py::handle, py::handle media) {
        std::optional<py::object> read =
            unless_unresolved(left_out, [&] { return media_type(media, copier, left_out); }, &first);
        readable = readable || read.has_value();
        return read;
    });
    if (first && !readable) {
        left_out.errors.resize(said);
        throw *first;
    }
    return std::move(media_types);
}

// The request body less its description. A body behind a reference is
// resolved first; its description is left out before anything inside the
// body is resolved, so that a description is never read: neither a reference
// in it that cannot be resolved nor its size can cost the body zone. The
// description stays in the document, where another operation may share the
// same body. What validation reads (the content and the required flag, each
// media type with its schema and encoding, how each form field is encoded)
// is copied whole; a part of it that cannot be resolved is left out and said
// (`left_out`) where the rest of the body can still be checked, and fails
// the body where nothing of it can (the content, the required flag, every
// media type). What only describes (examples kept in other files, as split
// documents keep them, an encoding's headers, extensions) costs the body
// nothing.
py::object body_zone(py::handle operation, PlainCopier& copier, LeftOut& left_out) {
    py::object body = deref(item(operation, "requestBody"));
    if (!PyDict_Check(body.ptr())) {
        body = copier.copy(body);
        if (has_member(body, "description") && PyObject_DelItem(body.ptr(), py::str("description").ptr()) < 0)
            throw py::error_already_set();
        return body;
    }
    return read_members(body, "description", {"content", "required"}, copier, [&](py::handle key, py::handle member) {
        return is_member(key, "content") ? body_content(member, copier, left_out) : copier.copy(member);
    });
}

void add_path_parameters(py::handle path_item, OperationZones& zones, py::handle log, PlainCopier& copier) {
    if (!has_member(path_item, "parameters")) return;
    if (auto error = failure_of([&] { add_parameters(path_item, zones, copier, true); })) {
        std::string block = printed(item(path_item, "parameters"));
        core::log_msg(log, "error", "openapi", core::fmt(kParametersFailed, {core::shortened(*error), block}));
    }
}

py::dict operation_zone_map(py::handle operation, py::handle path_item, py::handle log, PlainCopier& copier) {
    OperationZones zones;
    add_path_parameters(path_item, zones, log, copier);
    if (has_member(operation, "parameters")) {
        if (auto error = failure_of([&] { add_parameters(operation, zones, copier); })) {
            std::string block = printed(item(operation, "parameters"));
            core::log_msg(log, "error", "openapi", core::fmt(kParametersFailed, {core::shortened(*error), block}));
        }
    }
    if (has_member(operation, "requestBody")) {
        LeftOut left_out;
        std::optional<std::string> error = failure_of([&] { zones.body = body_zone(operation, copier, left_out); });
        // A body that fails says only why: what it left out on the way is moot.
        std::vector<std::string> said = error ? std::vector<std::string>{*error} : left_out.errors;
        if (!said.empty()) {
            std::string block = printed(item(operation, "requestBody"));
            for (const std::string& text : said)
                core::log_msg(log, "error", "openapi", core::fmt(kRequestBodyFailed, {core::shortened(text), block}));
        }
    }
    return zones.pruned();
}

// What the reading of one document may take: every value that a copy of an
// operation's zones makes, or a count walks, is taken from it. A document
// whose operations all expand within PlainCopier::kMaxValues together is
// read whole with half of it.
constexpr std::size_t kDocumentValues = 4 * PlainCopier::kMaxValues;
// How deep an operation's references are expanded: all of them where they
// fit its bound, else those within three others (a body's schema, its
// members, their items), two, one, none.
constexpr std::size_t kExpansions[] = {PlainCopier::kAllReferences, 3, 2, 1, 0};

struct Expansion {
    std::size_t left = kDocumentValues;
    py::list kept;  // the references kept in the operations' zones

    void take(const PlainCopier& copier) {
        left -= std::min(copier.spent(), left);
        for (py::handle reference : copier.kept()) kept.append(reference);
    }
};

// Walks the zones of `operation` (and its path item's parameters) with
// `counter` as operation_zone_map copies them; their errors are left to that.
void count_zones(py::handle operation, py::handle path_item, PlainCopier& counter) {
    OperationZones zones;
    if (has_member(path_item, "parameters")) failure_of([&] { add_parameters(path_item, zones, counter, true); });
    if (has_member(operation, "parameters")) failure_of([&] { add_parameters(operation, zones, counter); });
    LeftOut left_out;
    if (has_member(operation, "requestBody")) failure_of([&] { body_zone(operation, counter, left_out); });
}

// The zones of `operation` with its references expanded as deep as they fit
// its bound and what is left of the document's.
py::dict expanded_zones(py::handle operation, py::handle path_item, py::handle log, Expansion& expansion) {
    for (std::size_t references : kExpansions) {
        PlainCopier counter(PlainCopier::kMaxValues, PlainCopier::kMaxDepth, references, true);
        counter.limit(expansion.left);
        count_zones(operation, path_item, counter);
        expansion.take(counter);
        if (counter.exhausted()) continue;
        PlainCopier copier(PlainCopier::kMaxValues, PlainCopier::kMaxDepth, references);
        py::dict zones = operation_zone_map(operation, path_item, log, copier);
        expansion.take(copier);
        return zones;
    }
    // Not even its own text fits what is left: its blocks say so.
    PlainCopier copier(kDocumentValues, PlainCopier::kMaxDepth, 0);
    copier.limit(expansion.left);
    py::dict zones = operation_zone_map(operation, path_item, log, copier);
    expansion.take(copier);
    return zones;
}

// {"uri", "content"}: the document with its references kept; the references
// that the operations' zones and the document keep now name it by its URI.
// One that cannot be resolved (an example in another file) stays as written:
// only a schema that uses it fails, when a request reaches it.
py::dict document_store(py::handle schema, Expansion& expansion) {
    PlainCopier copier(PlainCopier::kMaxValues, PlainCopier::kMaxDepth, 0);
    copier.keep_unresolved();
    py::object content = copier.copy(schema);
    expansion.take(copier);
    std::string uri = std::string(kDocumentUriPrefix) + core::md5_hex(core::interp::json_dumps(content));
    for (py::handle reference : expansion.kept) {
        py::object pointer = item(reference, "$ref");
        reference["$ref"] = py::str(uri + core::utf8(pointer));
    }
    py::dict store;
    store["uri"] = py::str(uri);
    store["content"] = content;
    return store;
}

bool is_document_member(py::handle path) {
    return PyUnicode_Check(path.ptr()) && core::utf8(path) == kDocumentMember;
}

void read_paths(py::handle schema, py::handle log, py::dict& result) {
    Expansion expansion;
    py::object paths = item(schema, "paths");
    for (py::handle path : snapshot(paths)) {
        if (is_document_member(path)) continue;
        py::dict operations;
        result[path] = operations;
        py::object path_item = item(paths, path);
        for (py::handle member : snapshot(path_item)) {
            std::optional<std::string> key = operation_key(member);
            if (!key) continue;
            py::object operation = deref(item(path_item, member));
            py::dict zones = expanded_zones(operation, path_item, log, expansion);
            // An operation without zones of its own is still documented: kept
            // empty, so that the API firewall routes it and lets it pass.
            py::str method(*key);
            if (!zones.empty() || (PyDict_Check(operation.ptr()) && !operations.contains(method)))
                operations[method] = zones;
        }
        if (operations.empty()) PyDict_DelItem(result.ptr(), path.ptr());
    }
    if (!expansion.kept.empty()) result[py::str(std::string(kDocumentMember))] = document_store(schema, expansion);
}

}  // namespace

py::dict oa_schema_processing(py::handle schema, py::handle log) {
    py::dict result;
    if (auto error = failure_of([&] { read_paths(schema, log, result); })) {
        core::log_msg(log, "error", "openapi", core::fmt(kDocumentFailed, {printed(schema), core::shortened(*error)}));
    }
    return result;
}

}  // namespace orv::openapi
