#pragma once
// The reader of the stored OpenAPI schemas file: schema name -> internal form
// of the schema, names in IDNA form, published in ns.oa_schemas_name.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace orv::openapi {

namespace py = pybind11;

// `data` is the whole text of the file, as the back end delivered it; it is
// untrusted. References inside each document are resolved within that
// document only: a reference to anything else fails when it is reached and
// is reported like any other error of the document; nothing is fetched or
// opened. Errors are logged; the map built so far is returned. Only the
// publication in ns can raise. Needs the GIL.
py::dict oa_schemas_processing(py::handle data, py::handle log);

// What the reader gives the API firewall generator: the schemas, as
// oa_schemas_processing returns them, and the names among them whose
// documents are OpenAPI 3.0 ("openapi" is "3.0" or begins with "3.0."), whose
// schemas are validated in that version's dialect. Same contract otherwise.
struct StoredSchemas {
    py::dict schemas;
    py::set oas30_names;
};
StoredSchemas read_stored_schemas(py::handle data, py::handle log);

// jsonref.loads(text) with a loader that refuses every reference outside the
// document, and references printed as references (a document's text form
// then stays as long as the document).
py::object load_document(py::handle text);

}  // namespace orv::openapi
