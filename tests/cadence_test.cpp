// The main loop's schedule on a simulated clock, so that days pass in a moment: a sender of one
// datagram a second whose clock runs fast or slow against the board's, with jitter, and passes that
// take time. What the kernel's queue holds is modelled: a datagram arrives, waits, and is taken by
// the next pass that finds it. The schedule is the relay's own (cadence.h), the rest the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>

#include "cadence.h"

namespace {

constexpr int64_t Second = 1000000000;
constexpr int64_t Millisecond = 1000000;
constexpr size_t KernelQueue = 200;  // about what net.core.rmem_default holds of small datagrams

struct Sender {
    double
        clock_error;  // +0.005: its second is 0.5% short, so it sends 0.5% more than one a second
    int64_t jitter;   // each datagram leaves up to this much early or late
    double per_second = 1;
};

struct Outcome {
    int64_t passes = 0, sent = 0, relayed = 0, lost = 0;
    size_t most_waiting = 0;  // datagrams in the queue as a pass found it
    int64_t worst_delay = 0;  // from a datagram's arrival to the pass that took it
    int64_t closest = Second * 10, period_sum = 0;
};

// Runs the relay's schedule for the given simulated time against the sender.
Outcome Simulate(const Sender& sender, int64_t duration, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int64_t> jitter(-sender.jitter, sender.jitter);
    std::uniform_int_distribution<int64_t> pass_time(0, 50 * Millisecond);
    std::uniform_int_distribution<int64_t> wake_late(0, 2 * Millisecond);
    const double interval = Second / sender.per_second / (1 + sender.clock_error);

    Outcome out;
    std::deque<int64_t> queue;  // arrival times, oldest first
    int64_t next_send = 0;
    std::deque<int64_t> in_flight;  // sent, not yet arrived (jitter may hold one back)
    // Every datagram that has arrived by `now` enters the queue; the kernel drops it when full.
    auto arrive_until = [&](int64_t now) {
        while (next_send <= now + sender.jitter) {
            int64_t at = next_send + jitter(random);
            in_flight.insert(std::upper_bound(in_flight.begin(), in_flight.end(), at), at);
            out.sent++;
            next_send = static_cast<int64_t>((out.sent) * interval);
        }
        while (!in_flight.empty() && in_flight.front() <= now) {
            if (queue.size() < KernelQueue) {
                queue.push_back(in_flight.front());
            } else {
                out.lost++;
            }
            in_flight.pop_front();
        }
    };

    int64_t due = 0, began = 0, last_began = -Second * 10;
    bool waits = false;
    while (began < duration) {
        due = relay::NextPass(due, began, waits);
        began = due + wake_late(random);
        int64_t took = pass_time(random);
        out.closest = std::min(out.closest, began - last_began);
        out.period_sum += out.passes ? began - last_began : 0;
        last_began = began;
        out.passes++;
        // The datagram is taken early in the pass; the look for another comes at its end.
        arrive_until(began);
        out.most_waiting = std::max(out.most_waiting, queue.size());
        if (!queue.empty()) {
            out.worst_delay = std::max(out.worst_delay, began - queue.front());
            queue.pop_front();
            out.relayed++;
        }
        arrive_until(began + took);
        waits = !queue.empty();
    }
    out.lost += static_cast<int64_t>(queue.size() > KernelQueue ? queue.size() - KernelQueue : 0);
    return out;
}

void Print(const char* what, const Outcome& o)
{
    std::printf(
        "measured: %s: %lld passes, %lld sent, %lld relayed, %lld lost; at most %zu waiting; "
        "worst delay %.3f s; closest passes %.3f s; mean period %.6f s\n",
        what, static_cast<long long>(o.passes), static_cast<long long>(o.sent),
        static_cast<long long>(o.relayed), static_cast<long long>(o.lost), o.most_waiting,
        o.worst_delay / 1e9, o.closest / 1e9,
        o.period_sum / 1e9 / static_cast<double>(o.passes - 1));
}

TEST(Cadence, StaysLevelWithASenderOfOneASecondForThirtyDays)
{
    const int64_t days30 = 30LL * 86400 * Second;
    for (double error : {+0.005, -0.005}) {
        Outcome o = Simulate({error, 200 * Millisecond}, days30, 1);
        Print(error > 0 ? "30 days, sender 0.5% fast" : "30 days, sender 0.5% slow", o);
        EXPECT_EQ(o.lost, 0);
        EXPECT_LE(o.most_waiting, 2u);
        EXPECT_LE(o.worst_delay, 2400 * Millisecond);
        EXPECT_GE(o.closest, 990 * Millisecond);
        // Every datagram sent is relayed, but those still on their way at the end.
        EXPECT_LE(o.sent - o.relayed, 3);
    }
}

TEST(Cadence, KeepsOneASecondWhileTheSenderFitsAndFallsBehindAFasterOne)
{
    const int64_t hour = 3600LL * Second;
    // A sender of one a second, 0.5% slow: nothing waits for long, and passes keep one a second
    // on average (within the 1% they may run early to work a datagram off).
    Outcome fits = Simulate({-0.005, 200 * Millisecond}, hour, 2);
    Print("1 hour, sender 0.5% slow", fits);
    double mean = fits.period_sum / 1e9 / static_cast<double>(fits.passes - 1);
    EXPECT_GE(mean, 0.99);
    EXPECT_LE(mean, 1.0 + 1e-6);

    // A sender of 1.5 a second outruns passes that come at most 1% early: its queue fills, the
    // kernel drops the rest, and the passes still never come closer than 0.99 s.
    Outcome pair = Simulate({0, 0, 1.5}, hour, 3);
    Print("1 hour, sender of 1.5 a second", pair);
    EXPECT_GT(pair.lost, 0) << "a sender of 1.5 a second must still fall behind";
    EXPECT_EQ(pair.most_waiting, KernelQueue);
    EXPECT_GE(pair.closest, 990 * Millisecond);
}

}  // namespace
