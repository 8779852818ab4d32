/*
 * Derives the installation identifier and writes the nginx include file. installation_id hashes
 * the uuid file's text with MD5 and falls back to "UUID-ERROR" on failure. write_include_file
 * stages and commits the include lines and calls self_restart if that fails.
 */
#include "orv/identity.hpp"

#include "orv/runtime.hpp"
#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"
#include "orv_core/core/text/digest.hpp"

namespace orv::service {


std::string installation_id(const std::string& uuid_file, py::handle log) {
    std::string uuid = "UUID-ERROR";
    core::guarded(
        [&] {
            // uuid is assigned only after reading and hashing succeed, so any failure leaves
            // "UUID-ERROR".
            uuid = core::md5_hex(core::utf8(read_text(uuid_file)));
        },
        [&](const std::string& err) {
            say(log, "error", "os", core::fmt("An error occurred while processing UUID: {}", {err}));
        });
    return uuid;
}

std::string include_file_text(const Layout& l) {
    return "include " + l.nginx_file + ";\n" +                      //
           "include " + l.nginx_vhost_file + ";\n" +                //
           "include " + l.nginx_upstream_file + ";\n" +             //
           core::path_join("include " + l.nginx_ssl_dir, "dhparam/*.pem;") + "\n" +  //
           core::path_join("include " + l.nginx_ssl_dir, "certs/*.crt;") + "\n" +    //
           core::path_join("include " + l.nginx_ssl_dir, "private/*.key;");
}

void write_include_file(const Layout& l, py::handle log) {
    // failure_of catches any error from staging or committing and yields its message.
    if (auto err = core::failure_of([&] { core::StagedFile(l.nginx_inc_file, include_file_text(l)).commit(); })) {
        say(log, "fatal", "os", core::fmt("An error occurred while creating file {}: {}", {l.nginx_inc_file, *err}));
        self_restart(log, "info");
    }
}

}  // namespace orv::service
