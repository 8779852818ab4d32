/*
 * Caches per server object a snapshot of its attributes. The first lookup, or keep_server_view,
 * reads the attributes; later lookups return the cached snapshot.
 */
#include "orv_core/ml_service/server_view.hpp"

#include "orv_core/core/state/per_server.hpp"

namespace orv::ml_service {

namespace {

core::PerServer<const ServerView>& views() {
    // Deliberately leaked, so it is never destroyed during interpreter shutdown.
    static auto* all = new core::PerServer<const ServerView>();  // never destroyed
    return *all;
}

std::shared_ptr<const ServerView> take_view(py::handle server) {
    auto view = std::make_shared<ServerView>();
    // Stored as Python truth values.
    view->is_predicting = py::bool_(server.attr("is_predicting"));
    view->mlvh_list = server.attr("mlvh_list");
    view->models_vh = server.attr("models_vh");
    view->rf = server.attr("rf");
    view->vect = server.attr("vect");
    view->log = server.attr("log");
    view->debug = py::bool_(server.attr("debug"));
    // The view is dropped together with the server object it belongs to.
    views().put_while_alive(server, view);
    return view;
}

}  // namespace

void keep_server_view(py::handle server) { take_view(server); }

std::shared_ptr<const ServerView> server_view(py::handle server) {
    std::shared_ptr<const ServerView> view = views().find(server);
    // A server with no kept view has one taken and kept on its first lookup.
    return view ? view : take_view(server);
}

}  // namespace orv::ml_service
