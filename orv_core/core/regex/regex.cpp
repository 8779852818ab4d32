// Matching with PCRE2: the compiled pattern, per-thread match resources, the
// linear-time DFA tests and the calls of the interpreter's re module.
#include "orv_core/core/regex/regex.hpp"

#include <pcre2.h>

#include <cstring>
#include <stdexcept>

#include "orv_core/core/regex/parts.hpp"

namespace orv::core {

namespace {

// The backstop against runaway backtracking: a linear pattern spends a few
// steps per subject character, so the limit grows with the subject; a pattern
// that backtracks quadratically or worse on hostile input runs into it.
constexpr uint64_t kMatchLimitBase = 10'000'000;
constexpr uint64_t kMatchLimitPerByte = 200;
// The limit grows by 200 steps per subject byte over a base of ten million; a 1 MiB subject gets
// 10,000,000 + 200 × 1,048,576 = 219,715,200, and from about 21.4 million bytes up the sum is
// capped at UINT32_MAX, since PCRE2 takes a 32-bit limit.
uint32_t match_limit_for(size_t subject_size) {
    uint64_t limit = kMatchLimitBase + kMatchLimitPerByte * subject_size;
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit);
}

// Lone surrogates travel as ED A0..BF xx, which PCRE2 rejects as UTF-8. They
// are read as U+E000..U+E7FF (same length, so offsets hold): private-use
// characters, like surrogates, are no letter, digit or space and have no
// case, so every class treats them as the interpreter treats a surrogate.
std::string_view without_surrogates(std::string_view s, std::string& buf) {
    // `at` is where the next scan for an ED lead byte starts; the subject is copied into `buf`
    // only at the first surrogate found, so a subject without one is returned as the same view
    // with no allocation.
    size_t at = 0;
    bool copied = false;
    for (;;) {
        const void* hit = std::memchr(s.data() + at, 0xED, s.size() - at);
        if (!hit) break;
        size_t k = static_cast<const char*>(hit) - s.data();
        at = k + 1;
        // An ED with fewer than two bytes after it cannot start a surrogate, and no later ED can
        // either, so the scan stops.
        if (k + 2 >= s.size()) break;
        auto b1 = static_cast<unsigned char>(s[k + 1]);
        auto b2 = static_cast<unsigned char>(s[k + 2]);
        if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) continue;
        if (!copied) {
            buf.assign(s);
            copied = true;
        }
        // Decodes the three bytes and shifts the code point by U+D800 → U+E000; for example ED A0
        // 80 gives cp 0xD800 and sub 0xE000, written as EE 80 80, and ED BF BF gives 0xDFFF and
        // 0xE7FF, written as EE 9F BF.
        char32_t cp = 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
        char32_t sub = 0xE000u + (cp - 0xD800u);
        buf[k] = static_cast<char>(0xEE);
        buf[k + 1] = static_cast<char>(0x80 | ((sub >> 6) & 0x3F));
        buf[k + 2] = static_cast<char>(0x80 | (sub & 0x3F));
        at = k + 3;
    }
    return copied ? std::string_view(buf) : s;
}

// Per-thread matching resources (a forked worker inherits its thread's set).
struct ThreadResources {
    pcre2_match_context_8* ctx = nullptr;
    pcre2_jit_stack_8* jit_stack = nullptr;
    pcre2_match_data_8* md = nullptr;
    uint32_t md_pairs = 0;
    std::vector<int> dfa_ws;

    // One match context per thread carries the JIT stack (32 KiB, growing to 16 MiB) and the match
    // limit that each call sets; if the JIT stack cannot be made, JIT matching runs on PCRE2's
    // default stack.
    ThreadResources() {
        ctx = pcre2_match_context_create_8(nullptr);
        jit_stack = pcre2_jit_stack_create_8(32 * 1024, 16 * 1024 * 1024, nullptr);
        if (jit_stack) pcre2_jit_stack_assign_8(ctx, nullptr, jit_stack);
        dfa_ws.resize(4096);
    }
    ~ThreadResources() {
        if (md) pcre2_match_data_free_8(md);
        if (jit_stack) pcre2_jit_stack_free_8(jit_stack);
        if (ctx) pcre2_match_context_free_8(ctx);
    }
    // The match data only grows and holds at least 16 pairs; a pattern with 20 groups asks for 21
    // pairs and reallocates it once. Growing frees the old block, so an ovector pointer taken
    // before this call is no longer valid.
    pcre2_match_data_8* data(uint32_t pairs) {
        if (pairs > md_pairs) {
            if (md) pcre2_match_data_free_8(md);
            md_pairs = pairs < 16 ? 16 : pairs;
            md = pcre2_match_data_create_8(md_pairs, nullptr);
            if (!md) throw std::bad_alloc();
        }
        return md;
    }
};

// Each thread owns its own set, which is what lets one const Regex be matched from several threads
// at once.
ThreadResources& resources() {
    thread_local ThreadResources r;
    return r;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR8 buf[256];
    pcre2_get_error_message_8(code, buf, sizeof buf);
    return reinterpret_cast<char*>(buf);
}

// The four resource-limit codes become RegexLimitError, so callers can tell an undecided subject
// from a matcher failure, which is a plain runtime_error.
[[noreturn]] void match_failure(int rc) {
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
        rc == PCRE2_ERROR_JIT_STACKLIMIT)
        throw RegexLimitError("regular expression: match limit exceeded (" + std::to_string(rc) + ")");
    throw std::runtime_error("regular expression: " + pcre2_message(rc));
}

}  // namespace

// Group 0 is the whole match; an n past the group count, or a group that did not take part, gives
// an empty view, so a caller cannot tell that from a group that matched nothing.
std::string_view Regex::Match::group(std::string_view subject, size_t n) const {
    if (n == 0) return text(subject);
    if (n > groups.size() || !groups[n - 1]) return {};
    auto [s, e] = *groups[n - 1];
    return subject.substr(s, e - s);
}

struct Regex::Impl {
    std::string pattern, translated;
    pcre2_code_8* code = nullptr;
    pcre2_code_8* dfa = nullptr;  // kLinearTime only
    uint32_t captures = 0;

    ~Impl() {
        if (code) pcre2_code_free_8(code);
        if (dfa) pcre2_code_free_8(dfa);
    }

    static pcre2_code_8* compile(const std::string& translated, uint32_t options) {
        int err = 0;
        PCRE2_SIZE off = 0;
        pcre2_compile_context_8* cc = pcre2_compile_context_create_8(nullptr);
        pcre2_set_newline_8(cc, PCRE2_NEWLINE_LF);
        pcre2_code_8* c = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(translated.data()),
                                          translated.size(), options, &err, &off, cc);
        pcre2_compile_context_free_8(cc);
        if (!c)
            throw std::invalid_argument("bad regular expression: " + pcre2_message(err) + " at " +
                                        std::to_string(off) + " in " + translated);
        return c;
    }

    // One pcre2_match on a subject that went through without_surrogates;
    // returns the number of pairs set or 0 for no match.
    int exec(std::string_view s, size_t offset, uint32_t options) const {
        ThreadResources& r = resources();
        // One pair for the whole match plus one per capture group, so PCRE2 never reports an
        // ovector too small; the rc == 0 case below still returns the pairs the data holds.
        pcre2_match_data_8* md = r.data(captures + 1);
        pcre2_set_match_limit_8(r.ctx, match_limit_for(s.size()));
        int rc = pcre2_match_8(code, reinterpret_cast<PCRE2_SPTR8>(s.data()), s.size(), offset, options,
                               md, r.ctx);
        if (rc == PCRE2_ERROR_NOMATCH) return 0;
        if (rc < 0) match_failure(rc);
        return rc == 0 ? static_cast<int>(r.md_pairs) : rc;
    }

    Match collect(int pairs) const {
        // Reads the thread's match data, so it must follow the exec that filled it on the same
        // thread, with no other match in between.
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(resources().md);
        Match m;
        m.start = ov[0];
        m.end = ov[1];
        m.groups.resize(captures);
        for (uint32_t g = 1; g <= captures; ++g) {
            // Groups past the pair count PCRE2 returned, or marked PCRE2_UNSET, stay nullopt.
            if (static_cast<int>(g) < pairs && ov[2 * g] != PCRE2_UNSET)
                m.groups[g - 1] = std::make_pair(size_t(ov[2 * g]), size_t(ov[2 * g + 1]));
        }
        return m;
    }

    bool dfa_test(std::string_view s, uint32_t options) const {
        ThreadResources& r = resources();
        pcre2_match_data_8* md = r.data(1);
        pcre2_set_match_limit_8(r.ctx, match_limit_for(s.size()));
        for (;;) {
            // PCRE2_DFA_SHORTEST stops at the first match found, which is all a yes/no test needs.
            int rc = pcre2_dfa_match_8(dfa, reinterpret_cast<PCRE2_SPTR8>(s.data()), s.size(), 0,
                                       options | PCRE2_DFA_SHORTEST, md, r.ctx, r.dfa_ws.data(),
                                       r.dfa_ws.size());
            if (rc >= 0) return true;
            if (rc == PCRE2_ERROR_NOMATCH) return false;
            if (rc == PCRE2_ERROR_DFA_WSSIZE) {
                try {
                    // The workspace grows fourfold per retry (4096, 16384, 65536 ints …) and stays
                    // at its larger size for later calls on this thread.
                    r.dfa_ws.resize(r.dfa_ws.size() * 4);
                } catch (const std::exception&) {  // bad_alloc, length_error
                    throw RegexLimitError("regular expression: no memory for the DFA workspace");
                }
                continue;
            }
            // The DFA code is compiled without PCRE2_MATCH_INVALID_UTF, so ill-formed UTF-8 comes
            // back as one of these errors instead of being skipped.
            if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
                // Ill-formed bytes other than surrogates: the backtracking
                // matcher reads them as matching nothing; do the same.
                return bool(exec(s, 0, options));
            }
            match_failure(rc);
        }
    }
};

Regex::Regex(std::string_view python_pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
    impl_->pattern = std::string(python_pattern);
    impl_->translated = regex_detail::translate(python_pattern, flags, false);
    // PCRE2_ALT_CIRCUMFLEX lets "^" under kMultiline also match after a final LF.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
    if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
    if (flags & kMultiline) options |= PCRE2_MULTILINE;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    // Only the backtracking code gets PCRE2_MATCH_INVALID_UTF, which lets it run over ill-formed
    // bytes.
    impl_->code = Impl::compile(impl_->translated, options | PCRE2_MATCH_INVALID_UTF);
    // A failed JIT compile is ignored: pcre2_match then uses the interpreter on the same code.
    pcre2_jit_compile_8(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
    // The capture count comes from the compiled translated pattern.
    pcre2_pattern_info_8(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
    if (flags & kLinearTime)
        impl_->dfa = Impl::compile(regex_detail::translate(python_pattern, flags, true), options);
}

Regex::~Regex() = default;

size_t Regex::group_count() const { return impl_->captures; }
const std::string& Regex::pattern() const { return impl_->pattern; }
const std::string& Regex::translated() const { return impl_->translated; }

namespace {
// The subject as PCRE2 may read it (see without_surrogates), made once per call.
struct Prepared {
    std::string buf;
    // Offsets found in `s` are valid in the subject too, because a replaced surrogate keeps its
    // three-byte length.
    std::string_view s;  // into the subject or into buf
    explicit Prepared(std::string_view subject) : s(without_surrogates(subject, buf)) {}
    // Moves are not declared either, so a Prepared stays in the scope that made it.
    Prepared(const Prepared&) = delete;  // a copy's view would point into this buf
    Prepared& operator=(const Prepared&) = delete;
};
}  // namespace

bool Regex::search(std::string_view subject) const {
    Prepared p(subject);
    if (impl_->dfa) return impl_->dfa_test(p.s, 0);
    return impl_->exec(p.s, 0, 0) > 0;
}

bool Regex::match(std::string_view subject) const {
    Prepared p(subject);
    if (impl_->dfa) return impl_->dfa_test(p.s, PCRE2_ANCHORED);
    return impl_->exec(p.s, 0, PCRE2_ANCHORED) > 0;
}

bool Regex::fullmatch(std::string_view subject) const {
    Prepared p(subject);
    if (impl_->dfa) return impl_->dfa_test(p.s, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    return impl_->exec(p.s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED) > 0;
}

std::optional<Regex::Match> Regex::search_at(std::string_view subject, size_t offset) const {
    // An offset equal to the subject size is allowed, so an empty match at the end can still be
    // found.
    if (offset > subject.size()) return std::nullopt;
    Prepared p(subject);
    int pairs = impl_->exec(p.s, offset, 0);
    if (!pairs) return std::nullopt;
    return impl_->collect(pairs);
}

std::optional<Regex::Match> Regex::match_at_start(std::string_view subject) const {
    Prepared p(subject);
    int pairs = impl_->exec(p.s, 0, PCRE2_ANCHORED);
    if (!pairs) return std::nullopt;
    return impl_->collect(pairs);
}

std::vector<Regex::Match> Regex::finditer(std::string_view subject) const {
    Prepared p(subject);
    std::vector<Match> out;
    size_t pos = 0;
    bool must_advance = false;
    // Bounded by the subject's size; `p.s` has the same length. For "a*" on "ba" the loop finds
    // [0,0], then [1,2] (the retry at 0 refuses an empty match there), then [2,2], then stops, as
    // the interpreter's ['', 'a', ''].
    while (pos <= subject.size()) {
        // After an empty match the next one may start at the same place only
        // if it is not empty (the interpreter's rule since 3.7).
        int pairs = impl_->exec(p.s, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!pairs) break;
        out.push_back(impl_->collect(pairs));
        must_advance = out.back().end == out.back().start;
        pos = out.back().end;
    }
    return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
    std::vector<std::string> out;
    for (const Match& m : finditer(subject)) out.emplace_back(m.text(subject));
    return out;
}

std::string Regex::sub(std::string_view replacement, std::string_view subject, size_t count) const {
    // Unknown names come back as PCRE2's negative error code, which parse_template treats as no
    // such group.
    auto group_number = [this](const std::string& name) {
        return pcre2_substring_number_from_name_8(impl_->code, reinterpret_cast<PCRE2_SPTR8>(name.c_str()));
    };
    std::vector<regex_detail::TemplatePart> parts =
        regex_detail::parse_template(replacement, impl_->captures, group_number);
    Prepared prepared(subject);
    std::string out;
    size_t last = 0, done = 0, pos = 0;
    bool must_advance = false;
    // count 0 means no limit; with count 2 the loop stops after the second replacement and the
    // rest is copied unchanged.
    while (pos <= subject.size() && (count == 0 || done < count)) {
        int pairs = impl_->exec(prepared.s, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
        if (!pairs) break;
        Match m = impl_->collect(pairs);
        // Text is copied from the caller's subject, not the prepared one, so surrogates pass into
        // the result as the caller gave them.
        out.append(subject.substr(last, m.start - last));
        for (const regex_detail::TemplatePart& p : parts) {
            if (p.group < 0)
                out += p.literal;
            else
                out.append(m.group(subject, static_cast<size_t>(p.group)));
        }
        last = m.end;
        // An empty match forbids another empty match at the same position, the same rule finditer
        // keeps.
        must_advance = m.end == m.start;
        pos = m.end;
        ++done;
    }
    out.append(subject.substr(last));
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    size_t last = 0;
    for (const Match& m : finditer(subject)) {
        out.emplace_back(subject.substr(last, m.start - last));
        // Each match adds every group's text after the piece before it: "(,)" on "a,b" gives "a",
        // ",", "b", while "," alone gives "a", "b".
        for (size_t g = 1; g <= impl_->captures; ++g) out.emplace_back(m.group(subject, g));
        last = m.end;
    }
    out.emplace_back(subject.substr(last));
    return out;
}

}  // namespace orv::core
