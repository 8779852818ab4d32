#include "orv_core/core/text/secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>

#include "orv_core/core/text/secret_spellings.hpp"
#include "orv_core/core/text/spelling_matcher.hpp"
#include "orv_core/core/text/text.hpp"
#include "orv_core/core/text/url.hpp"

namespace orv::core {

namespace {

// A URL's user information is masked exactly when the URL ends within this
// many bytes after a cut: browsers and sitemaps take URLs of up to 2,048
// characters. A longer one is masked from its user information's start.
constexpr size_t kUrlReach = 2048;

// The matcher that masking reads, replaced by each registration that changes
// the spellings. Readers take no lock: each counts itself, while it reads, in
// one of two counters, the one the epoch's parity names. A registration
// publishes the new matcher, begins a new epoch and frees the old matcher
// once the counter of the epoch past has come back to zero: every reader
// that began afterwards found the new one. Readers never wait, so that wait
// lasts as long as the maskings under way, and the old matcher is gone when
// the registration returns.
class Publication {
public:
    // The matcher to read, held while the reading lasts.
    class Reading {
    public:
        explicit Reading(const Publication& p) {
            // Nothing known yet: no matcher to hold.
            if (!p.current_.load()) return;
            counter_ = &p.enter();
            matcher = p.current_.load();
        }
        ~Reading() {
            if (counter_) counter_->fetch_sub(1);
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

        const SpellingMatcher* matcher = nullptr;  // none while nothing is known

    private:
        std::atomic<uint32_t>* counter_ = nullptr;
    };

    ~Publication() { current_.store(nullptr); }

    // Writers only, one at a time.
    void publish(std::unique_ptr<const SpellingMatcher> matcher) {
        current_.store(matcher.get());
        const uint32_t past = epoch_.fetch_add(1) & 1;
        while (readers_[past].load() != 0) std::this_thread::yield();
        owned_ = std::move(matcher);
    }

    size_t held_bytes() const { return owned_ ? owned_->bytes() : 0; }

    // In a child just forked, whose only thread reads nothing: the readers
    // counted were other threads of its parent, which never end there.
    void forget_readers() {
        for (auto& c : readers_) c.store(0);
    }

private:
    std::atomic<uint32_t>& enter() const {
        for (;;) {
            const uint32_t epoch = epoch_.load();
            std::atomic<uint32_t>& counter = readers_[epoch & 1];
            counter.fetch_add(1);
            if (epoch_.load() == epoch) return counter;
            counter.fetch_sub(1);
        }
    }

    std::atomic<const SpellingMatcher*> current_{nullptr};
    mutable std::atomic<uint32_t> epoch_{0};
    mutable std::array<std::atomic<uint32_t>, 2> readers_{};
    std::unique_ptr<const SpellingMatcher> owned_;  // current_
};

// Where byte `cut` of a text lies once `found` is masked; a span the cut
// splits is shown whole, as its "***".
size_t position_once_masked(const std::vector<Span>& found, size_t cut) {
    size_t added = 0, removed = 0;
    for (const Span& s : found) {
        if (s.begin >= cut) break;
        added += 3;
        if (s.end > cut) return s.begin + added - removed;
        removed += s.end - s.begin;
    }
    return cut + added - removed;
}

}  // namespace

// The secrets in the order of their last registration, each with its
// spellings, and the spellings they hold together, each counted once.
class KnownSecrets::State {
public:
    explicit State(size_t budget) : budget_(std::min(budget, kKnownSpellingBytes)) {}

    // Counts the secret named `key` as just registered; false when it is not
    // known.
    bool renew(std::string_view key) {
        const auto known = by_key_.find(key);
        if (known == by_key_.end()) return false;
        order_.splice(order_.end(), order_, known->second);
        return true;
    }

    // Registers the secret named `key`, not known, with its spellings.
    void add(std::string key, std::vector<std::string> spellings) {
        std::sort(spellings.begin(), spellings.end());
        spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        if (spellings.empty()) return;
        bool changed = false;
        for (const std::string& s : spellings)
            if (uses_[s]++ == 0) bytes_ += s.size(), changed = true;
        order_.push_back({std::move(key), std::move(spellings)});
        by_key_.emplace(order_.back().key, std::prev(order_.end()));
        // The secret just registered is kept whatever its size: a secret the
        // operator configured is never shown for being long.
        while (bytes_ > budget_ && order_.size() > 1) changed |= forget_oldest();
        if (changed) publication_.publish(std::make_unique<const SpellingMatcher>(all_spellings()));
    }

    size_t held_bytes() const {
        size_t bytes = publication_.held_bytes();
        for (const Secret& s : order_)
            for (const std::string& spelling : s.spellings) bytes += spelling.size();
        return bytes;
    }

    Publication& publication() { return publication_; }
    const Publication& publication() const { return publication_; }

private:
    struct Secret {
        std::string key;
        std::vector<std::string> spellings;
    };

    // Forgets the secret registered least recently; whether a spelling went
    // with it.
    bool forget_oldest() {
        bool changed = false;
        for (const std::string& s : order_.front().spellings) {
            auto use = uses_.find(s);
            if (--use->second == 0) bytes_ -= s.size(), uses_.erase(use), changed = true;
        }
        by_key_.erase(order_.front().key);
        order_.pop_front();
        return changed;
    }

    // In the order of registration: each secret's spellings, which share
    // most of their bytes, become neighbouring states.
    std::vector<std::string> all_spellings() const {
        std::vector<std::string> all;
        all.reserve(uses_.size());
        std::unordered_set<std::string_view> taken;
        for (const Secret& secret : order_)
            for (const std::string& s : secret.spellings)
                if (taken.insert(s).second) all.push_back(s);
        return all;
    }

    const size_t budget_;
    std::list<Secret> order_;  // least recently registered first
    std::unordered_map<std::string_view, std::list<Secret>::iterator> by_key_;
    std::unordered_map<std::string, size_t> uses_;  // spelling -> secrets holding it
    size_t bytes_ = 0;                              // of the spellings held, each once
    Publication publication_;
};

KnownSecrets::KnownSecrets(size_t spelling_bytes) : state_(std::make_unique<State>(spelling_bytes)) {}
KnownSecrets::~KnownSecrets() = default;

void KnownSecrets::add_known_secret(std::string_view secret) {
    std::string key = "secret " + std::string(secret);
    if (state_->renew(key)) return;  // a look-up's token, every time
    std::vector<std::string> spellings;
    add_secret_spellings(secret, spellings);
    state_->add(std::move(key), std::move(spellings));
}

void KnownSecrets::add_url_credentials(std::string_view url) {
    const url::Credentials c = url::split_configured_url(url).credentials;
    if (c.user_info.empty()) return;
    std::string key = "credentials " + c.user_info;
    if (state_->renew(key)) return;
    std::vector<std::string> spellings;
    add_secret_spellings(c.user_info, spellings);
    if (c.has_password) {
        const size_t colon = c.user_info.find(':');
        add_secret_spellings(std::string_view(c.user_info).substr(colon + 1), spellings);
    }
    // Clients send them percent-decoded; a user without a password as "user:".
    const std::string user_pass = c.user + ":" + c.password;
    if (code_points(user_pass) >= kMinSecretChars) spellings.push_back(unpadded_base64(user_pass, false));
    state_->add(std::move(key), std::move(spellings));
}

size_t KnownSecrets::mask_reach() const {
    const Publication::Reading r(state_->publication());
    return std::max(kUrlReach, r.matcher ? r.matcher->reach() : 0);
}

std::string KnownSecrets::masked_head(std::string_view head, size_t cut, bool whole) const {
    std::vector<Span> found;
    {
        const Publication::Reading r(state_->publication());
        if (r.matcher) found = r.matcher->find(head);
    }
    // The secrets first, everywhere in the head: what is left of a URL
    // decides where its user information ends.
    std::string once;
    std::string_view text = head;
    if (!found.empty()) {
        once = replace_spans(head, found, "***");
        text = once;
        cut = position_once_masked(found, cut);
    }
    std::vector<Span> urls = url::user_info_spans(text, cut, whole);
    while (!urls.empty() && urls.back().begin >= cut) urls.pop_back();
    const size_t end = urls.empty() ? cut : std::max(cut, urls.back().end);
    return replace_spans(text.substr(0, end), urls, "***");
}

size_t KnownSecrets::held_bytes() const { return state_->held_bytes(); }
void KnownSecrets::after_fork_in_child() { state_->publication().forget_readers(); }

KnownSecrets& known_secrets() {
    static KnownSecrets* process = [] {
        auto* s = new KnownSecrets();  // read until the process ends
        pthread_atfork(nullptr, nullptr, [] { known_secrets().after_fork_in_child(); });
        return s;
    }();
    return *process;
}

void add_known_secret(std::string_view secret) { known_secrets().add_known_secret(secret); }
void add_url_credentials(std::string_view url) { known_secrets().add_url_credentials(url); }
size_t mask_reach() { return known_secrets().mask_reach(); }
std::string masked_head(std::string_view head, size_t cut, bool whole) {
    return known_secrets().masked_head(head, cut, whole);
}
std::string masked(std::string_view text) { return masked_head(text, text.size(), true); }

}  // namespace orv::core
