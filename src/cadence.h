// When the main loop runs its next pass. Passes keep a schedule of one a second, not "a second
// after the last pass ended", which would lose the pass's own time at every turn and fall behind a
// sender of one datagram a second without end. A sender's clock may also run a little fast
// against the board's: while a datagram waits after a pass, the next comes 10 ms early, so that the
// relay takes up to 1% more than one a second and works such a backlog off. Passes never come
// closer than that: a pass that overran, or a process that was stopped, resumes the schedule from
// its own start instead of running the missed passes in a burst.
#pragma once

#include <algorithm>
#include <cstdint>

namespace relay {

constexpr int64_t PassPeriod = 1000000000;    // nanoseconds between passes
constexpr int64_t CatchUpPeriod = 990000000;  // ... while a datagram waits after a pass

// The time the next pass is due, on the monotonic clock in nanoseconds, given when the last pass
// was due and when it began.
constexpr int64_t NextPass(int64_t due, int64_t began, bool datagram_waits)
{
    return std::max(due + (datagram_waits ? CatchUpPeriod : PassPeriod), began + CatchUpPeriod);
}

}  // namespace relay
