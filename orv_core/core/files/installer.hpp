#pragma once
// The shared installer: replaces one data file that nginx reads (a list,
// settings or OpenAPI database, the country-code list, a dhparam file, or a
// certificate and its private key) and reloads nginx when it replaced one.
//
// Contract of every installation:
// - the new content is staged in the target's directory, as the target's path
//   followed by ".tmp", and renamed over the target only when its MD5 differs
//   from the installed file's (a missing target counts as empty content, so
//   empty content never creates a file);
// - a failure leaves the installed file (or certificate pair) as it was; no
//   staging file is left behind in any outcome;
// - what follows a replacement (the nginx reload) is owed from before the
//   first rename until it has succeeded, and kept on disk meanwhile
//   (core/files/owed_reload.hpp), so that a stop in between, or a reload that
//   fails, leaves it to the next start; a directory that cannot be synced after the renames is reported
//   through the catch-all message, but the files are in place and what
//   follows a replacement follows;
// - private keys and their staging files are created with mode 0600;
// - nothing is remembered between calls and no lock is taken: concurrent
//   calls must install different targets (the main loop and the country-code
//   thread do);
// - messages go through log_processing; the private key never appears in one.
//
// Messages (level, category):
//   "File {} has been updated" (info, os), once per replaced file;
//   "An error occurred while processing data in nginx_save_data: {}"
//     (error, api), the catch-all: the call then ends without a reload;
//   and those of nginx_reload below.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

namespace orv::core {

namespace py = pybind11;

// As exported: nginx_save_data(t, fdir, fname, data, log) -> None; never
// raises an ordinary error.
// - t "certificate": fdir holds the certificate directory and the key
//   directory (in this order); data is the record {"name", "certificate",
//   "certificate_key"}; installs <name>.crt and <name>.key as one pair: both
//   are staged before either replaces its target, and both replace their
//   targets when either differs (compared certificate with certificate, key
//   with key); when the key cannot replace its target the certificate is
//   put back, so the two targets are both new or both as they were; the two
//   "has been updated" lines and one reload follow a pair in place.
// - t "dhparam": fdir is the dhparam directory; data is the record {"name",
//   "dhparam"}; installs <name>.pem.
// - any other t ("dyn_db", "cc"): installs the text data at fname.
// fname is not used for the two record kinds (the name comes from the
// record). A record name that is empty, ".", "..", absolute, or holds "/", a
// control character (C0, DEL, C1) or a line or paragraph separator (U+2028,
// U+2029) is refused through the catch-all before anything is written.
void nginx_save_data(py::handle t, py::handle fdir, py::handle fname, py::handle data, py::handle log);

// The same installations for C++ callers, which decide themselves what
// follows a replacement: `after`, run once the new files are in place
// (nginx_reload, for files nginx reads); it must not raise, and returns true
// once what the replacement owes is done (false keeps it owed). Each reports
// its failure through the catch-all message.
enum class Installed { Replaced, Unchanged, Failed };
using AfterReplacement = std::function<bool()>;

// One file holding `content` (a database, the country-code list).
Installed install_file(const std::string& target, std::string_view content, const AfterReplacement& after,
                       py::handle log);

// One record of the back end's "certificate" or "dhparam" answer, as parsed
// from its JSON, read as nginx_save_data reads it (the interpreter's errors
// for a missing member or a value of the wrong type; a refused name).
// `dir(i)` is the item's i-th directory: 0 the dhparam directory or the
// certificate directory, 1 the key directory; it throws when the caller has
// none to give.
enum class RecordKind { Certificate, Dhparam };
using ItemDir = std::function<std::string(int)>;
Installed install_record(RecordKind kind, py::handle record, const ItemDir& dir, const AfterReplacement& after,
                         py::handle log);

// The nginx reload step: the status query "service nginx-debug status"
// chooses "service nginx-debug reload" (exit status 0) or
// "service nginx reload" (anything else), then that command runs, both with
// their outputs discarded and each within the command time limit
// (core/processes/process.hpp). Messages (category dyn):
//   "An error occurred while processing nginx-debug service status: {}"
//     (error) when the query cannot be run or outlives the limit; the plain
//     command follows;
//   "Command \"{}\" completed successfully" (info) when the command exits 0;
//   "An error occurred while executing command \"{}\": {}" (error) when it
//     exits otherwise (the text names the exit status), cannot be run or
//     outlives the limit.
// Returns true when the reload command exited 0. Never raises an ordinary
// error. Takes the GIL itself for its messages. Call it without the GIL: the
// commands may take long.
bool nginx_reload(py::handle log);

}  // namespace orv::core
