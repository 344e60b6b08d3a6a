#include "feed.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "report.h"
#include "settings.h"

namespace check {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds QueueLook(250);
// Passes come a second apart, 10 ms early while a datagram waits: this after one, the next is near.
constexpr milliseconds BeforeNextPass(960);
// The relay sends a datagram in one pass and the next a second later: bytes that come within a
// moment of each other are one datagram.
constexpr milliseconds SameDatagram(300);
constexpr milliseconds Apart(300);   // the looks around one pass come some 40 ms apart
constexpr milliseconds Quiet(1500);  // no pass for this long: four looks a second

void TallyOne(std::string sentence, bool line_end, Received& r)
{
    r.sentences++;
    r.no_line_end += !line_end;
    size_t start = sentence.find_first_of("$!");
    size_t star = sentence.rfind('*');
    if (start == std::string::npos) {
        r.bad_checksum++;
        return;
    }
    std::string type =
        sentence.substr(start + 1, std::min(sentence.find(',', start), star) - start - 1);
    if (!type.empty() && type.size() <= 8 &&
        std::all_of(type.begin(), type.end(), [](unsigned char c) { return std::isalnum(c); })) {
        r.types.insert(type);
    }
    bool ok = star != std::string::npos && star > start && sentence.size() == star + 3 &&
              std::isxdigit(static_cast<unsigned char>(sentence[star + 1])) &&
              std::isxdigit(static_cast<unsigned char>(sentence[star + 2]));
    unsigned sum = 0;
    for (size_t i = start + 1; ok && i < star; i++) {
        sum ^= static_cast<unsigned char>(sentence[i]);
    }
    r.bad_checksum += !ok || sum != std::stoul(sentence.substr(star + 1), nullptr, 16);
}

// One datagram's bytes into the tally: sentences end in CR LF; each carries its type after '$' or
// '!' and, after '*', two hex digits that must equal the XOR of the bytes between.
void TallySentences(const std::string& datagram, Received& r)
{
    r.datagrams++;
    r.bytes += datagram.size();
    // The relay cuts a longer datagram to its first bytes, mid-sentence.
    bool ends = datagram.size() >= 2 && datagram.compare(datagram.size() - 2, 2, "\r\n") == 0;
    r.cut += datagram.size() == relay::ChunkSize && !ends;
    for (size_t begin = 0; begin < datagram.size();) {
        size_t lf = datagram.find('\n', begin);
        size_t end = lf == std::string::npos ? datagram.size() : lf + 1;
        std::string sentence = datagram.substr(begin, end - begin);
        begin = end;
        bool line_end =
            sentence.size() >= 2 && sentence.compare(sentence.size() - 2, 2, "\r\n") == 0;
        sentence.erase(sentence.find_last_not_of("\r\n") + 1);
        if (!sentence.empty()) {
            TallyOne(sentence, line_end, r);
        }
    }
}

// Notes the queue at a look. From any look shortly before a pass (the one due just before it, or
// one of the looks between passes) to the one just after it, as a client receives the pass's
// datagram, the drop is one datagram's share, and what is left after the pass is the backlog; a
// datagram that arrived between the two looks hides the drop, so the largest drop is the share.
void Note(const Socket& now, bool after_pass, Queue& q)
{
    const unsigned long bytes = now.queue;
    q.min_rise = bytes > q.bytes && (!q.min_rise || bytes - q.bytes < q.min_rise) ? bytes - q.bytes
                                                                                  : q.min_rise;
    q.shrank = q.shrank || bytes < q.bytes;
    if (after_pass) {
        q.share = q.have_before && q.before > bytes ? std::max(q.share, q.before - bytes) : q.share;
        q.backlog = bytes;
        q.have_backlog = true;
    }
    q.have_before = !after_pass;
    q.before = after_pass ? q.before : bytes;
    q.bytes = bytes;
    q.drops = now.drops;
}

unsigned long Datagrams(unsigned long share, unsigned long bytes)
{
    return share ? (bytes + share / 2) / share : (bytes ? 1 : 0);
}

}  // namespace

// The kernel counts what a datagram holds in memory, not its bytes: the queue changes by one
// datagram's share as one arrives or the relay takes one, or by a multiple when several arrive
// between two looks. The share is the drop across a pass, or else one given, or the smallest rise;
// the backlog and the sender's rate both count their datagrams in it.
void Measure(Feed& f)
{
    const Queue& q = f.queue;
    f.share = q.share ? q.share : f.share ? f.share : q.min_rise;
    f.waiting = Datagrams(f.share, q.have_backlog ? q.backlog : q.bytes);
    f.dropped = q.drops - q.drops_before;
    // What the sender sent: what the relay passed on to this session, what the queue gained, and
    // what the kernel dropped. A session not let in saw no pass.
    const double sent =
        static_cast<double>(f.received.datagrams + f.dropped + Datagrams(f.share, q.bytes)) -
        static_cast<double>(Datagrams(f.share, q.start));
    f.sender_rate = f.admitted && f.seconds > 0 && f.share ? sent / f.seconds : 0;
}

bool Listen(int fd, int ms, unsigned long udp_inode, int passes, Feed& feed, std::string& why)
{
    Received& r = feed.received;
    Queue& q = feed.queue;
    Socket now;
    auto looked_before = Clock::time_point();
    auto look = [&](bool after_pass) {
        const bool seen = !udp_inode || ReadQueue(udp_inode, now, why);
        Note(now, after_pass, q);
        looked_before = after_pass ? looked_before : Clock::now();
        return seen;
    };
    // A listening that goes on from another on the same connection starts at its last look.
    const bool chained = q.seen;
    if (!chained && udp_inode && !ReadQueue(udp_inode, now, why)) {
        return false;
    }
    q.bytes = q.start = chained ? q.bytes : now.queue;
    q.drops = q.drops_before = chained ? q.drops : now.drops;
    const auto began = Clock::now();
    const auto end = began + milliseconds(ms);
    auto last_byte = chained ? began : Clock::time_point();  // a chained one's quiet spell goes on
    auto next_look = began + QueueLook;
    auto before_pass = Clock::time_point::max();
    std::string datagram;
    for (bool open = true; open && Clock::now() < end;) {
        // Passes come: the looks around them see the queue. Else four a second, as until a pass
        // told a datagram's share (the rises tell it), so that one is shortly before the first
        // pass after a quiet spell. A process held up looks once, not at each look it missed.
        const auto look_at =
            q.share || feed.share ? std::max(next_look, last_byte + Quiet) : next_look;
        auto wait = std::chrono::duration_cast<milliseconds>(std::min({end, look_at, before_pass}) -
                                                             Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0)) + 1) == 1) {
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            open = n > 0;
            feed.stopped = n > 0    ? feed.stopped
                           : n == 0 ? "the relay closed the connection"
                                    : std::string("recv: ") + Reason(errno);
            bool new_pass = datagram.empty() || Clock::now() - last_byte > SameDatagram;
            if (!datagram.empty() && (n <= 0 || new_pass)) {
                TallySentences(datagram, r);
                datagram.clear();
            }
            // Two looks that a delay of this process pulled apart may hold two passes between. A
            // count of passes looks after each that a look before it waits for; -1, after all.
            const bool pass = n > 0 && new_pass;
            q.have_before = q.have_before && Clock::now() - looked_before < Apart;
            const bool looks = pass && (passes < 0 || (passes > 0 && q.have_before));
            if (looks && !look(true)) {
                return false;
            }
            passes -= looks && passes > 0 ? 1 : 0;
            before_pass = pass && passes != 0 ? Clock::now() + BeforeNextPass : before_pass;
            datagram.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            last_byte = Clock::now();
        }
        const auto t = Clock::now();
        const bool looks = t >= look_at;
        if ((t >= before_pass || looks) && !look(false)) {
            return false;
        }
        before_pass = t >= before_pass ? Clock::time_point::max() : before_pass;
        next_look = looks ? t + QueueLook : next_look;
    }
    if (!datagram.empty()) {
        TallySentences(datagram, r);
    }
    // The time asked, but where the listening ended early or was held up (a stopped process).
    const double asked = ms / 1000.0;
    feed.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    feed.seconds = feed.stopped.empty() && feed.seconds < asked + 0.5 ? asked : feed.seconds;
    q.seen = true;
    return chained || look(false);
}

bool NoteSessions(int fd, const Ports& before, Feed& feed, std::string& why)
{
    Ports after;
    if (!ReadPorts(after, why)) {
        return false;
    }
    const Sessions was = CountSessions(before);
    const Sessions is = CountSessions(after);
    sockaddr_in self{};
    socklen_t length = sizeof self;
    char name[INET_ADDRSTRLEN] = "";
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    inet_ntop(AF_INET, &self.sin_addr, name, sizeof name);
    const std::string me = std::string(name) + ":" + std::to_string(ntohs(self.sin_port));
    feed.admitted = feed.stopped.empty() && !is.waiting.count(me);
    feed.sessions = is.connected - (feed.admitted && is.connected ? 1 : 0);
    feed.let_in = std::any_of(was.waiting.begin(), was.waiting.end(),
                              [&](const std::string& a) { return !is.waiting.count(a); });
    return true;
}

}  // namespace check
