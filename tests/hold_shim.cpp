// Preloaded into the relay by the end-to-end tests. It holds the relay twice, until the test lets
// it go: right after listen (so a client can be queued before the start-up pass) and at the main
// loop's first sleep (so anything seen meanwhile came from the start-up pass). The test's pipes
// stand at descriptors HoldTell and HoldWait. With RELAY_SHIM_FAST set it holds nothing and the
// relay's passes come a hundred times a second, so that a test fills the session table in a second:
// each wait for the schedule's next pass lasts 10 ms, whatever time it waits for.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "hold_shim.h"

namespace {

const bool Fast = getenv("RELAY_SHIM_FAST") != nullptr;

void Hold(char where)
{
    char go;
    if (Fast) {
        return;
    }
    if (write(HoldTell, &where, 1) == 1) {
        // A byte or end of file (the test is gone): either way the relay goes on.
        ssize_t ignored = read(HoldWait, &go, 1);
        static_cast<void>(ignored);
    }
}

}  // namespace

extern "C" int listen(int fd, int backlog)
{
    static auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "listen"));
    int result = real(fd, backlog);
    Hold('L');
    return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* until, timespec* left)
{
    static auto real = reinterpret_cast<int (*)(clockid_t, int, const timespec*, timespec*)>(
        dlsym(RTLD_NEXT, "clock_nanosleep"));
    static bool first = true;
    if (first) {
        first = false;
        Hold('S');
    }
    if (Fast) {
        const timespec moment = {0, 10000000};
        return real(clock, 0, &moment, nullptr);
    }
    return real(clock, flags, until, left);
}
