// The relay's feed as one of its clients receives it, and its datagram queue meanwhile.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "sockets.h"

namespace check {

// What a client received, taken apart into NMEA-0183 sentences.
struct Received {
    size_t bytes = 0, datagrams = 0, sentences = 0, bad_checksum = 0, no_line_end = 0, cut = 0;
    std::set<std::string> types;
};

// The relay's datagram queue as the kernel showed it while the check listened.
struct Queue {
    unsigned long bytes = 0, drops = 0, start = 0, drops_before = 0;  // now, and as it began
    unsigned long min_rise = 0;  // the smallest rise between two looks: one datagram's, mostly
    bool shrank = false;         // the relay took a datagram meanwhile
    // Looks just before and just after one of the relay's passes, which takes one datagram.
    unsigned long before = 0, share = 0, backlog = 0;
    bool have_before = false, have_backlog = false, seen = false;  // seen: bytes, drops looked at
};

// The feed as a client took it.
struct Feed {
    Received received;
    Queue queue;
    double seconds = 0;    // how long the client listened
    bool admitted = true;  // the relay let this client in
    bool let_in = false;   // the relay let in a connection that waited before this one
    size_t sessions = 0;   // the relay's other sessions at the end
    unsigned long waiting = 0, dropped = 0;  // at the end: seconds behind; meanwhile
    double sender_rate = 0;   // datagrams a second that arrived or were dropped meanwhile
    unsigned long share = 0;  // one datagram's memory in the queue: seen, or else given before
    std::string stopped;      // why the listening ended early, if it did
};

// Reads the connection for `ms` milliseconds, watching the relay's queue (by inode) around its
// first `passes` passes (-1: all) and between them; a queue seen goes on from that look. Stops
// early, saying why in `stopped`, when the relay closes it; false where the queue is unread.
bool Listen(int fd, int ms, unsigned long udp_inode, int passes, Feed& feed, std::string& why);

// Whom the relay let in by now: this client, and any connection that waited `before`; then the
// feed's figures from what the client saw.
bool NoteSessions(int fd, const Ports& before, Feed& feed, std::string& why);
void Measure(Feed& feed);

}  // namespace check
