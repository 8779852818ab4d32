#pragma once
// The secrets this process knows (the access key, the geolocation token, the
// user information of the configured base URL and proxies) and the one
// masking of every text that becomes a log message or an event.
//
// Registered once, where the configuration is read; a process forked later
// (an analysis worker, the event collector) inherits them. Both calls run
// with the interpreter's lock held, as the logging routine does: no lock of
// their own that a fork could leave taken.
#include <string>
#include <string_view>

namespace orv::core {

// Shorter texts are not registered: masking them would hide ordinary words
// of every message. Where a URL carries one, the URL rule still hides it.
inline constexpr size_t kMinSecretChars = 4;

// Registers `secret` itself, and its percent-decoded form when it differs;
// the empty text and the placeholder "none" are no secrets.
void add_known_secret(std::string_view secret);

// Registers the credentials of a configured URL (split as
// url::split_configured_url splits it): the user information as written and
// the password alone, each also percent-decoded. A password holding "/", "?"
// or "#" is hidden this way even where the URL rule cannot tell it from a
// path.
void add_url_credentials(std::string_view url);

// Every known secret in `text` replaced by "***" (the longest first), then
// the user information of every URL in it (url::mask_user_info_in_text).
std::string masked(std::string_view text);

}  // namespace orv::core
