#pragma once
// Message framing of both TCP servers, and the bind probe.
#include <pybind11/pybind11.h>

#include <string_view>

namespace orv::core {

namespace py = pybind11;

// Tracks whether the bytes received so far are an unfinished JSON object or
// array: they begin (after white space) with "{" or "[" and not every bracket
// opened outside a string has been closed yet.
class FrameScanner {
public:
    void feed(std::string_view chunk);
    bool unfinished() const { return structured_ && depth_ > 0; }

private:
    bool started_ = false, structured_ = false, in_string_ = false, escape_ = false;
    long depth_ = 0;
};

// Reads one message from a connected socket object in chunks of 32768 bytes.
// A chunk ending with "}" ends the message unless the message so far is an
// unfinished JSON object or array; an empty read (the peer closed) always
// ends it. Read errors reach the caller.
py::bytes qw_socket_receiver(py::object sock);

// True when a listening IPv4 TCP socket can be opened on (host, port) now.
bool bind_socket(py::handle host, py::handle port, py::handle log);

}  // namespace orv::core
