#pragma once
// The record answers of the "certificate" and "dhparam" items: each record
// goes to the shared installer; an answer that reports no records empties the
// item's directories.
#include <pybind11/pybind11.h>

#include <string>

namespace orv::exchange {

namespace py = pybind11;

// `text` is the answer of `url` (a JSON object with "status", "configuration"
// and "description"); `fdir` the dhparam directory, or the certificate and
// key directories. "success" with records installs each in order ("name" is
// the installer's fname); "none", or "success" without records, removes each
// existing item directory with everything below it and creates it again,
// empty (the key directory without group or other access), with no reload.
// Messages about malformed answers name the status or the kind of value,
// never the answer itself, whose records hold private keys. Returns true when
// every record was installed, or the directories were emptied. An error in
// the record loop (a record that is not an object or has no "name") is left
// to the caller's catch-all.
bool install_records(const std::string& text, const std::string& url, py::handle fdir, py::handle log);

}  // namespace orv::exchange
