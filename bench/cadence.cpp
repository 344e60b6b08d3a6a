// Whether the real relay stays level with a sender of one datagram a second whose clock runs fast:
// the relay in a private network namespace with 16 clients, a sender 0.3% fast on an exact
// schedule for SECONDS (900 by default), each datagram carrying its number and the time it left.
// It prints what was lost, the worst delay from send to a client over the run and over its last
// five minutes, the closest two passes as a client saw them, and the pass period against one
// second in parts per million, beside the sender's own period, measured in the same run.
// Usage: relay_cadence RELAY [SECONDS]   (as root, or with user namespaces)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "portability.h"
#include "support.h"

namespace {

constexpr uint16_t Port = 10110;
constexpr int Clients = 16;
constexpr double Fast = 0.003;
constexpr int64_t Second = 1000000000;

// One client's view: when each numbered datagram reached it.
struct Seen {
    std::string pending;
    std::map<long, int64_t> at;
};

// Takes the complete "$GPTXT,N,SENT*00\r\n" sentences out of what a client read.
void Parse(Seen& seen, std::map<long, int64_t>& sent_at, int64_t now)
{
    for (size_t end; (end = seen.pending.find("\r\n")) != std::string::npos;) {
        long n = 0;
        long long sent = 0;
        if (std::sscanf(seen.pending.c_str(), "$GPTXT,%ld,%lld", &n, &sent) == 2) {
            seen.at[n] = now;
            sent_at[n] = sent;
        }
        seen.pending.erase(0, end + 2);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: relay_cadence RELAY [SECONDS]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 900;
    std::string why;
    if (!support::EnterPrivateNetwork(why)) {
        std::fprintf(stderr, "relay_cadence: %s\n", why.c_str());
        return 1;
    }
    pid_t relay = fork();
    if (relay == 0) {
        freopen("/dev/null", "w", stderr);
        execl(argv[1], argv[1], nullptr);
        _exit(127);
    }
    usleep(300000);
    std::vector<int> clients;
    for (int i = 0; i < Clients; i++) {
        clients.push_back(support::Connect(Port));
    }
    // One admission a pass: all are sessions once this many passes went by.
    sleep(Clients + 2);
    std::printf("relay_cadence: %d clients, a sender %.1f%% fast for %d s\n", Clients, Fast * 100,
                seconds);
    std::fflush(stdout);

    const int64_t interval = static_cast<int64_t>(Second / (1 + Fast));
    const long count = static_cast<long>(seconds * (1 + Fast));
    std::atomic<int64_t> first_sent{0}, last_sent{0};
    std::thread sender([&] {
        int64_t start = relay::MonotonicNow();
        for (long n = 0; n < count; n++) {
            relay::SleepUntil(start + n * interval);
            int64_t now = relay::MonotonicNow();
            (n == 0 ? first_sent : last_sent) = now;
            char datagram[96];
            int length = std::snprintf(datagram, sizeof datagram, "$GPTXT,%ld,%lld*00\r\n", n,
                                       static_cast<long long>(now));
            support::SendDatagram(Port, std::string(datagram, static_cast<size_t>(length)));
        }
    });

    std::vector<Seen> seen(Clients);
    std::map<long, int64_t> sent_at;
    const int64_t end =
        relay::MonotonicNow() + seconds * Second + 4 * Second;  // the last one's pass, and a margin
    while (relay::MonotonicNow() < end) {
        std::vector<pollfd> fds;
        for (int fd : clients) {
            fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        int64_t now = relay::MonotonicNow();
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents & POLLIN) {
                char chunk[4096];
                ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    seen[i].pending.append(chunk, static_cast<size_t>(n));
                    Parse(seen[i], sent_at, now);
                }
            }
        }
    }
    sender.join();
    kill(relay, SIGKILL);
    waitpid(relay, nullptr, 0);

    long lost = 0;
    for (const Seen& s : seen) {
        lost = std::max(lost, count - static_cast<long>(s.at.size()));
    }
    // Delays and passes as the first client saw them; each datagram left in a pass of its own.
    const auto& at = seen[0].at;
    int64_t worst = 0, worst_late = 0, closest = 10 * Second;
    const int64_t late_from = at.empty() ? 0 : at.rbegin()->second - 300 * Second;
    int64_t previous = -1;
    for (const auto& [n, received] : at) {
        int64_t delay = received - sent_at[n];
        worst = std::max(worst, delay);
        worst_late = received >= late_from ? std::max(worst_late, delay) : worst_late;
        closest = previous < 0 ? closest : std::min(closest, received - previous);
        previous = received;
    }
    double period = at.size() > 1 ? static_cast<double>(at.rbegin()->second - at.begin()->second) /
                                        static_cast<double>(at.size() - 1) / Second
                                  : 0;
    double sender_period =
        static_cast<double>(last_sent - first_sent) / static_cast<double>(count - 1) / Second;
    std::printf("sent %ld, lost %ld (the client that got fewest)\n", count, lost);
    std::printf(
        "worst delay from send to client: %.3f s over the run, %.3f s over the last 5 min\n",
        worst / 1e9, worst_late / 1e9);
    std::printf("closest two passes: %.3f s (as a client saw them: its own wake-ups count too)\n",
                closest / 1e9);
    std::printf("pass period: %.6f s, %+.0f ppm against one second\n", period, (period - 1) * 1e6);
    std::printf("sender's period (baseline): %.6f s, %+.0f ppm against one second\n", sender_period,
                (sender_period - 1) * 1e6);
    return 0;
}
