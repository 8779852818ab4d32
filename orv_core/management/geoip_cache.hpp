#pragma once
// The GeoIP records' cache on memcached (libmemcached). One client per
// look-up, connected on its first operation; plain C++, no interpreter.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::management {

// The longest cached value that a look-up takes for a record: a record's six
// members in their literal form take a few hundred bytes. A longer value was
// not written by a look-up, and reading it as a literal would cost hundreds
// of times its length: get() refuses it.
inline constexpr size_t kMaxCachedRecordBytes = 4096;

// A failed cache operation; what() is the client's or the key check's text.
struct CacheError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keys of the memcached text protocol: 1 to 250 bytes, no white space, no
// control characters. Throws CacheError for any other key; such a key is
// never sent.
void check_cache_key(std::string_view key);

class GeoipCache {
public:
    // Sends nothing yet.
    GeoipCache(const std::string& host, int port);
    ~GeoipCache();
    GeoipCache(const GeoipCache&) = delete;
    GeoipCache& operator=(const GeoipCache&) = delete;

    // The stored bytes, or nothing on a miss. Throws CacheError, also for a
    // value longer than kMaxCachedRecordBytes (the client has read it whole:
    // memcached's own item bound limits that).
    std::optional<std::string> get(std::string_view key);
    // Stores `value` under `key` for `expiry` seconds. Throws CacheError.
    void set(std::string_view key, std::string_view value, long expiry);

private:
    struct Client;
    std::unique_ptr<Client> client_;
};

}  // namespace orv::management
