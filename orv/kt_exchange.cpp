#include "orv/kt_exchange.hpp"

#include "orv/kt_table.hpp"
#include "orv/runtime.hpp"
#include "orv_core/core/bounds/answer_limits.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/http/session.hpp"
#include "orv_core/core/interp/bounded_parse.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/settings/settings.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/record_tally.hpp"
#include "orv_core/core/state/shared_calls.hpp"
#include "orv_core/core/text/base64.hpp"
#include "orv_core/core/text/text.hpp"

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

// kt.json: the text written, then read back as a JSON array of records.
void write_text(const std::string& path, py::handle text) {
    py::object encoding = core::interp::locale_getpreferredencoding(false);
    core::StagedFile(path, std::string(py::bytes(text.attr("encode")(encoding)))).commit();
}

// The text kt.json receives from a data answer: the JSON its base64 body
// holds, or "[]" when the body is empty or no base64 text. The body is
// tested in place: base64 is ASCII, so a body that passes is UTF-8 text.
py::object exported_text(py::handle response) {
    py::bytes body = response.attr("content");
    std::string_view raw(PyBytes_AS_STRING(body.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(body.ptr())));
    if (raw.empty()) return py::str("[]");
    if (!core::is_base64(raw)) {
        body.attr("decode")("utf-8");  // a body that is no UTF-8 text fails the download
        return py::str("[]");
    }
    return py::bytes(core::b64decode_lenient(raw)).attr("decode")("utf-8");
}

py::object read_records(const std::string& path) {
    py::object records = core::interp::json_loads_within(read_text(path), core::answers::kKtDataParse);
    bool ok = PyList_Check(records.ptr());
    if (ok)
        for (py::handle r : records) ok = ok && PyDict_Check(r.ptr());
    if (!ok) throw std::runtime_error(path + " does not hold a JSON array of records");
    return records;
}

// Publishes the table of `records`; the members it does not read are
// counted once for the whole export.
void publish(const Service& s, py::object records) {
    KtTable t = kt_table(records);
    records = py::object();
    if (t.dropped > 0)
        say(s.log, "warn", "api",
            core::fmt("The exported FP data from Quelvar WAF KT: {} record members other than the host and "
                      "the zones have been dropped",
                      {std::to_string(t.dropped)}));
    bound("update_kt_data_df")(t.table);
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
            bool saved = true;
            {
                // The answer and its decoded forms end here, before the
                // records are parsed.
                py::object r = get(session, data_uri, s, cookie, core::answers::kKtDataBytes);
                if (!success(r)) {
                    say_receiving_error(s, data_uri, core::str_of(py::repr(r)), "api");
                    return;
                }
                py::object text = exported_text(r);
                core::guarded([&] { write_text(s.paths.kt_fname, text); },
                              [&](const std::string& err) {
                                  saved = false;
                                  say(s.log, "error", "os",
                                      core::fmt("An error occurred during saving data to {}: {}",
                                                {s.paths.kt_fname, err}));
                              });
            }
            publish(s, read_records(s.paths.kt_fname));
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

void say_dropped(const Service& s, size_t dropped) {
    if (dropped == 0) return;
    say(s.log, "warn", "api",
        core::fmt("The training records waiting for Quelvar WAF KT passed {} bytes: the {} oldest have been dropped",
                  {std::to_string(core::settings().kt_backlog_bytes), std::to_string(dropped)}));
}

// The records the senders gave up since the last cycle, each already said
// with its reason, counted once a cycle as the bound's drops are.
void say_given_up(Service& s) {
    const size_t given_up = s.kt_records.take_given_up();
    if (given_up == 0) return;
    say(s.log, "warn", "api",
        core::fmt("The training records for Quelvar WAF KT given up since the last cycle: {} ({} since the start)",
                  {std::to_string(given_up), std::to_string(kt_records_given_up())}));
}

// Takes every record waiting on q_kt into the backlog, behind the records
// that still wait for KT (kept there should the drain fail), and has them
// sent.
void send_records(Service& s, py::handle cookie) {
    py::object q_kt = bound("q_kt");
    size_t dropped = 0, taken = 0;
    try {
        while (!py::bool_(core::shared_call(q_kt, "empty"))) {
            core::guarded(
                [&] {
                    py::object item = core::shared_call(q_kt, "get");
                    core::record_taken();
                    if (!py::bool_(item)) return;
                    dropped += s.kt_records.add(item);
                    ++taken;
                },
                [&](const std::string& err) {
                    say(s.log, "error", "api",
                        core::fmt("An error occurred while processing data from Quelvar WAF KT queue: {}", {err}));
                });
        }
    } catch (...) {
        say_dropped(s, dropped);
        say_given_up(s);
        throw;
    }
    say_dropped(s, dropped);
    say_given_up(s);
    if (taken > 0 && s.conf.debug) say(s.log, "debug", "ml", exchange::kKtPreparing);
    s.kt_records.send(exchange::kt_target(py::str(s.uris.set_kt_data_uri), s.fw.api_proxy, s.headers, cookie), s.log);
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
