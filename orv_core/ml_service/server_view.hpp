#pragma once
// What an analysis server was made with, as its request handler and its
// workers read it: taken from the server's attributes once, when the server
// is made, and kept as long as the server object lives, so that a request
// reads named fields rather than looking the server's attributes up by name.
// An attribute assigned after the server was made is therefore not seen by
// its requests, except `timeout`, which is read at each request (as the
// interpreter's servers read it).
#include <pybind11/pybind11.h>

#include <memory>

namespace orv::ml_service {

namespace py = pybind11;

struct ServerView {
    bool is_predicting = false;
    py::object mlvh_list;  // the virtual hosts with models, as the firewall API listed them
    // The loaded models: a virtual host's classifiers and vectorizers sit at
    // its position in models_vh.
    py::object models_vh, rf, vect;
    py::object log;
    bool debug = false;
};

// Takes the view of `server` from its attributes and keeps it. GIL held.
void keep_server_view(py::handle server);

// The view of `server`: the one kept, or for a server made otherwise, one
// taken from its attributes now (and kept). GIL held.
std::shared_ptr<const ServerView> server_view(py::handle server);

}  // namespace orv::ml_service
