#include "orv_core/analysis/zone_preparation.hpp"

#include <variant>
#include <vector>

#include "orv_core/analysis/zone_items.hpp"
#include "orv_core/core/bounds/protocol.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/normalization/base64_decode.hpp"
#include "orv_core/normalization/model_input.hpp"
#include "orv_core/normalization/multipart.hpp"

namespace orv::analysis {

namespace {

// The parts of a multipart body, each cut into its header lines and its
// content, made one line each. A body in which the delimiter does not occur
// has no parts: it then goes through the line path like any other body, so
// that declaring a boundary and leaving it out cannot hide the body.
void multipart_items(const RequestState& st, const std::string& z, const std::string& boundary,
                     std::vector<std::string>& items) {
    bool ok = true;
    guarded(
        [&] {
            std::string body = core::utf8(st.jdata["body"]);
            if (body.find("--" + boundary) == std::string::npos) return;
            auto parts = normalization::get_boundary_data(body, boundary);
            // The body text handed back in place of a list holds no part.
            auto* list = std::get_if<std::vector<std::string>>(&parts);
            if (!list) return;
            std::vector<std::string> pieces;
            for (const auto& row : *list)
                for (auto& piece : split_once(row, "\r\n\r\n")) pieces.push_back(std::move(piece));
            for (const auto& piece : pieces)
                items.push_back(normalization::zone_b64decode_preprocessing(flatten_piece(piece)));
        },
        [&](const std::string& err) {
            ok = false;
            st.fail("error", "parsing", "An error occurred while processing request {} ({}) in zone {} with "
                    "multipart/boundary data: {}",
                    {st.rid, st.vh, z, err});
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
        std::string item = normalization::zone_b64decode_preprocessing(strip_ws(line));
        if (z == "body" && core::code_points(item) > static_cast<size_t>(core::kLimitBody)) {
            for (auto& piece : cut_pieces(item, core::kLimitBody)) items.push_back(std::move(piece));
        } else {
            items.push_back(std::move(item));
        }
    }
}

}  // namespace

py::list prepare_zone(const RequestState& st, const std::string& z, const std::string& boundary) {
    std::vector<std::string> items;
    if (z == "body" && !boundary.empty()) multipart_items(st, z, boundary, items);
    if (items.empty()) line_items(st, z, items);
    normalization::ai_data_normalization(items, z);

    py::list data_list;
    for (const auto& item : model_items(items)) data_list.append(core::pystr(item));
    if (st.debug)
        st.say("debug", "parsing",
               core::fmt("Data successfully preprocessed for request {} ({}) in zone {}",
                         {st.rid, st.vh, z}));
    return data_list;
}

}  // namespace orv::analysis
