#pragma once
// The secrets this process knows (the access key, the geolocation token, the
// user information of the configured base URL and proxies) and the one
// masking of every text that becomes a log message or an event.
//
// Registered where the configuration is read and where a look-up is handed
// its token; a process forked later (an analysis worker, the event
// collector) inherits them. Registration runs with the interpreter's lock
// held, one call at a time; masking runs in any thread, with or without that
// lock, and takes no lock: a registration publishes a new matcher and frees
// the one it replaces once the maskings under way when it was published have
// ended (microseconds: a masking never waits).
//
// What the secrets hold is bounded by what the service can still meet: the
// spellings of the secrets registered most recently, kKnownSpellingBytes of
// them at most (a secret registered again counts as just registered), and
// one matcher, of at most 4 bytes per class of bytes (at most 256) for each
// byte of spelling. The secrets registered least recently are forgotten
// first; an ordinary life of the service registers a dozen at start-up and
// the same token again at every look-up.
#include <memory>
#include <string>
#include <string_view>

namespace orv::core {

// Shorter texts are not registered: masking them would hide ordinary words
// of every message. Where a URL carries one, the URL rule still hides it.
inline constexpr size_t kMinSecretChars = 4;

// The spellings the known secrets keep at most, in bytes: some 700 access
// keys of 24 characters, each with all its spellings. The secret registered
// last is kept even where its spellings alone take more.
inline constexpr size_t kKnownSpellingBytes = 64 * 1024;

// A set of known secrets and its masking; the process has one
// (known_secrets()), which the functions below use.
class KnownSecrets {
public:
    explicit KnownSecrets(size_t spelling_bytes = kKnownSpellingBytes);
    ~KnownSecrets();  // with no masking under way
    KnownSecrets(const KnownSecrets&) = delete;
    KnownSecrets& operator=(const KnownSecrets&) = delete;

    void add_known_secret(std::string_view secret);
    void add_url_credentials(std::string_view url);
    std::string masked_head(std::string_view head, size_t cut, bool whole) const;
    size_t mask_reach() const;
    // The bytes the secrets hold: their spellings and their matcher.
    size_t held_bytes() const;
    // In a child just forked, whose one thread masks nothing at that moment:
    // what its parent's other threads were masking never ends there.
    void after_fork_in_child();

private:
    class State;
    std::unique_ptr<State> state_;
};

// The process's own known secrets.
KnownSecrets& known_secrets();

// Registers `secret` itself, and its percent-decoded form when it differs;
// the empty text and the placeholder "none" are no secrets.
void add_known_secret(std::string_view secret);

// Registers the credentials of a configured URL (split as
// url::split_configured_url splits it): the user information as written and
// the password alone, each also percent-decoded, and the base64 text of
// "user:password" that a Basic authorization header carries. A password
// holding "/", "?" or "#" is hidden this way even where the URL rule cannot
// tell it from a path.
void add_url_credentials(std::string_view url);

// Every known secret in `text` replaced by "***", then the user information
// of every URL in it (url::mask_user_info_in_text). A secret is found in
// each of its spellings: as registered; as the base64 or base64url text of
// itself; percent-encoded in any part, once or twice ("%252F"), with either
// case of hex digits ("+" and a blank stand for each other, as form encoding
// writes a blank); in any JSON spelling (any of its characters as a \u
// escape in either case of hex digits, a surrogate pair for one past U+FFFF,
// "/" as "\/", the quote, the backslash and the control characters as their
// short escapes), percent escapes mixed in and the escapes themselves
// percent-encoded ("%5C%2F"); percent-encoded with a backslash read as only a
// backslash (a secret "ab\ncd" as "ab%5Cncd", which JSON would read as a
// line break), also where a JSON writer then escaped the text ("Key9\中x" as
// "Key9%5C\u4e2dx"); for a URL's user information the base64 text
// above; and in the base64 credentials of a Basic authorization header (the
// scheme in any case, then blanks, tabs, a folded line or their escapes,
// "%20" or "+" among them), which are masked whole when what they decode to
// holds a known secret, whoever the user. Secrets that overlap or touch are
// replaced together, by one "***". The cost is linear in the text.
std::string masked(std::string_view text);

// How far past a cut masked_head looks: the longest spelling of a known
// secret with every character in its longest escape, or a URL of 2,048
// characters.
size_t mask_reach();

// The first `cut` bytes of a text as a message shows them: masked as
// masked() masks, where a secret or a URL's user information that begins
// before the cut is replaced whole and nothing after it is shown. `head` is
// the text's first cut + mask_reach() bytes or more; `whole`: it is the whole
// text. A URL that runs past the head without a query is masked from its
// user information's start, since its last "@" may lie further on.
std::string masked_head(std::string_view head, size_t cut, bool whole);

}  // namespace orv::core
