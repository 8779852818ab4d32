/*
 * Handles a management request that carries a command. The sender proves it knows the server's key
 * by sending that key's SHA-1 hex digest, and the command must be one of two exact texts; only
 * then is it run through the service manager. A key mismatch is logged within the server's rate
 * for connection failures, and an unlisted command is logged with its text shortened. The
 * nginx-debug check and the run itself are each guarded, so their errors become log lines, and a
 * nonzero exit status is reported as an error.
 */
#include "orv_core/management/nginx_command.hpp"

#include <openssl/crypto.h>

#include <array>
#include <string>

#include "orv_core/core/host/host_commands.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/state/message_rate.hpp"
#include "orv_core/core/text/digest.hpp"

namespace orv::management {

namespace {

// Only whole-text matches count: a listed command with extra arguments, spaces or a different case
// is refused.
constexpr std::array<std::string_view, 2> kCmdListAllow = {"service nginx reload", "service nginx restart"};

constexpr std::string_view kKeyMismatch =
    "An error occurred during key validation: the hash from the keys does not match";

bool allowed(py::handle r_cmd) {
    // A command that is not a text (a number, None, a list) is refused rather than converted.
    if (!PyUnicode_Check(r_cmd.ptr())) return false;
    std::string cmd = core::utf8(r_cmd);
    for (auto entry : kCmdListAllow)
        if (cmd == entry) return true;
    return false;
}

}  // namespace

bool same_digest(std::string_view a, std::string_view b) {
    // The length of a digest is no secret; its content is.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void handle_command(const py::dict& jdata, const py::object& server, const py::object& log) {
    auto msg = [&](const char* level, const std::string& text) { core::log_msg(log, level, "mgmt", text); };
    msg("info", "Nginx reload/restart request received from Quelvar WAF");
    py::object r_key_sha1 = jdata[py::str("lic_key_sha1")];
    py::object r_cmd = jdata[py::str("command")];
    // The received digest must equal this one byte for byte, lengths included.
    const std::string l_key_sha1 = core::sha1_hex(core::encoded(server.attr("key")));  // str.encode(): strict UTF-8

    if (!PyUnicode_Check(r_key_sha1.ptr()) || !same_digest(core::utf8(r_key_sha1), l_key_sha1)) {
        // Any client can send this as often as it connects.
        core::log_connection_failure(server, log, "error", "mgmt", kKeyMismatch,
                                     [] { return std::string(kKeyMismatch); });
        return;
    }
    // The key is checked first, so only a client that holds the key learns that its command is not
    // on the list.
    if (!allowed(r_cmd)) {
        msg("error", core::fmt("An error occurred while checking the command: command \"{}\" not in the allowed list",
                               {core::shortened(py::str(r_cmd))}));
        return;
    }

    // r_cmd is known here to be one of the listed texts; cmd may still be rewritten for
    // nginx-debug below.
    std::string cmd = core::utf8(r_cmd);
    core::guarded(
        [&] {
            // The inner guard turns a failed nginx-debug status check into a log line only; the
            // command then runs in its listed form.
            core::guarded([&] { if (core::nginx_debug_running()) cmd = core::nginx_debug_form(cmd); },
                          [&](const std::string& error) {
                              msg("error", core::fmt("An error occurred while processing nginx-debug service status: {}",
                                                     {error}));
                          });
            msg("info", core::fmt("Command \"{}\" received from Quelvar WAF", {cmd}));
            int status = core::run_service_command(cmd);
            // A command that failed is reported as such, never as completed.
            if (status != 0)
                msg("error", core::fmt("An error occurred while executing command \"{}\": {}",
                                       {cmd, core::nonzero_exit_text(core::command_words(cmd), status)}));
            else
                msg("info", core::fmt("Command \"{}\" completed successfully", {cmd}));
        },
        [&](const std::string& error) {
            // Reached when running the command throws; cmd holds whatever form it had by then,
            // nginx-debug's included.
            msg("error", core::fmt("An error occurred while executing command \"{}\": {}", {cmd, error}));
        });
}

}  // namespace orv::management
