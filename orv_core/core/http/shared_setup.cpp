#include "orv_core/core/http/shared_setup.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace orv::core::http::detail {

// What a store was read from, and the state of its files when it was read.
struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;

    static FileState of(const std::string& path) {
        FileState s;
        struct stat st;
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        return s;
    }
    bool operator==(const FileState& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};

struct SharedSetup::Store {
    std::string file, dir;  // the bundle and the hashed directory (either may be empty)
    FileState file_state, dir_state;
    X509_STORE* store = nullptr;

    ~Store() {
        if (store) X509_STORE_free(store);
    }
    bool current(const std::string& f, const std::string& d, const FileState& fs, const FileState& ds) const {
        return file == f && dir == d && file_state == fs && dir_state == ds;
    }
};

namespace {

using Store = SharedSetup::Store;

// Stores of this many CA sources are kept (the system's, settings' ca_file,
// a caller's own); an older one goes when a new one comes, and lives on only
// while a transfer still holds it.
constexpr size_t kKeptStores = 4;

// The store read from `file` and `dir` as libcurl reads them, with
// libcurl's verification flags; nothing when either cannot be read.
std::shared_ptr<Store> read_store(const std::string& file, const std::string& dir, const FileState& fs,
                                  const FileState& ds) {
    auto s = std::make_shared<Store>();
    s->file = file;
    s->dir = dir;
    s->file_state = fs;
    s->dir_state = ds;
    s->store = X509_STORE_new();
    const bool read = s->store && (file.empty() || X509_STORE_load_file(s->store, file.c_str())) &&
                      (dir.empty() || X509_STORE_load_path(s->store, dir.c_str()));
    // What went wrong is libcurl's to report, when it reads the source itself.
    ERR_clear_error();
    if (!read) return nullptr;
    // As libcurl sets them on the store it builds: a certificate of the
    // store ends the chain, an intermediate one included.
    X509_STORE_set_flags(s->store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return s;
}

class Registry {
public:
    Registry(std::string system_file, std::string system_dir)
        : system_file_(std::move(system_file)), system_dir_(std::move(system_dir)) {
        share_ = curl_share_init();
        if (share_) {
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Registry::lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Registry::unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
    }
    // Never destroyed: transfers of any thread may use it until the end.

    CURLSH* share() const { return share_; }

    // The store of `ca_file` (empty: the system's) as its files are now;
    // nothing when they cannot be read into one.
    std::shared_ptr<const Store> store(const std::string& ca_file) {
        const std::string& file = ca_file.empty() ? system_file_ : ca_file;
        const std::string& dir = ca_file.empty() ? system_dir_ : empty_;
        const FileState fs = FileState::of(file), ds = FileState::of(dir);
        if (!fs.exists && !ds.exists) return nullptr;
        // Read under the lock: concurrent first transfers wait for one
        // reading rather than each making its own.
        std::lock_guard<std::mutex> hold(stores_mu_);
        for (auto& s : stores_)
            if (s->current(file, dir, fs, ds)) return s;
        std::shared_ptr<Store> fresh = read_store(file, dir, fs, ds);
        if (!fresh) return nullptr;
        stores_.erase(std::remove_if(stores_.begin(), stores_.end(),
                                     [&](const auto& s) { return s->file == file && s->dir == dir; }),
                      stores_.end());
        if (stores_.size() >= kKeptStores) stores_.erase(stores_.begin());
        stores_.push_back(fresh);
        return fresh;
    }

private:
    const std::string system_file_, system_dir_, empty_;
    std::mutex stores_mu_;
    std::vector<std::shared_ptr<const Store>> stores_;  // oldest first
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Registry*>(self)->share_mu_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Registry*>(self)->share_mu_[data].unlock();
    }
};

// libcurl's defaults for the system's store, read once at start-up: a child
// made by fork makes its registry from them without asking libcurl, whose
// own locks another thread of the parent may have held at the fork.
struct SystemStore {
    std::string file, dir;
};
const SystemStore* g_system = nullptr;

std::atomic<Registry*> g_registry{nullptr};
pthread_mutex_t g_making = PTHREAD_MUTEX_INITIALIZER;

// The process's registry, made on first use (in a child, after the fork).
Registry& registry() {
    if (Registry* r = g_registry.load(std::memory_order_acquire)) return *r;
    pthread_mutex_lock(&g_making);
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r) {
        r = new Registry(g_system->file, g_system->dir);
        g_registry.store(r, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_making);
    return *r;
}

// The parent's registry may have been locked by another of its threads at
// the fork: the child leaves it alone and makes its own when it first needs
// one (most children, the analysis workers, never do).
void after_fork_in_child() {
    pthread_mutex_init(&g_making, nullptr);
    g_registry.store(nullptr, std::memory_order_release);
}

CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

void init_shared_setup() {
    auto* system = new SystemStore();  // never destroyed
    if (CURL* probe = curl_easy_init()) {
        char* value = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) system->file = value;
        value = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) system->dir = value;
        curl_easy_cleanup(probe);
    }
    g_system = system;
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}

SharedSetup::SharedSetup(CURL* easy, bool verify, const std::string& ca_file) : easy_(easy) {
    Registry& r = registry();
    if (r.share()) curl_easy_setopt(easy, CURLOPT_SHARE, r.share());
    if (!verify) return;
    store_ = r.store(ca_file);
    if (!store_) return;  // libcurl's own loading, and its error
    // The shared store in place of libcurl's loading (and of its cache,
    // which holds a store per session only).
    for (CURLoption option : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
        curl_easy_setopt(easy, option, nullptr);
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_store);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store_->store);
}

// A handle between transfers holds nothing of the share: one that a child
// process inherits never touches the parent's locks.
SharedSetup::~SharedSetup() { curl_easy_setopt(easy_, CURLOPT_SHARE, nullptr); }

}  // namespace orv::core::http::detail
