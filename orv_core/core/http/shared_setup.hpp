#pragma once
// Inside the HTTP client: what every transfer would otherwise build anew,
// built once in the process and shared by all sessions.
//
// - The TLS trust store of each CA source (a named bundle, or the system's
//   bundle and directory that libcurl names by default): read into an
//   OpenSSL store on first use and read again when the bundle's content or
//   the directory changes, handed to each TLS connection through libcurl's
//   SSL_CTX callback in place of libcurl's own loading. The content is known
//   by its digest, compared whenever the file's state (identity, size,
//   modification and change times) could hide a change: when it differs,
//   and while the file's times are too recent to tell a later write apart. Loading the system's bundle takes a few
//   milliseconds and about a megabyte: every transfer loading it anew made
//   each of many concurrent requests (GeoIP look-ups) cost that much. A
//   source that cannot be read into a store is left to libcurl's own
//   loading, which fails with its usual error.
// - The host-name cache (libcurl's share of DNS data), so that requests to
//   the same host do not each resolve it.
//
// Neither carries anything of a session: cookies, connections and TLS
// sessions stay each session's own.
//
// In a child process made by fork both are built anew on first use there:
// the parent's may have been locked by one of its threads at the fork.
// Reading and freeing a store run in a core::TlsSection.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace orv::core::http::detail {

// Reads libcurl's defaults for the system's store, once in the process
// (global_init calls it, before any thread makes a request); the shared
// parts are made on first use.
void init_shared_setup();

// What a transfer needs from the shared set-up; it keeps the trust store
// alive while the transfer runs.
class SharedSetup {
public:
    // Sets on `easy` (after curl_easy_reset) the host-name cache and, when
    // `verify` (a TLS connection to be verified), the trust store of
    // `ca_file` (empty: the system's), until the transfer has run.
    SharedSetup(CURL* easy, bool verify, const std::string& ca_file);
    ~SharedSetup();
    SharedSetup(const SharedSetup&) = delete;
    SharedSetup& operator=(const SharedSetup&) = delete;

    struct Store;

private:
    CURL* easy_;
    std::shared_ptr<const Store> store_;
};

}  // namespace orv::core::http::detail
