#include "orv_core/analysis/zone_preparation.hpp"

#include <vector>

#include "orv_core/analysis/services.hpp"
#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/pystr.hpp"
#include "orv_core/core/state.hpp"

namespace orv::analysis {

namespace {

std::string b64_preprocessed(const RequestState& st, const std::string& item) {
    return core::utf8(services::zone_b64decode_preprocessing(core::pystr(item), st.log));
}

// The parts of a multipart body, each cut into its header lines and its
// content, made one line each. A body in which the delimiter does not occur
// has no parts: it then goes through the line path like any other body, so
// that declaring a boundary and leaving it out cannot hide the body.
void multipart_items(const RequestState& st, const std::string& z, py::handle boundary,
                     std::vector<std::string>& items) {
    bool ok = true;
    guarded(
        [&] {
            py::object body = st.jdata["body"];
            std::string delim = "--" + core::utf8(boundary);
            if (PyUnicode_Check(body.ptr()) && core::utf8(body).find(delim) == std::string::npos)
                return;
            py::object parts = services::get_boundary_data(body, boundary);
            // Anything but a list of parts (the body text handed back) holds no part.
            if (!py::isinstance<py::list>(parts)) return;
            std::vector<std::string> pieces;
            for (py::handle row : parts)
                for (auto& piece : split_once(core::utf8(row), "\r\n\r\n"))
                    pieces.push_back(std::move(piece));
            for (const auto& piece : pieces) items.push_back(b64_preprocessed(st, flatten_piece(piece)));
        },
        [&](const std::string& err) {
            ok = false;
            st.say("error", "parsing",
                   core::fmt("An error occurred while processing request {} ({}) in zone {} with "
                             "multipart/boundary data: {}",
                             {st.rid, st.vh, z, err}));
        });
    if (ok && st.debug)
        st.say("debug", "parsing",
               core::fmt("Boundary data has been successfully processed for request {} ({})",
                         {st.rid, st.vh}));
}

void line_items(const RequestState& st, const std::string& z, std::vector<std::string>& items) {
    std::string text = core::utf8(st.jdata[py::str(z)]);
    if (!core::is_kv_zone(z)) {
        items.push_back(strip_ws(text));
        return;
    }
    for (const auto& line : split_on(text, "\r\n")) {
        std::string item = b64_preprocessed(st, strip_ws(line));
        if (z == "body" && cp_len(item) > static_cast<size_t>(core::kLimitBody)) {
            for (auto& piece : cut_pieces(item, core::kLimitBody)) items.push_back(std::move(piece));
        } else {
            items.push_back(std::move(item));
        }
    }
}

}  // namespace

py::list prepare_zone(const RequestState& st, const std::string& z, py::handle boundary) {
    std::vector<std::string> items;
    if (z == "body" && truth(boundary)) multipart_items(st, z, boundary, items);
    if (items.empty()) line_items(st, z, items);

    py::list cleaned_in;
    for (const auto& item : items) cleaned_in.append(core::pystr(item));
    py::object cleaned =
        services::ai_data_normalization(cleaned_in, py::str(z), st.log, py::bool_(st.debug));
    std::vector<std::string> texts;
    for (py::handle item : cleaned) texts.push_back(core::utf8(item));

    py::list data_list;
    for (const auto& item : model_items(texts)) data_list.append(core::pystr(item));
    if (st.debug)
        st.say("debug", "parsing",
               core::fmt("Data successfully preprocessed for request {} ({}) in zone {}",
                         {st.rid, st.vh, z}));
    return data_list;
}

}  // namespace orv::analysis
