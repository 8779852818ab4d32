#pragma once
// The GeoIP records' cache on memcached, in its text protocol over one
// connection per look-up, made on the first operation; plain C++, no
// interpreter. Each operation ends within kCacheStepSeconds whatever the
// cache does, and a value is refused from the length its answer declares,
// before any of it is read.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orv_core/core/bounds/parse_limits.hpp"

namespace orv::management {

// The longest cached value that a look-up takes for a record: a record's six
// members in their literal form take a few hundred bytes. A longer value was
// not written by a look-up, and reading it as a literal would cost hundreds
// of times its length: get() refuses it unread.
inline constexpr size_t kMaxCachedRecordBytes = 4096;

// What a cached record's literal text may hold: a record is a flat map of
// at most six members (each a name and a value, a number perhaps with its
// sign: 19 items), and room for a member holding a short list or map.
// Literal evaluation costs about a kilobyte per item: 4,096 bytes of the
// smallest items ("0," 2,048 times) would cost a look-up 2 MB, a text within
// these limits a few tens of kilobytes at most. A longer text was not
// written by a look-up: it is refused unparsed, and set() does not store a
// record that get() would refuse.
inline constexpr core::ParseLimits kCachedRecordParse{kMaxCachedRecordBytes, 2, 32};

// The whole of one cache operation, connecting included (seconds): a cache
// that is unreachable, stalled or trickling its answer costs a look-up well
// under its 2-s wait.
inline constexpr double kCacheStepSeconds = 0.5;

// A failed cache operation; what() says why, and names the cache's address
// where the cache failed.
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
    GeoipCache(std::string host, int port);
    ~GeoipCache();
    GeoipCache(const GeoipCache&) = delete;
    GeoipCache& operator=(const GeoipCache&) = delete;

    // The stored bytes, or nothing on a miss. Throws CacheError, also for a
    // value longer than kMaxCachedRecordBytes.
    std::optional<std::string> get(std::string_view key);
    // Stores `value` under `key` for `expiry` seconds. Throws CacheError,
    // also when the cache does not confirm it, and for a value that a
    // reader would refuse (never sent): longer than kMaxCachedRecordBytes,
    // or past kCachedRecordParse.
    void set(std::string_view key, std::string_view value, long expiry);

private:
    class Connection;
    std::string host_;
    int port_;
    // Open between operations that succeed; a failure closes it, since what
    // the cache still sends would be taken for the next answer.
    std::unique_ptr<Connection> connection_;

    template <class Operation>
    auto on_connection(Operation&& operation);
};

}  // namespace orv::management
