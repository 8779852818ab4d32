#pragma once
// The interpreter's own facilities, in one place: every function or class of
// an interpreter module that the C++ code calls is named here and looked up
// through one caching pattern. Where a caller holds plain texts, a wrapper
// with a plain C++ signature does the conversions and takes the GIL itself.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::core::interp {

namespace py = pybind11;

// module.name, looked up on first use and kept for the life of the process:
// never released, so no interpreter object is freed after the interpreter
// has finished. The first lookup may import, which can let other threads
// run; no C++ lock is held across it. Needs the GIL.
class Facility {
public:
    constexpr Facility(const char* module, const char* name) : module_(module), name_(name) {}
    Facility(const Facility&) = delete;
    Facility& operator=(const Facility&) = delete;

    const py::object& get();
    template <class... Args>
    py::object operator()(Args&&... args) {
        return get()(std::forward<Args>(args)...);
    }

private:
    const char* module_;
    const char* name_;
    py::gil_safe_call_once_and_store<py::object> store_;
};

// The facilities, by module.
extern Facility ast_literal_eval;        // ast.literal_eval
extern Facility builtins_sum;            // sum
extern Facility codecs_decode;           // codecs.decode
extern Facility encodings_aliases;       // encodings.aliases.aliases (the table of codec aliases)
extern Facility html_unescape_fn;        // html.unescape
extern Facility json_dumps_fn;           // json.dumps
extern Facility json_loads_fn;           // json.loads
extern Facility jsonref_json_ref;        // jsonref.JsonRef (the class)
extern Facility jsonref_json_ref_error;  // jsonref.JsonRefError (the class)
extern Facility jsonref_loads;           // jsonref.loads
extern Facility numpy_array;             // numpy.array
extern Facility pandas_data_frame;       // pandas.DataFrame (the class)
extern Facility numpy_where;             // numpy.where
extern Facility pandas_isna;             // pandas.isna
extern Facility logging_log_record;      // logging.LogRecord (the class)
extern Facility logging_make_log_record; // logging.makeLogRecord
extern Facility pickle_loads;            // pickle.loads
extern Facility pickle_dumps;            // pickle.dumps
extern Facility queue_empty;             // queue.Empty (the class)
extern Facility os_fork;                 // os.fork
extern Facility multiprocessing_fork_process;  // multiprocessing.context.ForkProcess (the class)
extern Facility multiprocessing_flush_std_streams;  // multiprocessing.util._flush_std_streams
extern Facility multiprocessing_afterfork_registry;  // multiprocessing.util._afterfork_registry
extern Facility multiprocessing_base_proxy;          // multiprocessing.managers.BaseProxy (the class)
extern Facility multiprocessing_connection;          // multiprocessing.connection.Connection (the class)
extern Facility multiprocessing_answer_challenge;    // multiprocessing.connection.answer_challenge
extern Facility multiprocessing_deliver_challenge;   // multiprocessing.connection.deliver_challenge
extern Facility multiprocessing_convert_to_error;    // multiprocessing.managers.convert_to_error
extern Facility multiprocessing_forking_pickler;     // multiprocessing.reduction.ForkingPickler (the class)
extern Facility multiprocessing_current_process;     // multiprocessing.current_process
extern Facility gc_freeze;               // gc.freeze
extern Facility socketserver_threads;    // socketserver._Threads (the class)
extern Facility socketserver_tcp_server;        // socketserver.TCPServer (the class)
extern Facility socketserver_threading_mixin;   // socketserver.ThreadingMixIn (the class)
extern Facility socketserver_base_request_handler;  // socketserver.BaseRequestHandler (the class)
extern Facility keyword_kwlist;          // keyword.kwlist
extern Facility builtins_namespace;      // builtins.__dict__
extern Facility threadpoolctl_threadpool_limits;  // threadpoolctl.threadpool_limits
extern Facility multiprocessing_run_after_forkers;  // multiprocessing.util._run_after_forkers
extern Facility types_simple_namespace;  // types.SimpleNamespace (the class)
extern Facility threading_thread;        // threading.Thread (the class)
extern Facility unidecode_fn;            // unidecode.unidecode
extern Facility url_normalize_fn;        // url_normalize.url_normalize
extern Facility warnings_filterwarnings; // warnings.filterwarnings
// Those of the main program (the orv module).
extern Facility builtins_int;                    // int (the class)
extern Facility configparser_raw_config_parser;  // configparser.RawConfigParser
extern Facility locale_getpreferredencoding;     // locale.getpreferredencoding
extern Facility logging_formatter;               // logging.Formatter
extern Facility logging_get_logger;              // logging.getLogger
extern Facility logging_info;                    // logging.INFO
extern Facility logging_rotating_file_handler;   // logging.handlers.RotatingFileHandler
extern Facility logutils_queue_handler;          // logutils.queue.QueueHandler
extern Facility logutils_queue_listener;         // logutils.queue.QueueListener
extern Facility multiprocessing_get_context;     // multiprocessing.get_context
extern Facility multiprocessing_sync_manager;    // multiprocessing.managers.SyncManager
extern Facility signal_default_int_handler;      // signal.default_int_handler
extern Facility signal_getsignal;                // signal.getsignal
extern Facility signal_sig_dfl;                  // signal.SIG_DFL
extern Facility signal_signal;                   // signal.signal
extern Facility threading_current_thread;        // threading.current_thread
extern Facility threading_main_thread;           // threading.main_thread
extern Facility traceback_print_exception;       // traceback.print_exception

// unidecode.unidecode(text)
std::string unidecode(std::string_view text);
// url_normalize.url_normalize(url) with its default options.
std::string url_normalize(std::string_view url);
// codecs.decode(bytes, "unicode_escape") of raw bytes. Throws
// py::error_already_set on failure.
std::string unicode_escape_decode(std::string_view bytes);
// html.unescape(text)
std::string html_unescape(std::string_view text);
// ast.literal_eval(text); throws py::error_already_set on failure.
py::object literal_eval(std::string_view text);
// json.loads(text); throws py::error_already_set on failure.
py::object json_loads(std::string_view text);
// json.dumps(value) with the interpreter's defaults.
std::string json_dumps(py::handle value);
// "idna" codec: text.encode("idna").decode(); throws on failure.
std::string idna_encode(std::string_view text);
// threading.current_thread() is threading.main_thread(). Needs the GIL.
bool in_main_thread();
// The descriptors of sys.stdin, sys.stdout and sys.stderr, those that have
// one (a test runner's capture puts files of its own there). Needs the GIL.
std::vector<int> standard_stream_fds();

}  // namespace orv::core::interp
