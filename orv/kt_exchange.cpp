#include "orv/kt_exchange.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/answer_limits.hpp"
#include "orv_core/core/base64.hpp"
#include "orv_core/core/files.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/protocol.hpp"
#include "orv_core/core/settings.hpp"
#include "orv_core/core/text.hpp"
#include "orv_core/core/shared_calls.hpp"

namespace orv::service {

namespace {

bool success(py::handle response) {
    return core::http::is_success_status(response.attr("status_code").cast<long>());
}

// One GET of the cycle's session, its answer bounded by `max_answer_bytes`.
py::object get(py::handle session, const std::string& url, const Service& s, py::handle cookie,
               long long max_answer_bytes) {
    session.attr("max_answer_bytes") = max_answer_bytes;
    return session.attr("get")(url, py::arg("cookies") = cookie, py::arg("headers") = s.headers,
                               py::arg("proxies") = s.fw.api_proxy,
                               py::arg("timeout") = core::settings().api_timeout);
}

void say_receiving_error(const Service& s, const std::string& url, const std::string& what,
                         std::string_view category) {
    say(s.log, "error", category, core::fmt("An error occurred while receiving data from {}: {}", {url, what}));
}

// The table's columns: the seven zones and the host, whatever the records
// held (an empty download included), so that the workers find every column.
py::object records_table(py::handle records) {
    py::object table = core::interp::pandas_data_frame(records);
    py::list columns;
    for (auto z : core::kZones) columns.append(py::str(z.data(), z.size()));
    columns.append("vhost");
    for (py::handle c : columns)
        if (!py::bool_(table.attr("columns").attr("__contains__")(c))) table.attr("__setitem__")(c, py::none());
    return table;
}

// kt.json: the text written, then read back as a JSON array of records.
void write_text(const std::string& path, py::handle text) {
    py::object encoding = core::interp::locale_getpreferredencoding(false);
    core::StagedFile(path, std::string(py::bytes(text.attr("encode")(encoding)))).commit();
}

py::object read_records(const std::string& path) {
    py::object records = core::interp::json_loads_within(read_text(path), core::answers::kKtDataParse);
    bool ok = PyList_Check(records.ptr());
    if (ok)
        for (py::handle r : records) ok = ok && PyDict_Check(r.ptr());
    if (!ok) throw std::runtime_error(path + " does not hold a JSON array of records");
    return records;
}

// Downloads and publishes the data when its hash is new; the hash is kept
// only once the download has been published. A hash whose download failed
// waits for its next attempt; any other new hash downloads at once.
void exchange_data(Service& s, py::handle session, py::handle cookie) {
    const std::string& hash_uri = s.uris.get_kt_hash_uri;
    const std::string& data_uri = s.uris.get_kt_data_uri;
    std::string kt_hash;  // "" when the hash request failed
    core::guarded(
        [&] {
            py::object r = get(session, hash_uri, s, cookie, core::answers::kKtHashBytes);
            if (success(r))
                kt_hash = core::utf8(r.attr("text"));
            else
                say_receiving_error(s, hash_uri, core::str_of(py::repr(r)), "api");
        },
        [&](const std::string& err) {
            say_receiving_error(s, hash_uri, err, core::http::error_category(err, "api"));
        });

    bool attempted = false, published = false;
    core::guarded(
        [&] {
            if (kt_hash == s.kt_hashes.kept()) {
                if (s.conf.debug)
                    say(s.log, "debug", "api", "The exported FP data from Quelvar WAF KT has not changes");
                return;
            }
            if (s.kt_hashes.held(s.cycle) == kt_hash) return;
            attempted = true;
            if (s.conf.debug)
                say(s.log, "debug", "api",
                    core::fmt("The exported FP data modified: current: {}, previous: {}",
                              {core::shortened(kt_hash), core::shortened(s.kt_hashes.kept())}));
            py::object r = get(session, data_uri, s, cookie, core::answers::kKtDataBytes);
            if (!success(r)) {
                say_receiving_error(s, data_uri, core::str_of(py::repr(r)), "api");
                return;
            }
            py::object text = py::str("[]");
            py::bytes body = r.attr("content");
            std::string raw = body;
            if (!raw.empty()) {
                py::object decoded = body.attr("decode")("utf-8");
                if (py::bool_(bound("is_base64")(decoded)))
                    text = py::bytes(core::b64decode_lenient(raw)).attr("decode")("utf-8");
            }
            bool saved = true;
            core::guarded([&] { write_text(s.paths.kt_fname, text); },
                          [&](const std::string& err) {
                              saved = false;
                              say(s.log, "error", "os",
                                  core::fmt("An error occurred during saving data to {}: {}", {s.paths.kt_fname, err}));
                          });
            bound("update_kt_data_df")(records_table(read_records(s.paths.kt_fname)));
            published = saved;
        },
        [&](const std::string& err) {
            say_receiving_error(s, data_uri, err, core::http::error_category(err, "api"));
        });
    if (published)
        s.kt_hashes.installed(kt_hash);
    else if (attempted)
        s.kt_hashes.failed(kt_hash, s.cycle);
}

// Takes every record waiting on q_kt into kt_records and hands them to one
// new sender thread. Records stay in kt_records until a thread has taken them.
void send_records(Service& s, py::handle cookie) {
    py::object q_kt = bound("q_kt");
    while (!py::bool_(core::shared_call(q_kt, "empty"))) {
        core::guarded(
            [&] {
                py::object item = core::shared_call(q_kt, "get");
                if (py::bool_(item)) s.kt_records.append(item);
            },
            [&](const std::string& err) {
                say(s.log, "error", "api",
                    core::fmt("An error occurred while processing data from Quelvar WAF KT queue: {}", {err}));
            });
    }
    if (py::len(s.kt_records) == 0) return;
    py::list batch = s.kt_records;
    py::tuple args = py::make_tuple(batch, s.uris.set_kt_data_uri, s.fw.api_proxy, s.headers, cookie, s.log,
                                    s.debug());
    py::object thread = core::interp::threading_thread(py::arg("target") = bound("kt_sender"), py::arg("args") = args);
    thread.attr("start")();
    s.kt_records = py::list();
}

}  // namespace

void exchange_kt(Service& s) {
    core::guarded(
        [&] {
            py::object session = bound("init_session")();
            py::dict cookie;
            cookie["key"] = s.fw.key;
            exchange_data(s, session, cookie);
            send_records(s, cookie);
        },
        [&](const std::string& err) {
            say(s.log, "error", "api", core::fmt("An error occurred while interacting with Quelvar WAF KT: {}", {err}));
        });
}

}  // namespace orv::service
