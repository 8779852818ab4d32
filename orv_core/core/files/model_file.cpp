/*
 * Reads model files. read_gzip_file reads the whole file and decompresses every gzip member; load
 * checks the path, does that work without the GIL, then unpickles the bytes through the
 * interpreter. A wrong magic leaves gunzip as BadMagic, so the interpreter-style repr of its two
 * bytes is only built once read_gzip_file has taken the GIL back.
 */
#include "orv_core/core/files/model_file.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <stdexcept>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/interp/guard.hpp"
#include "orv_core/core/interp/pystr.hpp"
#include "orv_core/core/state/log.hpp"

namespace orv::core {

namespace {

// Raised with a text the interpreter's repr of two bytes gives.
struct BadMagic {
    std::string first_two;
};

// Gzip members follow one another: each is inflated on its own, and pos moves past the bytes it
// consumed, so the output is all members joined; an empty input gives an empty string.
std::string gunzip(const std::string& in) {
    std::string out;
    size_t pos = 0;
    while (pos < in.size()) {
        if (in.size() - pos < 2 || static_cast<unsigned char>(in[pos]) != 0x1f ||
            static_cast<unsigned char>(in[pos + 1]) != 0x8b) {
            // After at least one member, a rest made only of zero bytes ends the read; at pos 0
            // the same bytes are still a bad magic.
            if (pos > 0 && in.find_first_not_of('\0', pos) == std::string::npos) break;  // trailing padding
            throw BadMagic{in.substr(pos, 2)};
        }
        z_stream zs{};
        // 16 + MAX_WBITS makes zlib expect and check the gzip header and trailer instead of a zlib
        // wrapper.
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib initialisation failed");
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
        zs.avail_in = static_cast<uInt>(in.size() - pos);
        char buf[65536];
        int rc = Z_OK;
        while (rc == Z_OK) {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = inflate(&zs, Z_NO_FLUSH);
            out.append(buf, sizeof buf - zs.avail_out);
            // Z_BUF_ERROR with no input left means the member stops short; with input left, the
            // loop goes on with a fresh buffer.
            if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
            if (rc == Z_BUF_ERROR) rc = Z_OK;
        }
        std::string msg = zs.msg ? zs.msg : "";
        // Taken before inflateEnd, from how much input this member left unread, so that the next
        // member starts right after it.
        size_t consumed = (in.size() - pos) - zs.avail_in;
        inflateEnd(&zs);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0))
            throw std::runtime_error("Compressed file ended before the end-of-stream marker was reached");
        if (rc != Z_STREAM_END)
            throw std::runtime_error("Error " + std::to_string(rc) + " while decompressing data: " + msg);
        pos += consumed;
    }
    return out;
}

}  // namespace

std::string read_gzip_file(const std::string& path) {
    try {
        return gunzip(read_file(path));
    } catch (const BadMagic& b) {
        py::gil_scoped_acquire gil;
        throw std::runtime_error("Not a gzipped file (" + str_of(py::repr(py::bytes(b.first_two))) + ")");
    }
}

py::object load(py::handle fname, py::handle log) {
    interp::warnings_filterwarnings("ignore", py::arg("category") = py::handle(PyExc_UserWarning));
    std::string name = PyUnicode_Check(fname.ptr()) ? utf8(fname) : str_of(fname);
    struct stat st{};
    // Only a str path without a NUL byte is looked up; any other fname is reported as not found
    // under its str() form.
    bool exists = PyUnicode_Check(fname.ptr()) && name.find('\0') == std::string::npos && ::stat(name.c_str(), &st) == 0;
    if (!exists) {
        log_msg(log, "error", "os", fmt("Could not load file {}: not found", {name}));
        return py::bool_(false);
    }
    py::object loaded;
    auto error = failure_of([&] {
        std::string data;
        {
            // Reading and decompressing run without the GIL; BadMagic's message takes it again
            // inside read_gzip_file.
            py::gil_scoped_release nogil;
            data = read_gzip_file(name);
        }
        py::dict kw;
        kw["encoding"] = "bytes";
        loaded = interp::pickle_loads(py::bytes(data), **kw);
    });
    if (!error) return loaded;
    log_msg(log, "error", "os", fmt("An error occurred while loading file {}: {}", {name, *error}));
    return py::bool_(false);
}

}  // namespace orv::core
