#pragma once
// Forks that never hand a child a lock of the TLS library held by another
// thread. OpenSSL (and libcurl above it) takes process-wide locks as it
// works: loading a trust store, fetching an algorithm, seeding random
// numbers, setting up a digest. A child forked while another thread of the
// parent holds one of them inherits it held, by a thread the child does not
// have, and waits on it for good at its own first TLS request (the event
// collector posts to the back end over HTTPS; an analysis worker
// authenticates its manager connection with a digest).
//
// So native work that may take such a lock runs inside a TlsSection, short
// and without the GIL or any other lock of the service taken inside it; a
// fork of the process (from any thread, through any call) waits before it
// forks until no section is open, and holds new sections back until the
// fork is done. A fork thus waits for at most the longest single step of
// such work (a step of a transfer, a store read): milliseconds.
namespace orv::core {

// Installs the fork handlers; once, before any thread does TLS work (the
// core module's start-up). Later calls do nothing.
void install_fork_gate();

class TlsSection {
public:
    TlsSection();
    ~TlsSection();
    TlsSection(const TlsSection&) = delete;
    TlsSection& operator=(const TlsSection&) = delete;

private:
    bool outermost_;  // sections nest: only the outermost one counts
};

}  // namespace orv::core
