#include "orv_core/openapi/document.hpp"

#include <algorithm>

#include "orv_core/core/interp/errors.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/text/secrets.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::openapi {

namespace {

PyTypeObject* jsonref_type() {
    return reinterpret_cast<PyTypeObject*>(core::interp::jsonref_json_ref.get().ptr());
}

py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Prints a value the way the interpreter does, up to a number of characters.
// The output stops at the limit, so the work done is bounded by the limit
// and not by the value; references are printed, never resolved.
class Printer {
public:
    explicit Printer(std::size_t limit) : limit_(limit) {}

    void print(py::handle value, bool top) {
        if (cut_) return;
        PyObject* o = value.ptr();
        if (PyObject_TypeCheck(o, jsonref_type())) {
            print(py::reinterpret_borrow<py::object>(value).attr("__reference__"), false);
        } else if (PyDict_Check(o)) {
            container(o, "{", "}", [&] {
                py::list items = py::reinterpret_steal<py::list>(checked(PyDict_Items(o)).release());
                for (std::size_t i = 0; i < items.size() && !cut_; ++i) {
                    if (i) put(", ");
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(items[i]);
                    print(kv[0], false);
                    put(": ");
                    print(kv[1], false);
                }
            });
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            const bool tuple = PyTuple_Check(o);
            container(o, tuple ? "(" : "[", tuple ? ")" : "]", [&] {
                py::list items = snapshot(value);
                for (std::size_t i = 0; i < items.size() && !cut_; ++i) {
                    if (i) put(", ");
                    print(items[i], false);
                }
                if (tuple && items.size() == 1) put(",");
            });
        } else if (PyUnicode_Check(o)) {
            // Only as much of a long text as can still be shown is converted.
            py::object text = py::reinterpret_borrow<py::object>(value);
            const std::size_t room = limit_ - chars_ + 1;
            if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) > room)
                text = checked(PyUnicode_Substring(o, 0, static_cast<Py_ssize_t>(room)));
            put(top ? core::utf8(text) : core::utf8(checked(PyObject_Repr(text.ptr()))));
        } else {
            put(leaf(o, top));
        }
    }

    void put(std::string_view text) {
        for (char c : text) {
            const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            if (starts_character && chars_ == limit_) {
                cut_ = true;
                return;
            }
            if (starts_character) ++chars_;
            out_ += c;
        }
    }

    const std::string& text() const { return out_; }
    // True when the value goes on past the text.
    bool cut() const { return cut_; }

private:
    template <class Members>
    void container(PyObject* o, const char* open, const char* close, Members&& members) {
        if (std::find(open_.begin(), open_.end(), o) != open_.end()) {
            put(open);
            put("...");
            put(close);
            return;
        }
        if (open_.size() >= PlainCopier::kMaxDepth) {
            cut_ = true;
            return;
        }
        open_.push_back(o);
        put(open);
        members();
        put(close);
        open_.pop_back();
    }

    // str() (at the top) or repr() of any other value; a value whose own
    // text form fails is named by its type.
    static std::string leaf(PyObject* o, bool top) {
        try {
            return core::utf8(checked(top ? PyObject_Str(o) : PyObject_Repr(o)));
        } catch (py::error_already_set& e) {
            if (!core::is_ordinary(e)) throw;
            return "<" + core::py_errors::type_name(o) + " object>";
        }
    }

    std::size_t limit_;
    std::size_t chars_ = 0;
    bool cut_ = false;
    std::string out_;
    std::vector<PyObject*> open_;
};

}  // namespace

std::string printed(py::handle value, std::size_t limit) {
    if (PyUnicode_Check(value.ptr())) return core::shortened(value, limit);
    // Printed further by what the masking reads, so that a secret or a URL's
    // user information that the cut splits is masked whole.
    Printer printer(limit + core::mask_reach());
    printer.print(value, true);
    const std::string& text = printer.text();
    size_t cut = 0;
    for (std::size_t n = 0; n < limit && cut < text.size(); ++n) cut += core::utf8_char_at(text, cut).size;
    if (cut == text.size() && !printer.cut()) return text;
    return core::masked_head(text, cut, !printer.cut()) + "...[cut after " + std::to_string(limit) + " characters]";
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::object deref(py::handle value) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    // A proxy's subject is never itself a proxy; the bound only guards
    // against a library that one day changes that.
    for (int i = 0; i < 8 && PyObject_TypeCheck(v.ptr(), jsonref_type()); ++i) v = v.attr("__subject__");
    return v;
}

bool has_member(py::handle value, const char* name) {
    py::object container = deref(value);
    py::str key(name);
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(py::handle value, py::handle key) {
    py::object container = deref(value);
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

py::object item(py::handle value, const char* key) { return item(value, py::str(key)); }

bool truthy(py::handle value) { return core::truth(deref(value)); }

py::list snapshot(py::handle value) {
    py::object v = deref(value);
    return py::reinterpret_steal<py::list>(checked(PySequence_List(v.ptr())).release());
}

py::object PlainCopier::copy(py::handle value) { return copy_at(value, 0); }

std::optional<py::object> PlainCopier::copy_leaving_out_unresolved(py::handle value) {
    struct Restore {
        bool& flag;
        bool was;
        ~Restore() { flag = was; }
    } restore{leave_out_unresolved_, leave_out_unresolved_};
    leave_out_unresolved_ = true;
    py::object copied = copy_at(value, 0);
    if (!copied) return std::nullopt;
    return copied;
}

void PlainCopier::spend() {
    if (budget_ == 0) {
        exhausted_ = true;
        raise(PyExc_ValueError, "the references of the document expand to more than " +
                                    std::to_string(max_values_) + " values");
    }
    --budget_;
}

py::object PlainCopier::resolve(py::handle value) {
    if (!PyObject_TypeCheck(value.ptr(), jsonref_type())) return py::reinterpret_borrow<py::object>(value);
    auto it = resolved_.find(value.ptr());
    if (it != resolved_.end()) return it->second.second;
    py::object subject = deref(value);
    resolved_.emplace(value.ptr(), std::make_pair(py::reinterpret_borrow<py::object>(value), subject));
    return subject;
}

// {"$ref": "#" + the pointer}, as the reader resolves the reference: the part
// after "#" with its leading slashes dropped. Only a reference that was
// resolved reaches here, so it points into the document.
py::object PlainCopier::kept_reference(py::handle reference) {
    spend();
    if (counting_) return py::none();
    std::string ref = core::utf8(item(py::reinterpret_borrow<py::object>(reference).attr("__reference__"), "$ref"));
    const std::size_t hash = ref.find('#');
    std::string pointer = hash == std::string::npos ? "" : ref.substr(hash + 1);
    pointer.erase(0, pointer.find_first_not_of('/'));
    py::dict kept;
    kept["$ref"] = py::str(pointer.empty() ? "#" : "#/" + pointer);
    kept_.append(kept);
    return std::move(kept);
}

// {"$ref": the reference's text}, as the document writes it.
py::object PlainCopier::written_reference(py::handle reference) {
    spend();
    if (counting_) return py::none();
    py::dict written;
    written["$ref"] = item(py::reinterpret_borrow<py::object>(reference).attr("__reference__"), "$ref");
    return std::move(written);
}

py::object PlainCopier::copy_at(py::handle value, std::size_t depth) {
    const bool reference = PyObject_TypeCheck(value.ptr(), jsonref_type());
    // Resolved also where it is kept: one that cannot be resolved fails here,
    // unless it is to be kept as written or left out (a null object).
    py::object v;
    try {
        v = resolve(value);
    } catch (py::error_already_set& e) {
        if (!(reference && e.matches(core::interp::jsonref_json_ref_error.get()))) throw;
        if (keep_unresolved_) return written_reference(value);
        if (leave_out_unresolved_) return py::object();
        throw;
    }
    PyObject* o = v.ptr();
    const bool is_dict = PyDict_Check(o);
    const bool is_list = PyList_Check(o) || PyTuple_Check(o);
    const bool is_open = std::find(open_.begin(), open_.end(), o) != open_.end();
    if (reference && (expanding_ >= expanded_references_ || (is_open && expanded_references_ != kAllReferences)))
        return kept_reference(value);
    spend();
    if (!is_dict && !is_list) return counting_ ? py::none() : v;  // texts, numbers, true, false, null
    if (is_open) {
        if (counting_) return py::none();
        return is_dict ? py::object(py::dict()) : py::object(py::list());
    }
    if (depth >= max_depth_)
        raise(PyExc_ValueError, "the document nests deeper than " + std::to_string(max_depth_) + " levels");
    open_.push_back(o);
    if (reference) ++expanding_;
    struct Close {
        PlainCopier& copier;
        bool reference;
        ~Close() {
            copier.open_.pop_back();
            if (reference) --copier.expanding_;
        }
    } close{*this, reference};
    // A counting copier makes nothing: its copy is None.
    py::object out = counting_ ? py::none() : is_dict ? py::object(py::dict()) : py::object(py::list());
    if (is_dict) {
        // Items are taken first: resolving a reference runs interpreter code.
        py::list items = py::reinterpret_steal<py::list>(checked(PyDict_Items(o)).release());
        for (py::handle pair : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
            py::object copied = copy_at(kv[1], depth + 1);
            if (!copied) continue;
            if (!counting_ && PyDict_SetItem(out.ptr(), kv[0].ptr(), copied.ptr()) < 0) throw py::error_already_set();
        }
        return out;
    }
    py::list items = snapshot(v);
    for (py::handle element : items) {
        py::object copied = copy_at(element, depth + 1);
        if (!copied) continue;
        if (!counting_ && PyList_Append(out.ptr(), copied.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

}  // namespace orv::openapi
