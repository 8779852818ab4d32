#include "orv_core/management/geoip_cache.hpp"

#include <libmemcached/memcached.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace orv::management {

namespace {

// Bounds on a cache step, so that an unreachable or stalled server costs a
// look-up well under its 2-s limit.
constexpr int kConnectTimeoutMs = 500;
constexpr int kIoTimeoutMs = 500;

}  // namespace

struct GeoipCache::Client {
    memcached_st* memc = nullptr;
    std::string host;
    int port = 0;

    Client(std::string h, int p) : host(std::move(h)), port(p) { open(); }
    ~Client() { close(); }

    void open() {
        memc = memcached_create(nullptr);
        if (!memc) throw CacheError("memcached client could not be created");
        memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, kConnectTimeoutMs);
        memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, kIoTimeoutMs);
        memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_SND_TIMEOUT, kIoTimeoutMs * 1000);
        memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_RCV_TIMEOUT, kIoTimeoutMs * 1000);
        memcached_return_t rc = memcached_server_add(memc, host.c_str(), static_cast<in_port_t>(port));
        if (rc != MEMCACHED_SUCCESS) {
            std::string text = describe(rc);
            close();
            throw CacheError(text);
        }
    }

    void close() {
        if (memc) memcached_free(memc);
        memc = nullptr;
    }

    std::string describe(memcached_return_t rc) const {
        std::string text = memcached_strerror(memc, rc);
        if (int err = memcached_last_error_errno(memc)) text += std::string(" (") + std::strerror(err) + ")";
        return text + ", host: " + host + ":" + std::to_string(port);
    }

    // Throws the failure as "CONNECTION FAILURE (Connection refused), host:
    // 127.0.0.1:11211". The client starts afresh: libmemcached would refuse
    // the next operation on a server that just failed without trying it.
    [[noreturn]] void fail(memcached_return_t rc) {
        std::string text = describe(rc);
        close();
        open();
        throw CacheError(text);
    }
};

void check_cache_key(std::string_view key) {
    if (key.empty()) throw CacheError("invalid memcached key: empty");
    if (key.size() > 250) throw CacheError("invalid memcached key: longer than 250 bytes");
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7F)
            throw CacheError("invalid memcached key: white space or control characters");
}

GeoipCache::GeoipCache(const std::string& host, int port) : client_(std::make_unique<Client>(host, port)) {}

GeoipCache::~GeoipCache() = default;

std::optional<std::string> GeoipCache::get(std::string_view key) {
    check_cache_key(key);
    if (!client_->memc) client_->open();
    size_t length = 0;
    uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* value = memcached_get(client_->memc, key.data(), key.size(), &length, &flags, &rc);
    if (rc == MEMCACHED_NOTFOUND) {
        std::free(value);
        return std::nullopt;
    }
    if (rc != MEMCACHED_SUCCESS) {
        std::free(value);
        client_->fail(rc);
    }
    if (length > kMaxCachedRecordBytes) {
        std::free(value);
        throw CacheError("the cached value is " + std::to_string(length) +
                         " bytes long, longer than a GeoIP record can be (" +
                         std::to_string(kMaxCachedRecordBytes) + " bytes)");
    }
    std::string out = value ? std::string(value, length) : std::string();
    std::free(value);
    return out;
}

void GeoipCache::set(std::string_view key, std::string_view value, long expiry) {
    check_cache_key(key);
    if (!client_->memc) client_->open();
    memcached_return_t rc = memcached_set(client_->memc, key.data(), key.size(), value.data(),
                                          value.size(), static_cast<time_t>(expiry), 0);
    if (rc != MEMCACHED_SUCCESS) client_->fail(rc);
}

}  // namespace orv::management
