#pragma once
// The masking of known secrets as it was before JSON escapes and Basic
// credentials were read, kept for bench/masking to measure the masking of
// now against. Built as a shared library of two sources, as the service's
// own is, so that both pay the same calls.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orv_core/core/text/text.hpp"

namespace previous {

// The URL rule as it was ("\/" ended a URL, and no ":\/\/" began one).
std::vector<orv::core::Span> user_info_spans(std::string_view text, size_t before, bool whole);

class Matcher;

class Masking {
public:
    Masking();
    ~Masking();
    void add_known_secret(std::string_view secret);
    void add_url_credentials(std::string_view url);
    std::string masked(std::string_view text) const;

private:
    void add_spelling(std::string s);
    void add_secret(std::string_view secret);
    std::string masked_head(std::string_view head, size_t cut, bool whole) const;

    std::vector<std::string> spellings_;
    std::unique_ptr<Matcher> matcher_;
};

}  // namespace previous
