// What the check found, and the verdict on it.
#pragma once

#include <string>

#include "feed.h"
#include "report.h"
#include "sockets.h"
#include "systemd.h"

namespace check {

// Who holds the relay's ports: the relay, another program, or, without root, a program whose
// process this user may not see, which is then judged by what it does.
struct Holding {
    bool relay_listens = false;         // an IPv4 listener that is the relay's, or may be
    std::string other;                  // another program known to hold what the relay needs
    unsigned long relay_udp = 0;        // the relay's IPv4 datagram socket
    unsigned long waiting_clients = 0;  // connected, not yet let in by the relay
    bool hidden = false;                // a holder this user may not see
};

Holding FindHolders(const Ports& ports, const Service& service, Report& report);

// Why nothing listens on the relay's port, as far as systemd tells.
std::string WhyNotRunning(const Service& service);

// The feed as the check's client took it.
struct Feed {
    Received received;
    Queue queue;
    double seconds = 0;         // how long the check listened
    bool admitted = true;       // the relay let the check's client in
    unsigned long waiting = 0;  // datagrams in the queue at the end: seconds behind
    unsigned long dropped = 0;  // while the check listened
    double sender_rate = 0;     // datagrams a second that arrived or were dropped meanwhile
    std::string stopped;        // why the listening ended early, if it did
};

// The queue's figures from what the check saw of it.
void Measure(Feed& feed);

struct Thresholds {
    Range warning, critical;  // on the seconds the feed runs behind
};

// The details of the feed and its performance data.
void DescribeFeed(const Feed& feed, const Thresholds& limits, size_t clients, Report& report);

// The verdict on a relay that took the check as a client.
int JudgeFeed(const Feed& feed, const Service& service, const Thresholds& limits, Report& report);

}  // namespace check
