#pragma once
// How one firewall-API item is synchronized, decided once from its URL and
// its target file: the requests it makes, how its answer is converted, where
// the result is installed and what follows a replacement. Plain C++: the
// callers convert the interpreter's objects before they ask.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::exchange {

// How an answer is converted, by the item it belongs to.
enum class ItemKind {
    Settings,      // "dyn_settings": a literal dictionary into one JSON line per setting
    OpenApi,       // "url", "schemas": JSON, kept as received
    Certificates,  // "certificate": records of certificate pairs
    Dhparams,      // "dhparam": records of dhparam files
    NginxPiece,    // "nginx", "vhost", "upstream": kept as received
    List,          // "dyn_wl", "dyn_bl", "dyn_erl": the success marker taken out
};

// Where the converted answer goes.
enum class Route {
    SharedInstaller,   // a database of the firewall: staged, replaced when its MD5 differs
    WholeReplacement,  // a file nobody else writes: replaced as a whole when it differs, which must exist
    Records,           // each record through the shared installer into the item's directories
};

// What follows a replacement (each replaced record, for the record kinds).
enum class AfterChange { Nothing, ReloadNginx, RestartApiFirewall };

struct ItemPlan {
    ItemKind kind;
    std::string hash_url;      // the item's URL followed by "_hash"
    std::string download_url;  // the item's URL; "?format=nginx" appended for the three pieces
    bool key_as_json;          // the key as the JSON body {"key": ...} (OpenAPI items), else the form field "key"
    bool hash_answer_json;     // the hash answer is JSON (nginx items), else the interpreter's literal syntax
    Route route;
    // The back end's status object (a JSON object with a "status" member, its
    // answer form for errors and "none") is a failed download, never the
    // file's content: for the three nginx pieces.
    bool refuse_status;
    // So is a blank answer (nothing but white space and byte-order marks),
    // for nginx.conf alone: nginx cannot run without its main configuration,
    // while an empty vhost.conf or upstream.conf is valid configuration and
    // the back end's way to clear it.
    bool refuse_blank;
    AfterChange after;
};

// The decisions, tested in the order the exchange has always taken them:
// a target holding "settings.db" is the settings item; then the URL names an
// OpenAPI item ("/get_openapi_"), a record item ("/nginx/get_certificate",
// "/nginx/get_dhparam"), an nginx piece ("/nginx/get_") or else a list. A
// target under "/qwaf/conf/global/db/" goes through the shared installer
// (which reloads nginx after a replacement); others are replaced whole, the
// stored OpenAPI schemas file ("/get_openapi_schemas") followed by a restart
// of the API firewall. `target` is the item's file, absent for the record
// items.
ItemPlan plan_item(std::string_view url, const std::optional<std::string>& target);

// Whether the answer of the hash URL `hash_url` is JSON (the nginx items,
// under "/nginx/get_"), rather than the interpreter's literal syntax.
bool hash_answer_is_json(std::string_view hash_url);

// A path as a caller handed it: converted once, or the error of its
// conversion, kept for the step that needs the path, which reports it in
// its own message (as it would report a path that cannot be opened).
class HandedPath {
public:
    explicit HandedPath(std::string path) : path_(std::move(path)) {}
    static HandedPath unusable(std::string error) {
        HandedPath p{std::string()};
        p.error_ = std::move(error);
        p.usable_ = false;
        return p;
    }
    // The path; throws std::runtime_error with the conversion's error.
    const std::string& path() const;
    std::optional<std::string> if_usable() const { return usable_ ? std::optional(path_) : std::nullopt; }

private:
    std::string path_, error_;
    bool usable_ = true;
};

// Where an item is installed: its file (the single-file kinds), and its
// directories (the record kinds: the dhparam directory, or the certificate
// directory and then the key directory). `shown` is the file as messages
// name it.
struct ItemTargets {
    HandedPath file;
    std::string shown;
    std::vector<HandedPath> dirs;

    // The targets of a C++ caller, whose paths need no conversion.
    static ItemTargets of(const std::optional<std::string>& file, const std::vector<std::string>& dirs);
};

}  // namespace orv::exchange
