#include "orv_core/core/http/shared_setup.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "orv_core/core/tls/fork_gate.hpp"

namespace orv::core::http::detail {

// What stat() tells of a file or directory: its identity, size and times.
struct FileState {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;

    static FileState of(const std::string& path) {
        FileState s;
        struct stat st;
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
        s.exists = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime_ns = nanoseconds(st.st_mtim);
        s.ctime_ns = nanoseconds(st.st_ctim);
        return s;
    }
    static long long nanoseconds(const timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    }
    bool operator==(const FileState& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
               ctime_ns == o.ctime_ns;
    }
};

struct SharedSetup::Store {
    X509_STORE* store = nullptr;

    ~Store() {
        TlsSection section;
        if (store) X509_STORE_free(store);
    }
};

namespace {

using Store = SharedSetup::Store;
using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// Stores of this many CA sources are kept (the system's, settings' ca_file,
// a caller's own); an older one goes when a new one comes, and lives on only
// while a transfer still holds it.
constexpr size_t kKeptStores = 4;

// A file's times are those of a write at most this long before they are
// read (seconds): the coarsest clock a file system stamps with (one second
// on some) with room to spare.
constexpr long long kStampGrain = 2;

// One CA source: the bundle and the hashed directory (either may be empty),
// the state of both and the digest of the bundle's content as the store was
// made from them.
struct Source {
    std::string file, dir;
    FileState file_state, dir_state;
    Digest digest{};
    // The bundle's times were older than kStampGrain when its content was
    // read: any later write stamps them anew, so an unchanged state means
    // unchanged content. Until then (a write in the same tick of the file
    // system's clock keeps them), the content is compared at each use.
    bool settled = false;
    std::shared_ptr<const Store> store;
};

long long now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return FileState::nanoseconds(t);
}

// The bundle's bytes, read whole; nothing when it cannot be read.
std::optional<std::string> read_bundle(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

Digest digest_of(std::string_view bytes) {
    Digest d{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &size, EVP_sha256(), nullptr);
    return d;
}

// The store of the bundle's `bytes` and the directory `dir`, read as
// libcurl reads them (every certificate and revocation list of the bundle,
// the directory looked up by hash), with libcurl's verification flags;
// nothing when either cannot be read.
std::shared_ptr<const Store> make_store(const std::optional<std::string>& bytes, const std::string& dir) {
    auto s = std::make_shared<Store>();
    s->store = X509_STORE_new();
    bool read = s->store != nullptr;
    if (read && bytes) {
        BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
        STACK_OF(X509_INFO)* infos =
            bio ? PEM_X509_INFO_read_bio_ex(bio, nullptr, nullptr, const_cast<char*>(""), nullptr, nullptr) : nullptr;
        int count = 0;
        for (int i = 0; infos && read && i < sk_X509_INFO_num(infos); ++i) {
            const X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509) read = X509_STORE_add_cert(s->store, info->x509) == 1 && ++count;
            if (read && info->crl) read = X509_STORE_add_crl(s->store, info->crl) == 1 && ++count;
        }
        read = read && count > 0;
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        BIO_free(bio);
    }
    if (read && !dir.empty()) read = X509_STORE_load_path(s->store, dir.c_str()) == 1;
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
    // nothing when they cannot be read into one. A source is read again when
    // its bundle's content or its directory changed: its state tells, once
    // settled; until then its content is compared.
    std::shared_ptr<const Store> store(const std::string& ca_file) {
        TlsSection section;
        const std::string& file = ca_file.empty() ? system_file_ : ca_file;
        const std::string& dir = ca_file.empty() ? system_dir_ : empty_;
        const long long checked_at = now_ns();
        const FileState fs = FileState::of(file), ds = FileState::of(dir);
        if (!fs.exists && !ds.exists) return nullptr;
        // Read under the lock: concurrent first transfers wait for one
        // reading rather than each making its own.
        std::lock_guard<std::mutex> hold(sources_mu_);
        auto known = std::find_if(sources_.begin(), sources_.end(),
                                  [&](const Source& s) { return s.file == file && s.dir == dir; });
        if (known != sources_.end() && known->settled && known->file_state == fs && known->dir_state == ds)
            return known->store;
        std::optional<std::string> bytes;
        if (fs.exists) {
            bytes = read_bundle(file);
            if (!bytes) return nullptr;
        }
        const Digest digest = bytes ? digest_of(*bytes) : Digest{};
        const bool settled = std::max(fs.mtime_ns, fs.ctime_ns) < checked_at - kStampGrain * 1000000000LL;
        if (known != sources_.end() && known->digest == digest && known->dir_state == ds &&
            known->file_state.exists == fs.exists) {
            known->file_state = fs;
            known->settled = settled;
            return known->store;
        }
        std::shared_ptr<const Store> fresh = make_store(bytes, dir);
        if (!fresh) return nullptr;
        if (known != sources_.end()) sources_.erase(known);
        if (sources_.size() >= kKeptStores) sources_.erase(sources_.begin());
        sources_.push_back(Source{file, dir, fs, ds, digest, settled, fresh});
        return fresh;
    }

private:
    const std::string system_file_, system_dir_, empty_;
    std::mutex sources_mu_;
    std::vector<Source> sources_;  // oldest first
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
