// The relay's feed as one of its clients receives it, and its datagram queue meanwhile.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace check {

// What a client received, taken apart into NMEA-0183 sentences.
struct Received {
    size_t bytes = 0, datagrams = 0, sentences = 0, bad_checksum = 0, no_line_end = 0, cut = 0;
    std::set<std::string> types;
};

// One datagram's bytes into the tally: sentences end in CR LF; each carries its type after '$' or
// '!' and, after '*', two hex digits that must equal the XOR of the bytes between.
void TallySentences(const std::string& datagram, Received& r);

// The relay's datagram queue as the kernel showed it while the check listened.
struct Queue {
    unsigned long bytes = 0, drops = 0, drops_before = 0;
    std::vector<unsigned long>
        steps;                  // each change of the bytes held: one datagram's share, mostly
    unsigned long arrived = 0;  // bytes that came in meanwhile
    bool shrank = false;        // the relay took a datagram meanwhile
    // Looks just before and just after one of the relay's passes, which takes one datagram.
    unsigned long before = 0, share = 0, backlog = 0;
    bool have_before = false, have_backlog = false;
};

// Notes the queue's bytes and drops now; true when the queue shrank since the last look.
bool NoteQueue(unsigned long bytes, unsigned long drops, Queue& q);

// Notes the queue just before a pass, and just after it: as a client receives the pass's
// datagram. The drop between the two is one datagram's share of memory, and what is left after
// the pass is the backlog; a datagram of a sender that fits, waiting for its pass, is not.
void NoteBeforePass(unsigned long bytes, Queue& q);
void NoteAfterPass(unsigned long bytes, Queue& q);

// The memory one datagram takes in the queue, from the steps seen; 0 when it never changed.
unsigned long DatagramShare(std::vector<unsigned long> steps);

// The datagrams of the backlog, each a second behind: one passes a second.
unsigned long WaitingDatagrams(const Queue& q);

// A connection to the relay on loopback, from the loopback address `from`, within the limit. -1
// with the failing call and the system's reason in `why`; `timed_out` when the limit passed first.
int ConnectToRelay(int limit_ms, const char* from, std::string& why, bool& timed_out);

// Reads the connection for `ms` milliseconds; the relay's datagram socket (by inode) is watched
// four times a second, as often as it changes with a sender of a few a second. Stops early, saying
// why, when the relay closes the connection. False, with the reason, where the queue could not be
// read.
bool Listen(int fd, int ms, unsigned long udp_inode, Received& r, Queue& q, std::string& why);

}  // namespace check
