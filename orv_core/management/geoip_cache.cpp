/*
 * Implements the memcached text-protocol client behind GeoipCache. get() sends "get <key>", then
 * reads the header line, the declared number of value bytes and the closing END. set() sends "set"
 * with flags 0, the expiry and the byte count, and expects STORED. Both run through on_connection,
 * which makes and connects the Connection on first use, restarts its deadline before each
 * operation, and drops it on any exception so that leftover bytes of a broken answer never reach a
 * later operation. Connection keeps a nonblocking socket and a buffer of received, unconsumed
 * bytes, and it polls only when the socket would block.
 */
#include "orv_core/management/geoip_cache.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "orv_core/core/processes/poll.hpp"
#include "orv_core/core/processes/unique_fd.hpp"

namespace orv::management {

namespace {

// The longest answer line read: "VALUE <key> <flags> <bytes> [<cas>]" takes
// about 300 bytes with the longest key.
constexpr size_t kMaxAnswerLine = 1024;

// A line of the cache's answer for a message: printable ASCII as it is, any
// other byte as \xHH, at most 100 bytes of it.
std::string shown_line(std::string_view line) {
    // Nibble lookup for escaped bytes: 0x0A gives kHex[0] and kHex[10], so it is shown as "\x0a".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : line.substr(0, 100)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // A 150-byte line shows its first 100 bytes followed by "...".
    return line.size() > 100 ? out + "..." : out;
}

// Frees the getaddrinfo list on every exit from connect(), including the throws from fail().
struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first) ::freeaddrinfo(first);
    }
};

}  // namespace

// A connection to the cache; each operation on it has a deadline of its own.
class GeoipCache::Connection {
public:
    // host_ is held by reference, so it relies on GeoipCache's own host_, which outlives the
    // Connection it owns.
    Connection(const std::string& host, int port) : host_(host), port_(port) {}

    // Must run before each operation: one deadline covers all of an operation's waits, not each
    // wait alone.
    void start_operation() { deadline_ = core::deadline_after(kCacheStepSeconds); }

    void connect() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        AddressList found;
        if (int rc = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found.first); rc != 0)
            fail(std::string("HOST LOOKUP FAILURE (") + ::gai_strerror(rc) + ")");
        // Keeps the errno of the last failed attempt for the message; ECONNREFUSED stands only if
        // no attempt ran.
        int err = ECONNREFUSED;
        // Stops at the first address that leaves fd_ open. A TIMEOUT thrown while waiting ends
        // connect() without trying the later addresses.
        for (addrinfo* a = found.first; a && !fd_; a = a->ai_next) err = connect_to(*a);
        if (!fd_) fail_errno("CONNECTION FAILURE", err);
    }

    void send_all(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL makes a closed peer report EPIPE as an error instead of raising
            // SIGPIPE.
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                // A partial send only advances the view; the loop sends the rest.
                data.remove_prefix(static_cast<size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLOUT);
            } else if (errno != EINTR) {
                fail_errno("WRITE FAILURE", errno);
            }
        }
    }

    // One line of the answer, without its CRLF.
    std::string read_line() {
        size_t end;
        while ((end = in_.find("\r\n")) == std::string::npos) {
            // A line that has no CRLF within 1024 bytes is refused rather than buffered further.
            if (in_.size() >= kMaxAnswerLine)
                fail("the cache's answer line is longer than " + std::to_string(kMaxAnswerLine) + " bytes");
            // Caps the buffer at a full line plus CRLF: with 1000 bytes held, at most 26 more are
            // asked for.
            receive(kMaxAnswerLine + 2 - in_.size());
        }
        std::string line = in_.substr(0, end);
        in_.erase(0, end + 2);
        return line;
    }

    std::string read_bytes(size_t n) {
        while (in_.size() < n) receive(n - in_.size());
        std::string out = in_.substr(0, n);
        in_.erase(0, n);
        return out;
    }

    [[noreturn]] void fail(const std::string& text) {
        throw CacheError(text + ", host: " + host_ + ":" + std::to_string(port_));
    }

private:
    const std::string& host_;
    int port_;
    core::UniqueFd fd_;
    core::SteadyClock::time_point deadline_;
    std::string in_;  // received and not yet taken

    [[noreturn]] void fail_errno(const char* what, int err) {
        fail(std::string(what) + " (" + std::strerror(err) + ")");
    }

    void wait_for(short events) {
        pollfd p{fd_.get(), events, 0};
        // Each wait uses only what is left of the operation's deadline.
        if (core::poll_until(p, deadline_) != core::PollResult::Ready)
            fail("TIMEOUT (no answer within " + std::to_string(static_cast<int>(kCacheStepSeconds * 1000)) + " ms)");
    }

    // Connects to `a` within the deadline: 0, or the errno of the failure.
    int connect_to(const addrinfo& a) {
        core::UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
        if (!fd) return errno;
        if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
            // A nonblocking connect usually returns EINPROGRESS; completion is learned through
            // POLLOUT and then SO_ERROR.
            if (errno != EINPROGRESS) return errno;
            // fd_ is set before wait_for, which polls fd_.
            fd_ = std::move(fd);
            wait_for(POLLOUT);
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            // Clearing fd_ on failure is what lets connect() move on to the next address.
            if (err != 0) fd_.reset();
            return err;
        }
        fd_ = std::move(fd);
        return 0;
    }

    // Receives what has come, at most `most` bytes more.
    void receive(size_t most) {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fd_.get(), chunk, std::min(sizeof chunk, most), 0);
            if (n > 0) {
                in_.append(chunk, static_cast<size_t>(n));
                return;
            }
            // recv returning 0 means the cache closed its side; waiting would never end early.
            if (n == 0) fail("CONNECTION FAILURE (the cache closed the connection)");
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_for(POLLIN);
            } else if (errno != EINTR) {
                fail_errno("READ FAILURE", errno);
            }
        }
    }
};

namespace {

// The length that a "VALUE <key> <flags> <bytes> [<cas>]" line declares,
// nothing for any other line; CacheError for a length longer than a record.
std::optional<size_t> value_length(std::string_view line, std::string_view key) {
    // Only a VALUE line for exactly the key asked is accepted.
    const std::string head = "VALUE " + std::string(key) + " ";
    if (line.substr(0, head.size()) != head) return std::nullopt;
    std::string_view fields = line.substr(head.size());
    const size_t blank = fields.find(' ');  // after the flags
    if (blank == std::string_view::npos) return std::nullopt;
    std::string_view bytes = fields.substr(blank + 1);
    // Cuts off the optional cas field after the byte count.
    bytes = bytes.substr(0, bytes.find(' '));
    size_t length = 0;
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), length);
    // "VALUE k 0 12x" leaves "x" unparsed, so it counts as no VALUE line and get() reports an
    // unexpected answer.
    if (bytes.empty() || end != bytes.data() + bytes.size()) return std::nullopt;
    // For an overflowing count such as "99999999999999999999999", from_chars consumes every digit
    // and reports out of range, so it throws here.
    if (ec == std::errc::result_out_of_range || length > kMaxCachedRecordBytes)
        throw CacheError("the cached value is " + std::string(bytes) + " bytes long, longer than a GeoIP record can "
                         "be (" + std::to_string(kMaxCachedRecordBytes) + " bytes)");
    return length;
}

}  // namespace

void check_cache_key(std::string_view key) {
    if (key.empty()) throw CacheError("invalid memcached key: empty");
    if (key.size() > 250) throw CacheError("invalid memcached key: longer than 250 bytes");
    // Bytes 0x00 to 0x20 (space included) and DEL are refused; bytes of 0x80 and above pass.
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7F)
            throw CacheError("invalid memcached key: white space or control characters");
}

GeoipCache::GeoipCache(std::string host, int port) : host_(std::move(host)), port_(port) {}

GeoipCache::~GeoipCache() = default;

template <class Operation>
auto GeoipCache::on_connection(Operation&& operation) {
    const bool fresh = !connection_;
    if (fresh) connection_ = std::make_unique<Connection>(host_, port_);
    // The deadline is set before connect(), so connecting uses up part of the same 0.5 s.
    connection_->start_operation();  // connecting counts in the operation's time
    try {
        if (fresh) connection_->connect();
        return operation(*connection_);
    } catch (...) {
        // Any failure discards the connection; the next operation connects afresh.
        connection_.reset();
        throw;
    }
}

std::optional<std::string> GeoipCache::get(std::string_view key) {
    check_cache_key(key);
    return on_connection([&](Connection& c) -> std::optional<std::string> {
        c.send_all("get " + std::string(key) + "\r\n");
        std::string line = c.read_line();
        // An answer of "END" alone is a miss.
        if (line == "END") return std::nullopt;
        std::optional<size_t> length = value_length(line, key);
        if (!length) c.fail("unexpected answer: " + shown_line(line));
        std::string value = c.read_bytes(*length);
        // The value must be followed by CRLF and then END; anything else drops the connection.
        if (c.read_bytes(2) != "\r\n" || c.read_line() != "END") c.fail("unexpected answer after the value");
        return value;
    });
}

void GeoipCache::set(std::string_view key, std::string_view value, long expiry) {
    check_cache_key(key);
    // get() would refuse it at every read until it expires.
    if (value.size() > kMaxCachedRecordBytes)
        throw CacheError("the record is " + std::to_string(value.size()) + " bytes long, longer than a cached GeoIP "
                         "record may be (" + std::to_string(kMaxCachedRecordBytes) + " bytes)");
    // Applies to the value the limits that a reader's parse applies, so a stored record is never
    // one that get() callers refuse.
    if (auto refusal = core::parse_refusal(value, core::Syntax::Literal, kCachedRecordParse, "the record"))
        throw CacheError(*refusal + " (no read of the cache would take it)");
    on_connection([&](Connection& c) {
        // Key "k", a 5-byte value and expiry 86400 give "set k 0 86400 5\r\n<value>\r\n".
        c.send_all("set " + std::string(key) + " 0 " + std::to_string(expiry) + " " + std::to_string(value.size()) +
                   "\r\n" + std::string(value) + "\r\n");
        std::string line = c.read_line();
        // NOT_STORED, SERVER_ERROR and any other reply fail with the reply shown.
        if (line != "STORED") c.fail("unexpected answer: " + shown_line(line));
    });
}

}  // namespace orv::management
