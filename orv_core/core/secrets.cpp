/*
 * Keeps a process-wide list of strings to hide, longest first, and masks them in text.
 * add_known_secret and add_url_credentials feed the list through add_one, which drops short
 * strings, "none" and duplicates. masked() replaces each listed string it finds with "***" and
 * then hands the result to url::mask_user_info_in_text. Only strings added before a call to
 * masked() are hidden by it.
 */
#include "orv_core/core/secrets.hpp"

#include <algorithm>
#include <vector>

#include "orv_core/core/text.hpp"
#include "orv_core/core/url.hpp"

namespace orv::core {

namespace {

// Longest first, so that a secret holding another is replaced whole.
std::vector<std::string>& known() {
    static auto* list = new std::vector<std::string>();  // read until the process ends
    return *list;
}

void add_one(std::string secret) {
    if (code_points(secret) < kMinSecretChars || secret == "none") return;
    auto& list = known();
    if (std::find(list.begin(), list.end(), secret) != list.end()) return;
    // Inserted before the first shorter entry and after any of equal length: with lengths 10 and 6
    // listed, a secret of length 8 goes between them.
    auto at = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return s.size() < secret.size(); });
    list.insert(at, std::move(secret));
}

}  // namespace

void add_known_secret(std::string_view secret) {
    add_one(std::string(secret));
    add_one(url::percent_decoded(secret));
}

void add_url_credentials(std::string_view url) {
    const url::Credentials c = url::split_configured_url(url).credentials;
    if (c.user_info.empty()) return;
    add_known_secret(c.user_info);
    if (c.has_password) {
        const size_t colon = c.user_info.find(':');
        add_known_secret(std::string_view(c.user_info).substr(colon + 1));
    }
}

std::string masked(std::string_view text) {
    std::string out;
    bool replaced = false;
    for (const std::string& secret : known()) {
        // Later, shorter secrets search the already masked text, so one held inside a longer
        // secret finds nothing of it left.
        std::string_view current = replaced ? std::string_view(out) : text;
        if (current.find(secret) == std::string_view::npos) continue;
        out = replace_all(current, secret, "***");
        replaced = true;
    }
    return url::mask_user_info_in_text(replaced ? std::string_view(out) : text);
}

}  // namespace orv::core
