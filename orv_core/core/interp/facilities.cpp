/*
 * Declares each interpreter callable or value the C++ code uses as a Facility, and adds plain-text
 * wrappers plus two queries on threads and standard streams. A Facility holds only a module name
 * and an attribute name until its first get(), which imports the module and stores the attribute.
 * Every later get() or call returns that stored object. No lookup happens when the library loads;
 * the first call that reaches a facility pays for its import.
 */
#include "orv_core/core/interp/facilities.hpp"

#include "orv_core/core/interp/pystr.hpp"

namespace orv::core::interp {

// call_once_and_store_result runs the import-and-lookup lambda on the first call only. get_stored
// then returns that same object to every caller, including threads that raced the first call and
// waited for it.
const py::object& Facility::get() {
    return store_
        .call_once_and_store_result([this] { return py::module_::import(module_).attr(name_); })
        .get_stored();
}

// PYBIND11_CONSTINIT with the constexpr constructor makes each facility constant-initialised. It
// can therefore be used from any other static initialiser regardless of translation-unit order,
// and no interpreter code runs at load.
PYBIND11_CONSTINIT Facility ast_literal_eval("ast", "literal_eval");
PYBIND11_CONSTINIT Facility builtins_sum("builtins", "sum");
PYBIND11_CONSTINIT Facility codecs_decode("codecs", "decode");
PYBIND11_CONSTINIT Facility encodings_aliases("encodings.aliases", "aliases");
PYBIND11_CONSTINIT Facility html_unescape_fn("html", "unescape");
PYBIND11_CONSTINIT Facility json_dumps_fn("json", "dumps");
PYBIND11_CONSTINIT Facility json_loads_fn("json", "loads");
PYBIND11_CONSTINIT Facility jsonref_json_ref("jsonref", "JsonRef");
PYBIND11_CONSTINIT Facility jsonref_json_ref_error("jsonref", "JsonRefError");
PYBIND11_CONSTINIT Facility jsonref_loads("jsonref", "loads");
PYBIND11_CONSTINIT Facility numpy_array("numpy", "array");
PYBIND11_CONSTINIT Facility numpy_where("numpy", "where");
PYBIND11_CONSTINIT Facility pandas_data_frame("pandas", "DataFrame");
PYBIND11_CONSTINIT Facility pandas_isna("pandas", "isna");
PYBIND11_CONSTINIT Facility logging_log_record("logging", "LogRecord");
PYBIND11_CONSTINIT Facility logging_make_log_record("logging", "makeLogRecord");
PYBIND11_CONSTINIT Facility pickle_loads("pickle", "loads");
PYBIND11_CONSTINIT Facility pickle_dumps("pickle", "dumps");
PYBIND11_CONSTINIT Facility queue_empty("queue", "Empty");
PYBIND11_CONSTINIT Facility os_fork("os", "fork");
PYBIND11_CONSTINIT Facility multiprocessing_fork_process("multiprocessing.context", "ForkProcess");
PYBIND11_CONSTINIT Facility multiprocessing_flush_std_streams("multiprocessing.util", "_flush_std_streams");
PYBIND11_CONSTINIT Facility multiprocessing_afterfork_registry("multiprocessing.util", "_afterfork_registry");
PYBIND11_CONSTINIT Facility multiprocessing_base_proxy("multiprocessing.managers", "BaseProxy");
PYBIND11_CONSTINIT Facility multiprocessing_connection("multiprocessing.connection", "Connection");
PYBIND11_CONSTINIT Facility multiprocessing_answer_challenge("multiprocessing.connection", "answer_challenge");
PYBIND11_CONSTINIT Facility multiprocessing_deliver_challenge("multiprocessing.connection", "deliver_challenge");
PYBIND11_CONSTINIT Facility multiprocessing_convert_to_error("multiprocessing.managers", "convert_to_error");
PYBIND11_CONSTINIT Facility multiprocessing_forking_pickler("multiprocessing.reduction", "ForkingPickler");
PYBIND11_CONSTINIT Facility multiprocessing_current_process("multiprocessing", "current_process");
PYBIND11_CONSTINIT Facility gc_freeze("gc", "freeze");
PYBIND11_CONSTINIT Facility socketserver_threads("socketserver", "_Threads");
PYBIND11_CONSTINIT Facility socketserver_tcp_server("socketserver", "TCPServer");
PYBIND11_CONSTINIT Facility socketserver_threading_mixin("socketserver", "ThreadingMixIn");
PYBIND11_CONSTINIT Facility socketserver_base_request_handler("socketserver", "BaseRequestHandler");
// Not every facility is callable: kwlist, __dict__, INFO and SIG_DFL are values, read through
// get() rather than operator().
PYBIND11_CONSTINIT Facility keyword_kwlist("keyword", "kwlist");
// The __dict__ attribute of the builtins module is its live namespace dict, so later changes to
// builtins show through the stored object.
PYBIND11_CONSTINIT Facility builtins_namespace("builtins", "__dict__");
PYBIND11_CONSTINIT Facility threadpoolctl_threadpool_limits("threadpoolctl", "threadpool_limits");
PYBIND11_CONSTINIT Facility multiprocessing_run_after_forkers("multiprocessing.util", "_run_after_forkers");
PYBIND11_CONSTINIT Facility types_simple_namespace("types", "SimpleNamespace");
PYBIND11_CONSTINIT Facility threading_thread("threading", "Thread");
PYBIND11_CONSTINIT Facility unidecode_fn("unidecode", "unidecode");
PYBIND11_CONSTINIT Facility url_normalize_fn("url_normalize", "url_normalize");
PYBIND11_CONSTINIT Facility warnings_filterwarnings("warnings", "filterwarnings");
PYBIND11_CONSTINIT Facility builtins_int("builtins", "int");
PYBIND11_CONSTINIT Facility configparser_raw_config_parser("configparser", "RawConfigParser");
PYBIND11_CONSTINIT Facility locale_getpreferredencoding("locale", "getpreferredencoding");
PYBIND11_CONSTINIT Facility logging_formatter("logging", "Formatter");
PYBIND11_CONSTINIT Facility logging_get_logger("logging", "getLogger");
PYBIND11_CONSTINIT Facility logging_info("logging", "INFO");
PYBIND11_CONSTINIT Facility logging_rotating_file_handler("logging.handlers", "RotatingFileHandler");
PYBIND11_CONSTINIT Facility logutils_queue_handler("logutils.queue", "QueueHandler");
PYBIND11_CONSTINIT Facility logutils_queue_listener("logutils.queue", "QueueListener");
PYBIND11_CONSTINIT Facility multiprocessing_get_context("multiprocessing", "get_context");
PYBIND11_CONSTINIT Facility multiprocessing_sync_manager("multiprocessing.managers", "SyncManager");
PYBIND11_CONSTINIT Facility signal_default_int_handler("signal", "default_int_handler");
PYBIND11_CONSTINIT Facility signal_getsignal("signal", "getsignal");
PYBIND11_CONSTINIT Facility signal_sig_dfl("signal", "SIG_DFL");
PYBIND11_CONSTINIT Facility signal_signal("signal", "signal");
PYBIND11_CONSTINIT Facility threading_current_thread("threading", "current_thread");
PYBIND11_CONSTINIT Facility threading_main_thread("threading", "main_thread");
PYBIND11_CONSTINIT Facility traceback_print_exception("traceback", "print_exception");

std::string unidecode(std::string_view text) {
    py::gil_scoped_acquire gil;
    // The GIL must be held before the facility is called, because its first use imports a module
    // and every use runs interpreter code.
    return utf8(unidecode_fn(pystr(text)));
}

std::string url_normalize(std::string_view url) {
    py::gil_scoped_acquire gil;
    return utf8(url_normalize_fn(pystr(url)));
}

std::string unicode_escape_decode(std::string_view bytes) {
    py::gil_scoped_acquire gil;
    // The input is passed as bytes, not str, so backslash escapes are decoded from raw bytes; for
    // example, the four bytes \x41 give "A".
    return utf8(codecs_decode(py::bytes(bytes.data(), bytes.size()), "unicode_escape"));
}

std::string html_unescape(std::string_view text) {
    py::gil_scoped_acquire gil;
    return utf8(html_unescape_fn(pystr(text)));
}

py::object literal_eval(std::string_view text) {
    py::gil_scoped_acquire gil;
    // No utf8 conversion happens here: the parsed value is returned as an interpreter object for
    // the caller to inspect.
    return ast_literal_eval(pystr(text));
}

py::object json_loads(std::string_view text) {
    py::gil_scoped_acquire gil;
    return json_loads_fn(pystr(text));
}

std::string json_dumps(py::handle value) {
    py::gil_scoped_acquire gil;
    return utf8(json_dumps_fn(value));
}

std::string idna_encode(std::string_view text) {
    py::gil_scoped_acquire gil;
    // encode returns bytes, and the IDNA result is ASCII, so copying them into std::string gives
    // the text; for example, "bücher" becomes "xn--bcher-kva".
    py::object b = pystr(text).attr("encode")("idna");
    return std::string(py::bytes(b));
}

// is compares identity. A thread that the threading module did not start gets a placeholder object
// from current_thread, so such a thread reports false.
bool in_main_thread() { return threading_current_thread().is(threading_main_thread()); }

std::vector<int> standard_stream_fds() {
    std::vector<int> fds;
    // Streams are visited in the order stdin, stdout, stderr, so the descriptors found keep that
    // order. A stream that is absent or set to None is skipped.
    for (const char* name : {"stdin", "stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (!stream || stream == Py_None) continue;
        try {
            fds.push_back(py::handle(stream).attr("fileno")().cast<int>());
        } catch (py::error_already_set& e) {
            // Only subclasses of Exception are swallowed, such as the error a capture object
            // raises from fileno. KeyboardInterrupt and other BaseException errors still
            // propagate.
            if (!e.matches(PyExc_Exception)) throw;  // no descriptor behind it
        }
    }
    return fds;
}

}  // namespace orv::core::interp
