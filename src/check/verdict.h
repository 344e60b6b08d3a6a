// What the check and the watch found, and the verdict on it: one judgement for both.
#pragma once

#include <string>

#include "feed.h"
#include "report.h"
#include "sockets.h"

namespace check {

// What systemd says of the relay's units, asked through systemctl within a time limit.
struct Service {
    bool answered = false;  // systemd answered; otherwise `why` says what systemctl said
    bool loaded = false, masked = false, enabled = false, retrying = false;
    std::string active, sub, file_state, announcement, watch, why;
    int main_pid = 0;
};

// Asks systemctl show, waiting at most `limit_ms`. False when systemctl did not answer in time;
// a systemctl that answers with an error (no systemd here) is an answer, with its reason in `why`.
bool AskSystemd(int limit_ms, Service& service);

// The relay's port before a client connects: held by another program, or nothing listens; else
// an empty kind.
Verdict JudgePort(const Holding& holding, const Service& service);

// A connection refused, or timed out: the relay full, others waiting too (stalled), or alone.
Verdict JudgeConnect(int error, const std::string& why, const Sessions& sessions);

// The details of who holds the relay's ports.
void DescribeHolders(const Holding& holding, Report& report);

struct Thresholds {
    Range warning, critical;  // on the seconds the feed runs behind
};

// The details of the feed and its performance data.
void DescribeFeed(const Feed& feed, const Thresholds& limits, Report& report);

// The verdict on a relay that a client connected to.
Verdict JudgeFeed(const Feed& feed, const Service& service, const Thresholds& limits);

// The watch: one client of the relay for good, judging the feed every so many seconds until
// killed; one line on standard output (the journal, under systemd) at each change of its verdict,
// which also runs on_change (if given) with the status and the verdict, and systemd's status line.
int Watch(int every_seconds, const Thresholds& limits, const std::string& on_change);

}  // namespace check
