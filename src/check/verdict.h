// What the check and the watch found, and the verdict on it: one judgement for both.
#pragma once

#include <string>

#include "feed.h"
#include "report.h"
#include "sockets.h"
#include "systemd.h"

namespace check {

// The relay's port before a client connects: held by another program, or nothing listens. An
// empty kind where the relay listens.
Verdict JudgePort(const Holding& holding, const Service& service);

// A connection that the relay's port did not take: refused, or timed out with clients waiting to
// be let in (the relay's fault) or without (loopback's packets dropped on the way).
Verdict JudgeConnect(int error, const std::string& why, size_t waiting);

// Every session taken: a new client waits until one leaves.
Verdict NoRoom();

// The details of who holds the relay's ports.
void DescribeHolders(const Holding& holding, Report& report);

struct Thresholds {
    Range warning, critical;  // on the seconds the feed runs behind
};

// The details of the feed and its performance data.
void DescribeFeed(const Feed& feed, const Thresholds& limits, Report& report);

// The verdict on a relay that a client connected to.
Verdict JudgeFeed(const Feed& feed, const Service& service, const Thresholds& limits);

// The watch: one client of the relay for good, which says on standard output (the journal, under
// systemd) when the feed stops, lags or comes back, one line at each change, and keeps systemd's
// status line at the last verdict. Runs until killed, judging the feed every so many seconds; at
// each change, runs on_change (if given) with the status and the verdict.
int Watch(int every_seconds, const Thresholds& limits, const std::string& on_change);

}  // namespace check
