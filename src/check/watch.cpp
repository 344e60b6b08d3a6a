#include "watch.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "feed.h"
#include "settings.h"
#include "sockets.h"

namespace check {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Its session in the relay's log, "Connected Session N from 127.0.0.2", is told from the others.
constexpr const char* WatchAddress = "127.0.0.2";
constexpr int StartTries = 10;  // half a second apart
constexpr int Holds = 2;  // judgements a milder verdict must hold before it is told: no flapping
constexpr seconds Silence(20);  // no datagram for this long: the feed stopped

struct Verdict {
    Status status = Unknown;
    std::string kind, text;  // kind: what a change is told by; text: with today's figures
};

// systemd's status line for the unit (systemctl status shows it), through its notify socket.
void TellSystemd(const std::string& status)
{
    const char* path = secure_getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    if (!path || std::strlen(path) >= sizeof address.sun_path) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    address.sun_path[0] = path[0] == '@' ? '\0' : path[0];  // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string message = "STATUS=" + status;
    sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path)));
    close(fd);
}

// The owner's program, not waited for: a buzzer may sound for as long as it likes.
void RunOwnersProgram(const std::string& program, const Verdict& v)
{
    std::string status = StatusName(v.status);
    std::string text = v.text;
    char* argv[] = {const_cast<char*>(program.c_str()), status.data(), text.data(), nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        std::printf("nmea-relay-check: cannot run %s: %s\n", program.c_str(),
                    Reason(error).c_str());
    }
}

// The relay's IPv4 datagram socket: the watch runs as a user of its own and cannot see the
// relay's process; on the relay's port there is one such socket, the relay's.
unsigned long RelayQueue()
{
    Ports ports;
    std::string why;
    if (!ReadPorts(ports, why)) {
        return 0;
    }
    auto relay = std::find_if(ports.receivers.begin(), ports.receivers.end(),
                              [](const Socket& s) { return s.proto == "udp"; });
    return relay == ports.receivers.end() ? 0 : relay->inode;
}

// The verdict from how long no datagram came, whether one ever came, whether the relay passed
// none on while datagrams waited, and the queue. Before the first datagram, none yet: a feed is
// not live before it brings anything.
Verdict Judge(const Range& warning, Clock::duration silent, bool ever, bool stalled, const Queue& q,
              unsigned long dropped, seconds every)
{
    const unsigned long waiting = WaitingDatagrams(q);
    long quiet = std::chrono::duration_cast<seconds>(silent).count();
    if (stalled) {
        return {Critical, "stalled",
                "stalled: datagrams wait and the relay passed none on for " +
                    std::to_string(quiet) + " s"};
    }
    if (silent < Silence && !ever) {
        return {Unknown, "", "no datagram yet"};
    }
    if (silent >= Silence) {
        return {Critical, "stopped",
                (ever ? "the feed stopped: no datagram for " : "nothing arrives: no datagram in ") +
                    std::to_string(quiet) + " s"};
    }
    if (dropped > 0 || warning.Alerts(static_cast<double>(waiting))) {
        return {Warning, "late",
                "late: the feed runs about " + std::to_string(waiting) + " s behind" +
                    (dropped ? "; " + std::to_string(dropped) + " dropped in the last " +
                                   std::to_string(every.count()) + " s"
                             : "")};
    }
    return {Ok, "live", "the feed is live: about " + std::to_string(waiting) + " s behind"};
}

}  // namespace

int Watch(int every_seconds, const Range& warning, const std::string& on_change)
{
    const seconds every(every_seconds);
    signal(SIGCHLD, SIG_IGN);  // the owner's programs are never waited for
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Verdict told;
    Verdict pending;
    int held = 0;
    auto tell = [&](const Verdict& now) {
        TellSystemd(std::string(StatusName(now.status)) + ": " + now.text);
        if (now.kind.empty()) {
            return;
        }
        held = now.kind == pending.kind ? held + 1 : 1;
        pending = now;
        // A feed that stopped is told at once: its silence was the wait.
        if (now.kind != told.kind &&
            (held >= Holds || now.status == Critical || told.kind.empty())) {
            told = now;
            std::printf("%s: %s\n", StatusName(now.status), now.text.c_str());
            if (!on_change.empty()) {
                RunOwnersProgram(on_change, now);
            }
        }
    };
    for (int tries = 0;; tries++) {
        std::string why;
        bool timed_out = false;
        int fd = ConnectToRelay(5000, WatchAddress, why, timed_out);
        // Started with the relay, the watch may come a moment before the relay listens: the first
        // seconds' refusals are no news.
        if (fd == -1 && told.kind.empty() && tries < StartTries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        if (fd == -1) {
            tell({Critical, "not running", "the relay is not running: " + why});
            std::this_thread::sleep_for(every);
            continue;
        }
        unsigned long inode = RelayQueue();
        Queue q;
        Socket now;
        auto look = [&] { return inode && ReadQueue(inode, now, why); };
        auto last_datagram = Clock::now();
        // Datagrams waited at the last judgement and wait at this one, and none came between:
        // the relay runs but does not pass. A datagram that came after a pause of the sender
        // waits for one pass, never across two judgements.
        bool waited = false;
        bool came = false;
        bool ever = false;
        auto next_judgement = Clock::now() + every;
        auto before_pass = Clock::time_point::max();
        unsigned long drops_then = 0;
        // At each judgement three looks around two passes: after one, before the next, after it.
        int looks = 3;
        for (bool open = true; open;) {
            pollfd p{fd, POLLIN, 0};
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(before_pass, next_judgement) - Clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0)) + 1) == 1) {
                char chunk[4096];
                open = recv(fd, chunk, sizeof chunk, 0) > 0;
                last_datagram = Clock::now();
                came = true;
                if (open && looks % 2 == 1 && look()) {
                    NoteAfterPass(now.queue, q);
                    before_pass = --looks ? Clock::now() + std::chrono::milliseconds(960)
                                          : Clock::time_point::max();
                }
            }
            if (Clock::now() >= before_pass) {
                looks -= look() ? (NoteBeforePass(now.queue, q), 1) : 0;
                before_pass = Clock::time_point::max();
            }
            if (Clock::now() >= next_judgement) {
                // The queue now, not its steps: kept for months, they would only grow, and the
                // share comes from the looks around a pass.
                if (look()) {
                    q.bytes = now.queue;
                    q.drops = now.drops;
                }
                ever = ever || came;
                tell(Judge(warning, Clock::now() - last_datagram, ever,
                           waited && q.bytes > 0 && !came, q,
                           q.drops - std::min(drops_then, q.drops), every));
                waited = q.bytes > 0;
                came = false;
                drops_then = q.drops;
                next_judgement += every;
                looks = 3;
            }
        }
        close(fd);
    }
}

}  // namespace check
