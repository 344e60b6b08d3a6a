#include "portability.h"

#include <pthread.h>
#include <time.h>
#include <cerrno>
#include <cstdio>

namespace relay {

constexpr int64_t NanosPerSecond = 1000000000;

int64_t MonotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NanosPerSecond + now.tv_nsec;
}

void SleepUntil(int64_t due)
{
    // An absolute deadline: a signal that cuts the wait short does not stretch the period.
    timespec until = {static_cast<time_t>(due / NanosPerSecond),
                      static_cast<long>(due % NanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

namespace {

void* RunRoutine(void* routine)
{
    reinterpret_cast<void (*)()>(routine)();
    return nullptr;
}

}  // namespace

unsigned long _beginthread(void (*routine)(), int /*stack_size*/, void* /*arg*/)
{
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, RunRoutine, reinterpret_cast<void*>(routine));
    if (rc != 0) {
        // pthread_create returns its error rather than setting errno; perror reads errno.
        errno = rc;
        perror("New Thread");
        return 0;
    }
    pthread_detach(thread);
    return static_cast<unsigned long>(thread);
}

}  // namespace relay
