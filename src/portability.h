// The platform's clock, a wait until a point in time, and a Windows-style name for starting a
// thread, built on POSIX.
#pragma once

#include <cstdint>

namespace relay {

// The monotonic clock, in nanoseconds: it never jumps when the wall clock is set.
int64_t MonotonicNow();

// Waits until the monotonic clock reaches due (at once if it has).
void SleepUntil(int64_t due);

// Starts routine on a new detached thread and returns the thread's identifier. The stack size is
// ignored (the platform's default serves), and so is arg: routine takes no argument.
unsigned long _beginthread(void (*routine)(), int stack_size, void* arg);

}  // namespace relay
