#include "verdict.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sockets.h"

namespace check {

namespace {

using Clock = std::chrono::steady_clock;

// Its session in the relay's log, "Connected Session N from 127.0.0.2", is told from the others.
constexpr const char* WatchAddress = "127.0.0.2";
constexpr auto StartAllowance = std::chrono::seconds(5);
constexpr int Holds = 2;  // judgements a change of the feed's verdict must hold before it is told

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
    int error = posix_spawn(nullptr, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        std::printf("nmea-relay-check: cannot run %s: %s\n", program.c_str(),
                    Reason(error).c_str());
    }
}

}  // namespace

int Watch(int every_seconds, const Thresholds& limits, const std::string& on_change)
{
    const int every_ms = every_seconds * 1000;
    const Service none;  // the watch asks systemd nothing: the relay is judged by what it does
    signal(SIGCHLD, SIG_IGN);  // the owner's programs are never waited for
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Verdict told;
    Verdict pending;
    int held = 0;
    // A change of the feed's verdict is told once it held at two judgements, so that one odd
    // window does not flap; what a connection meets is told at once.
    auto tell = [&](const Verdict& now, bool at_once) {
        TellSystemd(std::string(StatusName(now.status)) + ": " + now.text);
        held = now.kind == pending.kind ? held + 1 : 1;
        pending = now;
        if (now.kind != told.kind && (at_once || held >= Holds)) {
            told = now;
            std::printf("%s: %s\n", StatusName(now.status), now.text.c_str());
            if (!on_change.empty()) {
                RunOwnersProgram(on_change, now);
            }
        }
    };
    // Who holds the relay's port now: the relay, or another program that takes IPv4 on [::] and
    // answers the watch's connection as the relay would.
    Holding holding;
    Ports ports;
    auto port = [&] {
        std::string why;
        ports = Ports{};
        if (!ReadPorts(ports, why)) {
            return Verdict{Unknown, "unread", "cannot read the kernel's socket tables: " + why};
        }
        holding = FindHolders(ports, 0);
        return JudgePort(holding, none);
    };
    // A sender in step with the relay's passes hides a datagram's share, window after window:
    // the last one seen stands in.
    unsigned long share = 0;
    for (auto lost = Clock::time_point();;) {
        std::string why;
        int error = 0;
        int fd = -1;
        // The relay's start (the watch starts with it) or restart (100 ms) is no news: refusals
        // are tried again for a few seconds before they are told.
        const auto allowed = Clock::now() + StartAllowance;
        while ((fd = ConnectToRelay(std::min(every_ms, 5000), WatchAddress, why, error)) == -1 &&
               error == ECONNREFUSED && Clock::now() < allowed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const Verdict held_by = port();
        if (fd == -1 || !held_by.kind.empty()) {
            tell(held_by.kind.empty() ? JudgeConnect(error, why, CountSessions(ports)) : held_by,
                 true);
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
            continue;
        }
        const auto back = Clock::now();
        Queue last;
        // Window after window on the one connection: a watch held up judges once when it goes
        // on, and skips what it missed. A relay that restarted is told once a window on the new
        // connection completed: one that let the watch in and went at once is the same restart.
        do {
            Feed feed;
            feed.share = share;
            feed.queue = last;
            // The looks just before and after one pass a judgement tell the backlog and a
            // datagram's share, each judgement going on from the last; the tables are read only
            // where no datagram came, to tell whom the relay let in.
            if (!Listen(fd, every_ms, holding.relay_udp, 1, feed, why) || !feed.stopped.empty() ||
                (!feed.received.datagrams && !NoteSessions(fd, ports, feed, why))) {
                break;
            }
            last = Queue{feed.queue.bytes, feed.queue.drops};
            last.seen = true;
            Measure(feed);
            if (lost != Clock::time_point() && told.kind != "not running") {
                std::printf(
                    "NOTICE: the relay restarted: the watch was connected again %.1f s "
                    "after it lost its session\n",
                    std::chrono::duration<double>(back - lost).count());
            }
            lost = Clock::time_point();
            share = feed.share;
            tell(JudgeFeed(feed, none, limits), false);
            // Judged again only where the relay had not yet opened its datagram socket.
        } while (holding.relay_udp || port().kind.empty());
        lost = lost == Clock::time_point() ? Clock::now() : lost;
        close(fd);
    }
}

}  // namespace check
