// Stops this whole process for a while, as a busy machine or a debugger does:
// every thread stands still, the sound server's clock goes on.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace quelmo::fixtures {

// A grandchild sends this process SIGSTOP, then SIGCONT `ms` later; the child
// is reaped at once. Only calls that are safe after a fork run in the child,
// so it may be called from any thread, also inside a plugin's callback.
inline void stop_process(unsigned ms) {
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::fork() == 0) {
            ::kill(self, SIGSTOP);
            const timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
            ::nanosleep(&t, nullptr);
            ::kill(self, SIGCONT);
        }
        ::_exit(0);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
}

}  // namespace quelmo::fixtures
