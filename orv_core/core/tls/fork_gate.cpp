#include "orv_core/core/tls/fork_gate.hpp"

#include <pthread.h>

namespace orv::core {

namespace {

// Plain pthread objects: the child's handler makes them anew, whatever state
// the fork left them in.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
int g_open = 0;     // sections open in the process
int g_forking = 0;  // forks between their prepare and their parent handler
thread_local int t_depth = 0;  // sections the calling thread has open

void before_fork() {
    pthread_mutex_lock(&g_mutex);
    ++g_forking;
    // A fork made inside a section (none is) would otherwise wait for itself.
    const int own = t_depth > 0 ? 1 : 0;
    while (g_open > own) pthread_cond_wait(&g_changed, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
}

void after_fork_in_parent() {
    pthread_mutex_lock(&g_mutex);
    --g_forking;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_mutex);
}

// The child has only the forking thread, which waited for every other
// section to close.
void after_fork_in_child() {
    pthread_mutex_init(&g_mutex, nullptr);
    pthread_cond_init(&g_changed, nullptr);
    g_open = t_depth > 0 ? 1 : 0;
    g_forking = 0;
}

}  // namespace

void install_fork_gate() {
    static const bool installed = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
    (void)installed;
}

TlsSection::TlsSection() : outermost_(t_depth++ == 0) {
    if (!outermost_) return;
    pthread_mutex_lock(&g_mutex);
    while (g_forking > 0) pthread_cond_wait(&g_changed, &g_mutex);
    ++g_open;
    pthread_mutex_unlock(&g_mutex);
}

TlsSection::~TlsSection() {
    --t_depth;
    if (!outermost_) return;
    pthread_mutex_lock(&g_mutex);
    if (--g_open == 0 && g_forking > 0) pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_mutex);
}

}  // namespace orv::core
