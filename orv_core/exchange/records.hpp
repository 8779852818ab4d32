#pragma once
// The record answers of the "certificate" and "dhparam" items: each record
// goes to the shared installer; an answer that reports no records empties the
// item's directories.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "orv_core/core/files/installer.hpp"
#include "orv_core/exchange/item_plan.hpp"

namespace orv::exchange {

namespace py = pybind11;

// `text` is the answer of `url` (a JSON object with "status", "configuration"
// and "description"); `dirs` the item's directories: the dhparam directory,
// or the certificate and key directories. "success" with records installs
// each in order through the shared installer, as a record of `kind`, and
// calls `after_replacement` after each one it replaced (the installer's
// AfterReplacement); "none", or "success"
// without records, removes each existing item directory with everything
// below it and creates it again, empty (the key directory without group or
// other access), with no reload. Messages about malformed answers name the
// status or the kind of value, never the answer itself, whose records hold
// private keys. Returns true when every record was installed, or the
// directories were emptied. An error in the record loop (a record that is
// not an object or has no "name") is left to the caller's catch-all.
bool install_records(const std::string& text, const std::string& url, core::RecordKind kind,
                     const std::vector<HandedPath>& dirs, const std::function<bool()>& after_replacement,
                     py::handle log);

}  // namespace orv::exchange
