#include "orv_core/core/lifetime.hpp"

#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

namespace orv::core {

void end_with_parent(pid_t parent) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#elif defined(__FreeBSD__)
    int sig = SIGTERM;
    procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &sig);
#endif
    // The parent may have ended between the fork and the request above.
    if (getppid() != parent) {
        raise(SIGTERM);
        _exit(1);
    }
}

}  // namespace orv::core
