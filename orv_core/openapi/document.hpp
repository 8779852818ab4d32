#pragma once
// Reading parsed OpenAPI documents as the interpreter does: member tests,
// items and truth follow the language's own rules (a member test on a text is
// a substring test, on a number an error), and JSON references that the
// reader left as lazy jsonref proxies are resolved on the way. All functions
// need the GIL and throw py::error_already_set with the interpreter's error.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orv_core/core/text/text.hpp"

namespace orv::openapi {

namespace py = pybind11;

// The value a jsonref proxy stands for (resolving it may raise the proxy's
// JsonRefError); any other value as it is.
py::object deref(py::handle value);

// `name in value`
bool has_member(py::handle value, const char* name);
// value[key]
py::object item(py::handle value, py::handle key);
py::object item(py::handle value, const char* key);
// bool(value), through a reference
bool truthy(py::handle value);
// list(value): a snapshot of what iterating the value gives.
py::list snapshot(py::handle value);

// Raises the interpreter error `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Values printed into messages show at most as many characters as any peer
// text (error texts are shortened as one): a small document can expand to
// gigabytes through references, and every message also travels as an event
// record.
constexpr std::size_t kPrintLimit = core::kShownPeerChars;

// The text form of a document value for a message: str() of the value, with
// the interpreter's repr() of whatever a container holds, except that a
// reference is printed as the reference object it replaced and is never
// resolved. A text longer than `limit` is cut as core::shortened cuts it
// (then its length); any other value is cut after `limit` characters and
// then says so: its whole length is never computed, since it may have none
// worth computing. It never raises for a value whose own str() fails.
std::string printed(py::handle value, std::size_t limit = kPrintLimit);

// Deep copies of parts of a document into plain dicts and lists, with its
// references resolved, so that the parts can be written as JSON and changed
// without touching the document. A reference met again inside its own
// expansion (a recursive schema) is cut there and becomes an empty schema
// ({}), which accepts any value. References can make a small document expand
// without end (a reference used many times at every level), so one copier
// produces at most `max_values` values and nests at most `max_depth` levels,
// and raises ValueError beyond that.
//
// A copier may expand only the references that stand within
// `expanded_references` others: a deeper one, and one met again inside its
// own expansion, is kept as a reference, {"$ref": "#" + its JSON pointer}
// (the pointer as the document's reader resolves it), which kept() lists so
// that the caller can make it point where the references are resolved. A
// counting copier walks what it would copy without making anything (each
// copy is None): spent() is then what a copy takes. limit() lowers what a
// copier may take below `max_values`, which its error still names. A
// reference that cannot be resolved fails the copy, unless
// keep_unresolved() made the copier keep it as written ({"$ref": its text},
// not listed by kept()), or the copy is one that leaves such references out.
class PlainCopier {
public:
    static constexpr std::size_t kMaxValues = 2000000;
    static constexpr std::size_t kMaxDepth = 1000;
    static constexpr std::size_t kAllReferences = static_cast<std::size_t>(-1);

    explicit PlainCopier(std::size_t max_values = kMaxValues, std::size_t max_depth = kMaxDepth,
                         std::size_t expanded_references = kAllReferences, bool counting = false)
        : max_values_(max_values),
          start_(max_values),
          budget_(max_values),
          max_depth_(max_depth),
          expanded_references_(expanded_references),
          counting_(counting) {}

    py::object copy(py::handle value);
    // The copy of `value` less the members and items that are references
    // which cannot be resolved; nothing when `value` is one.
    std::optional<py::object> copy_leaving_out_unresolved(py::handle value);

    PlainCopier& keep_unresolved() {
        keep_unresolved_ = true;
        return *this;
    }
    PlainCopier& limit(std::size_t values) {
        start_ = budget_ = std::min(values, max_values_);
        return *this;
    }
    // The values made (or walked) so far, and whether the copier ran out.
    std::size_t spent() const { return start_ - budget_; }
    bool exhausted() const { return exhausted_; }
    // The references kept, each the {"$ref": ...} dict of the copy.
    const py::list& kept() const { return kept_; }

private:
    py::object copy_at(py::handle value, std::size_t depth);
    py::object resolve(py::handle value);
    py::object kept_reference(py::handle reference);
    py::object written_reference(py::handle reference);
    void spend();

    std::size_t max_values_;
    std::size_t start_;
    std::size_t budget_;
    std::size_t max_depth_;
    std::size_t expanded_references_;
    bool counting_;
    bool keep_unresolved_ = false;
    bool leave_out_unresolved_ = false;
    bool exhausted_ = false;
    std::size_t expanding_ = 0;  // the references being expanded around the value being copied
    std::vector<PyObject*> open_;  // the containers being copied, outermost first
    py::list kept_;
    // Each reference is resolved once per copier, however often it is copied;
    // the entry holds the reference too, so that its address stays its own.
    std::unordered_map<PyObject*, std::pair<py::object, py::object>> resolved_;
};

}  // namespace orv::openapi
