#pragma once
// Settings the service leaves to its operator, with their defaults in one place.
// The main program fills them from orv.conf at start-up; tests adjust them.
// Time limits set from the interpreter are checked there (NaN and negative
// values refused, longer ones cut to kMaxTimeLimit).
#include <optional>
#include <string>
#include <vector>

namespace orv::core {

struct Settings {
    // Host of the geolocation services (GeoIP look-up and country-code list).
    std::string geo_host = "geo.quelvar.com";
    // Token sent to the geolocation services; no built-in value.
    std::string geo_token;
    // The memcached server of the GeoIP cache.
    std::string memcached_host = "127.0.0.1";
    int memcached_port = 11211;
    // CA bundle for outgoing TLS; empty means the system's default store.
    std::string ca_file;
    // Where the inspection client replays requests: the API firewall.
    std::string api_host = "127.0.0.1";
    int api_port = 5102;
    // The host's memory figures (MemAvailable), as psutil reads them.
    std::string meminfo_file = "/proc/meminfo";
    // The longest request the analysis server reads; a longer one is
    // answered with the error reply without being read further.
    long long max_request_bytes = 64LL << 20;
    // What all connections of the analysis server hold together at most:
    // each its thread, and its request as it is read, decoded, parsed and
    // handed to its worker (counted before each step, for what it holds
    // then). Three quarters of it hold the largest request, 64 MiB of base64
    // zones, at its costliest step (its text beside its buffer or its
    // parse). A connection past it gets the error reply; read when the
    // server is made.
    long long max_held_bytes = 384LL << 20;
    // The longest request the management server reads: its commands and
    // GeoIP requests are a few hundred bytes.
    long long mgmt_max_request_bytes = 1LL << 20;
    // What all connections of the management server hold together at most:
    // each its thread, its request and the request's parse, and a GeoIP
    // look-up while one runs. A connection past it is answered with the
    // default reply; read when the server is made. Sized for the look-ups of
    // the firewall's ordinary rate against a slow service (219 at once, 300
    // a second that each take 0.73 s), idle connections and long requests
    // holding no more than they did in 32 MiB (management/admission.hpp).
    long long mgmt_max_held_bytes = 48LL << 20;
    // How long a request whose text ends with "}" but is still unfinished
    // (the "}" closed a string's text or an inner object at a read boundary)
    // waits for more before it is taken as complete.
    double frame_settle_wait = 2.0;
    // How long a connection of either server may stay silent before the
    // first byte of its request (never less than frame_settle_wait): the
    // firewall sends its request as soon as it has connected, and a
    // connection that sends nothing holds a descriptor and a thread.
    double first_byte_timeout = 5.0;
    // The longest answer body (decoded) the HTTP client accepts from the back
    // end and the geolocation services; a longer one fails the request. The
    // model exchange's answer has its own bound, from model_archive_limit.
    long long max_answer_bytes = 64LL << 20;
    // Time-out toward the firewall API and its event collector: connecting,
    // each wait for answer data, and the span over which an answer that has
    // begun must keep coming at http::kMinTransferRate.
    double api_timeout = 30.0;
    // The whole of one request to the firewall API, KT or the event
    // collector, its redirects included (0: none). None by default: a
    // request is bounded by its progress and its answer's bound, so that a
    // slow but steady link completes a large item while a back end that
    // trickles its answer is still cut.
    double api_total_timeout = 0.0;
    // Bound of one KT upload attempt as a whole (connecting takes at most
    // api_timeout of it).
    double kt_request_timeout = 120.0;
    // The most that training records waiting for KT may hold while KT
    // refuses or answers slowly; past it the oldest are dropped.
    long long kt_backlog_bytes = 64LL << 20;
    // The most that log records the main process has taken and the log file
    // has not yet may hold (a stalled disk, a slow network volume); past it
    // further records are dropped and counted. Read when the log's reader
    // starts.
    long long log_backlog_bytes = 64LL << 20;
    // The most KT sender threads at once, each with one upload at a time.
    // Their number follows the records waiting (one for every eight): up to
    // 256 records a second against a KT that answers in 0.25 s, five times
    // the 50 a second of a busy firewall. An outage of KT keeps one.
    int kt_senders = 64;
    // Longest wait for a host command (an nginx reload, a service's status
    // or restart): past it the command is killed and counts as failed.
    double command_timeout = 120.0;
    // The longest the manager of the shared state (ns, q_kt, q_ec) may leave
    // a call unanswered; past it the call fails and the service takes the
    // manager for lost. Not scaled by wait_scale: a limit shortened with the
    // other waits would take an ordinary pause of a busy host for a lost
    // manager.
    double shared_state_timeout = 10.0;
    // Multiplies every fixed wait of the service (1 in production); tests
    // shorten the 3-s, 5-s and 10-s waits with it.
    double wait_scale = 1.0;
    // The configuration base directory; empty: the host's fixed one
    // ("/etc/nginx/qwaf", "/usr/local/etc/nginx/qwaf" on FreeBSD). A scratch
    // run points it elsewhere; keep "qwaf" as its last component, since the
    // synchronization recognises the database files by "/qwaf/conf/global/db/".
    std::string conf_base_dir;
    // Directory of the service's log file orv.log; it must exist.
    std::string log_dir = "/var/log/qwaf";
    // Most bytes that one model archive may write into the models directory.
    long long model_archive_limit = 2LL << 30;

    // Settings that no longer have an effect, kept so that a launcher that
    // still sets one starts as before: what it set (nothing when unset).
    // The whole model request, the archive's download included: the model
    // exchange is bounded by its progress and model_archive_limit now.
    std::optional<double> model_request_timeout;
};

Settings& settings();

// For each setting without effect that has been set, the warning the main
// program writes once at its start.
std::vector<std::string> settings_without_effect();

// The URLs of the geolocation services, ending in "?" for the query; built
// from geo_host at each call, since the configuration file may set it after
// the module was imported.
std::string geoip_api_uri();
std::string geocc_api_uri();

}  // namespace orv::core
