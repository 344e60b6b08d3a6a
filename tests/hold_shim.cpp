// Preloaded into the relay by the end-to-end tests. It holds the relay twice, until the test lets
// it go: right after listen (so a client can be queued before the start-up pass) and at the main
// loop's first sleep (so anything seen meanwhile came from the start-up pass). The test's pipes
// stand at descriptors HoldTell and HoldWait. With RELAY_SHIM_FAST set it holds nothing and the
// relay's passes come a hundred times a second, so that a test fills the session table in a second.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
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

extern "C" int usleep(useconds_t usec)
{
    static auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    static bool first = true;
    if (first) {
        first = false;
        Hold('S');
    }
    return real(Fast ? usec / 100 : usec);
}
