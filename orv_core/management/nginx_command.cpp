#include "orv_core/management/nginx_command.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "orv_core/core/guard.hpp"
#include "orv_core/core/log.hpp"
#include "orv_core/core/process.hpp"
#include "orv_core/core/pystr.hpp"
#include "orv_core/core/text.hpp"

namespace orv::management {

namespace {

constexpr std::array<std::string_view, 2> kCmdListAllow = {"service nginx reload", "service nginx restart"};

bool allowed(py::handle r_cmd) {
    if (!PyUnicode_Check(r_cmd.ptr())) return false;
    std::string cmd = core::utf8(r_cmd);
    for (auto entry : kCmdListAllow)
        if (cmd == entry) return true;
    return false;
}

// str.encode() of the access key: strict UTF-8.
std::string key_bytes(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        throw py::attribute_error(std::string("'") + Py_TYPE(key.ptr())->tp_name + "' object has no attribute 'encode'");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

std::vector<std::string> words(const std::string& cmd) {
    const std::u32string text = core::to_u32(cmd);
    std::vector<std::string> out;
    for (auto w : core::split_ws(text)) out.push_back(core::to_utf8(w));
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string key_digest(std::string_view key) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool same_digest(std::string_view a, std::string_view b) {
    // The length of a digest is no secret; its content is.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void handle_command(const py::dict& jdata, const py::object& server, const py::object& log) {
    auto msg = [&](const char* level, const std::string& text) { core::log_msg(log, level, "mgmt", text); };
    msg("info", "Nginx reload/restart request received from Quelvar WAF");
    py::object r_key_sha1 = jdata[py::str("lic_key_sha1")];
    py::object r_cmd = jdata[py::str("command")];
    const std::string l_key_sha1 = key_digest(key_bytes(server.attr("key")));

    if (!PyUnicode_Check(r_key_sha1.ptr()) || !same_digest(core::utf8(r_key_sha1), l_key_sha1)) {
        msg("error", "An error occurred during key validation: the hash from the keys does not match");
        return;
    }
    if (!allowed(r_cmd)) {
        msg("error", core::fmt("An error occurred while checking the command: command \"{}\" not in the allowed list",
                               {core::str_of(r_cmd)}));
        return;
    }

    std::string cmd = core::utf8(r_cmd);
    core::guarded(
        [&] {
            core::guarded(
                [&] {
                    if (core::command_runner()({"service", "nginx-debug", "status"}) == 0)
                        replace_all(cmd, "nginx", "nginx-debug");
                },
                [&](const std::string& error) {
                    msg("error", core::fmt("An error occurred while processing nginx-debug service status: {}", {error}));
                });
            msg("info", core::fmt("Command \"{}\" received from Quelvar WAF", {cmd}));
            int status = core::command_runner()(words(cmd));
            // A command that failed is reported as such, never as completed.
            if (status != 0)
                msg("error", core::fmt("An error occurred while executing command \"{}\": exit status {}",
                                       {cmd, std::to_string(status)}));
            else
                msg("info", core::fmt("Command \"{}\" completed successfully", {cmd}));
        },
        [&](const std::string& error) {
            msg("error", core::fmt("An error occurred while executing command \"{}\": {}", {cmd, error}));
        });
}

}  // namespace orv::management
