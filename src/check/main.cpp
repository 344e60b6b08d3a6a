// nmea-relay-check: whether the relay on this machine works, and if not, why: systemd's units,
// who holds the ports, who is connected, how far the queue runs behind, what a client receives.
// Its first line is the verdict in the monitoring plugins' form; it never runs past its time
// limit, and it only connects to the local relay and reads. --watch stays connected and says when
// the feed stops, lags or comes back; --sockets lists the relay's ports for scripts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "report.h"
#include "settings.h"
#include "sockets.h"
#include "verdict.h"

namespace {

using namespace check;

constexpr int CallLimitMs = 5000;  // systemctl, connect: each at most this, within the whole limit

struct Options {
    int seconds = 0;  // 0: 5, or 10 for --watch
    int limit = 0;    // 0: the default, 10 s or what --seconds needs
    bool brief = false, sockets = false, watch = false;
    std::string on_change;
    Thresholds thresholds;
};

const char* const Usage =
    "usage: nmea-relay-check [--seconds N] [-w RANGE] [-c RANGE] [-t SECONDS] [--brief]\n"
    "       nmea-relay-check --watch [--seconds N] [-w RANGE] [--on-change PROGRAM]\n"
    "       nmea-relay-check --sockets | -V | --version | -h | --help\n"
    "  --seconds N   listen as a client for N seconds (1 to 60; 5 by default);\n"
    "                with --watch: judge the feed every N seconds (10 by default)\n"
    "  -w, -c RANGE  WARNING, CRITICAL when the feed runs this many seconds behind (-w 2);\n"
    "                with --watch, -w alone: WARNING\n"
    "  -t SECONDS    the whole check's time limit (10 by default, or --seconds and 5)\n"
    "  --brief       print the first line alone: the status, the verdict, performance data\n"
    "  --watch       stay connected; one line at each change of the verdict\n"
    "  --on-change PROGRAM  with --watch: run PROGRAM STATUS VERDICT at each change\n"
    "  --sockets     list the sockets on the relay's ports, one a line, for scripts\n";

bool Number(const char* text, int low, int high, int& value)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    value = static_cast<int>(std::clamp(n, low - 1L, high + 1L));
    return *text != '\0' && *end == '\0' && n >= low && n <= high;
}

// The options; false with what was wrong in `why`.
bool ParseOptions(int argc, char** argv, Options& o, std::string& why)
{
    const bool watch = o.watch = std::any_of(
        argv + 1, argv + argc, [](const char* a) { return !std::strcmp(a, "--watch"); });
    o.thresholds.warning.Parse("2");
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes =
            arg == "--seconds" || arg == "-w" || arg == "-c" || arg == "-t" || arg == "--on-change";
        if (takes && !value) {
            why = arg + " needs a value";
            return false;
        }
        i += takes;
        bool ok = arg == "--seconds"     ? Number(value, 1, 60, o.seconds)
                  : arg == "-t"          ? Number(value, 1, 3600, o.limit)
                  : arg == "-w"          ? o.thresholds.warning.Parse(value)
                  : arg == "-c"          ? o.thresholds.critical.Parse(value)
                  : arg == "--on-change" ? (o.on_change = value, true)
                  : arg == "--brief"     ? (o.brief = true)
                  : arg == "--sockets"   ? (o.sockets = true)
                                         : arg == "--watch";
        if (!ok) {
            why = takes ? "bad value for " + arg + ": " + value : "unknown option " + arg;
            return false;
        }
        // The watch runs for months: an option it would not use is a mistake to be told of.
        const bool checks_only =
            arg == "-c" || arg == "-t" || arg == "--brief" || arg == "--sockets";
        if (watch ? checks_only : arg == "--on-change") {
            why = arg + (watch ? " means nothing with --watch" : " needs --watch");
            return false;
        }
    }
    // A program that cannot run would fail at every change, unseen: refused at the start.
    if (!o.on_change.empty() && access(o.on_change.c_str(), X_OK) != 0) {
        why = "bad value for --on-change: " + o.on_change + ": " + Reason(errno);
        return false;
    }
    o.seconds = o.seconds ? o.seconds : watch ? 10 : 5;
    o.limit = o.limit ? o.limit : std::max(10, o.seconds + 5);
    if (o.seconds + 2 > o.limit) {
        why = "--seconds " + std::to_string(o.seconds) + " needs -t " +
              std::to_string(o.seconds + 2) + " or more";
        return false;
    }
    return true;
}

void DescribeService(const Service& s, Report& report)
{
    const std::string unit = relay::ServiceUnit;
    const std::string retry =
        s.retrying ? "waits to start the relay again within a minute" : "not waiting";
    report.Say("service", !s.answered ? "none: " + s.why + "; the relay is judged by what it does"
                          : s.masked  ? unit + " is masked: it cannot be started"
                          : !s.loaded
                              ? "no " + unit + " found: the relay is judged by what it does"
                              : unit + " " + s.active + " (" + s.sub + "), " + s.file_state +
                                    "; retry timer: " + retry +
                                    "; announcement: " + s.announcement + "; watch: " + s.watch);
}

int TakeFeed(const Options& o, const Service& service, const Ports& ports, const Holding& holding,
             std::string slow, Report& report)
{
    Stage("connected to the relay as a client");
    std::string why;
    int error = 0;
    const int before = LeftMs();
    int fd = ConnectToRelay(std::min(LeftMs(), CallLimitMs), "127.0.0.1", why, error);
    slow = before - LeftMs() > 1000 ? "the connection took " + Fixed((before - LeftMs()) / 1000.0)
                                    : slow;
    if (fd == -1) {
        return report.Finish(JudgeConnect(error, why, CountSessions(ports)));
    }
    // A listening cut short could not tell a sender's pause from one that never sends.
    if (LeftMs() < o.seconds * 1000) {
        close(fd);
        return report.Finish({Unknown, "",
                              "the time limit of " + std::to_string(o.limit) + " s leaves " +
                                  Fixed(LeftMs() / 1000.0) + " s to listen, not the " +
                                  std::to_string(o.seconds) + " asked: " + slow +
                                  " (-t SECONDS sets the limit)"});
    }
    Stage("listened to the relay as a client");
    Feed feed;
    const bool listened = Listen(fd, o.seconds * 1000, holding.relay_udp, -1, feed, why) &&
                          NoteSessions(fd, ports, feed, why);
    close(fd);
    Measure(feed);
    if (!listened) {
        return report.Finish({Unknown, "", "cannot watch the relay's datagram queue: " + why});
    }
    DescribeFeed(feed, o.thresholds, report);
    return report.Finish(JudgeFeed(feed, service, o.thresholds));
}

int Check(const Options& o)
{
    Report report(o.brief);
    LimitTo(o.limit);
    Stage("asked systemd for the relay's units");
    Service service;
    const int limit_ms = std::min(LeftMs(), CallLimitMs);
    const int before = LeftMs();
    if (!AskSystemd(limit_ms, service)) {
        return report.Finish(
            {Unknown, "",
             "systemctl show did not answer within " + Fixed(limit_ms / 1000.0) + " s"});
    }
    const std::string slow = "systemctl show took " + Fixed((before - LeftMs()) / 1000.0);
    DescribeService(service, report);
    Stage("read the kernel's socket tables");
    Ports ports;
    std::string why;
    if (!ReadPorts(ports, why)) {
        return report.Finish({Unknown, "", "cannot read the kernel's socket tables: " + why});
    }
    const Holding holding = FindHolders(ports, service.main_pid);
    DescribeHolders(holding, report);
    const Verdict port = JudgePort(holding, service);
    if (!port.kind.empty()) {
        return report.Finish(port);
    }
    const Sessions sessions = CountSessions(ports);
    const size_t waiting = sessions.waiting.size();
    report.Say("clients",
               std::to_string(sessions.connected) + " connected" + sessions.list +
                   (waiting ? "; " + std::to_string(waiting) + " waiting to be let in" : ""));
    return TakeFeed(o, service, ports, holding, slow, report);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string why;
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "-h" || first == "--help") {
        std::fputs(Usage, stdout);
        return Ok;
    }
    if (first == "-V" || first == "--version") {
        std::printf("nmea-relay-check %s\n", RELAY_VERSION);
        return Ok;
    }
    if (!ParseOptions(argc, argv, o, why)) {
        // One line, not the usage: the watch's fault is told in its journal at every start.
        std::printf(
            "UNKNOWN: bad option: %s (nmea-relay-check --help lists them%s)\n", why.c_str(),
            o.watch ? "; the watch's are mended with: sudo systemctl edit nmea-relay-watch" : "");
        return Unknown;
    }
    if (o.sockets) {
        return PrintSockets();
    }
    if (o.watch) {
        return Watch(o.seconds, o.thresholds, o.on_change);
    }
    return Check(o);
}
