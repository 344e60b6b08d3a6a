#include "verdict.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "settings.h"

namespace check {

namespace {

std::string UserName(unsigned uid)
{
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> buffer(4096);
    getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &pw);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

// The service's relay is known by its user, a dynamic one of its own, where its descriptors are
// hidden from this user.
unsigned UserOf(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; pid > 0 && std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            return static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10));
        }
    }
    return ~0U;
}

std::string Plural(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Seconds as a person writes them: 2, 2.5.
std::string Seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::round(value * 10) / 10);
    return text;
}

std::string Fixed(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string Port(bool tcp)
{
    return (tcp ? "TCP " : "UDP ") +
           std::to_string(tcp ? relay::TCPPortNumber : relay::UDPPortNumber);
}

}  // namespace

Holding FindHolders(const Ports& ports, const Service& service, Report& report)
{
    std::set<unsigned long> inodes;
    for (const auto* list : {&ports.listeners, &ports.receivers}) {
        for (const Socket& s : *list) {
            inodes.insert(s.inode);
        }
    }
    std::map<unsigned long, Program> holders = HoldersOf(inodes);
    const unsigned service_uid = UserOf(service.main_pid);
    Holding holding;
    for (const auto* list : {&ports.listeners, &ports.receivers}) {
        const bool tcp = list == &ports.listeners;
        for (const Socket& s : *list) {
            auto it = holders.find(s.inode);
            const bool seen = it != holders.end();
            const bool ipv4 = s.proto.back() != '6';
            const bool relay = seen ? it->second.relay : s.uid == service_uid;
            std::string who =
                seen    ? it->second.name + " (pid " + std::to_string(it->second.pid) + ")"
                : relay ? std::string(relay::ProgramName) + " (pid " +
                              std::to_string(service.main_pid) + ", the service's)"
                        : "a program of user " + UserName(s.uid) + ", hidden from this user";
            holding.hidden = holding.hidden || (!seen && !relay);
            // Another program on IPv6 alone leaves the relay its IPv4 port: a finding, no verdict.
            if (seen && !relay && ipv4 && holding.other.empty()) {
                holding.other = who + ", " + Port(tcp).substr(0, 3);
            }
            if (tcp && ipv4 && (relay || !seen)) {
                holding.relay_listens = true;
                holding.waiting_clients += s.queue;
            }
            if (!tcp && ipv4 && (relay || !seen) && !holding.relay_udp) {
                holding.relay_udp = s.inode;
            }
            report.Say(Port(tcp),
                       who + (s.local.rfind("0.0.0.0:", 0) == 0 ? "" : " on " + s.local));
        }
    }
    if (ports.listeners.empty()) {
        report.Say(Port(true), "nothing listens");
    }
    if (holding.hidden && geteuid() != 0) {
        report.Say("note",
                   "not root: a program of another user is judged by what it does; sudo "
                   "names it");
    }
    return holding;
}

std::string WhyNotRunning(const Service& s)
{
    std::string nothing = "nothing listens on " + Port(true);
    if (s.masked) {
        return std::string(relay::ServiceUnit) + " is masked";
    }
    if (!s.answered) {
        return nothing;
    }
    if (!s.loaded) {
        return "no " + std::string(relay::ServiceUnit) + ", and " + nothing;
    }
    const std::string unit = relay::ServiceUnit;
    if (s.active == "failed") {
        return unit + " failed" + (s.retrying ? "; it is tried again within a minute" : "");
    }
    if (s.active == "active" || s.active == "activating") {
        return unit + " is starting";
    }
    return unit + " is stopped" + (s.enabled ? "" : " and not enabled");
}

void Measure(Feed& f)
{
    unsigned long share = DatagramShare(f.queue.steps);
    f.waiting = WaitingDatagrams(f.queue);
    f.dropped = f.queue.drops - f.queue.drops_before;
    double sent = share ? static_cast<double>(f.queue.arrived) / static_cast<double>(share) +
                              static_cast<double>(f.dropped)
                        : 0;
    f.sender_rate = f.seconds > 0 ? sent / f.seconds : 0;
}

void DescribeFeed(const Feed& f, const Thresholds& limits, size_t clients, Report& report)
{
    const Received& r = f.received;
    report.Say("queue",
               (f.waiting ? Plural(f.waiting, "datagram waits", "datagrams wait") +
                                ": the feed runs about " + std::to_string(f.waiting) + " s behind"
                          : std::string("nothing waits")) +
                   "; " + std::to_string(f.queue.drops) +
                   " dropped since the relay opened its socket" +
                   (f.sender_rate > 0
                        ? "; the sender sent about " + Fixed(f.sender_rate) + " a second meanwhile"
                        : ""));
    report.Say("received", "as a client for " + Seconds(f.seconds) +
                               " s (the relay's log shows this check's session): " +
                               Plural(r.datagrams, "datagram", "datagrams") + ", " +
                               Plural(r.bytes, "byte", "bytes") +
                               (r.cut ? ", " + std::to_string(r.cut) + " cut to " +
                                            std::to_string(relay::ChunkSize) + " bytes"
                                      : "") +
                               (f.stopped.empty() ? "" : "; " + f.stopped));
    std::string types;
    for (const std::string& t : r.types) {
        types += " " + t;
    }
    const double per_second = f.seconds > 0 ? static_cast<double>(r.sentences) / f.seconds : 0;
    report.Say("sentences", std::to_string(r.sentences) + " (" + Fixed(per_second) + " a second)" +
                                (types.empty() ? "" : ":" + types) + "; " +
                                std::to_string(r.bad_checksum) + " with a bad checksum, " +
                                std::to_string(r.no_line_end) + " without a line end");
    report.Perf("behind", std::to_string(f.waiting) + "s",
                ";" + limits.warning.text + ";" + limits.critical.text + ";0");
    report.Perf("waiting", std::to_string(f.waiting));
    report.Perf("dropped", std::to_string(f.queue.drops) + "c", "");
    report.Perf("clients", std::to_string(clients), ";;;0;" + std::to_string(relay::MaxSessions));
    report.Perf("sentences", Fixed(per_second));
}

int JudgeFeed(const Feed& f, const Service& service, const Thresholds& limits, Report& report)
{
    const std::string in = " in " + Seconds(f.seconds) + " s";
    const Received& r = f.received;
    if (r.datagrams == 0 && f.waiting > 0 && !f.queue.shrank) {
        return report.Finish(Critical, "stalled: the relay runs but passes nothing on: " +
                                           Plural(f.waiting, "datagram waits", "datagrams wait") +
                                           " and none was taken" + in +
                                           " (README: \"The relay is stalled\")");
    }
    if (r.datagrams == 0 && !f.admitted) {
        return report.Finish(Critical,
                             "stalled: the relay runs but lets no client in: the "
                             "check's connection waited" +
                                 in + " (README: \"The relay is stalled\")");
    }
    if (r.datagrams == 0 && (f.queue.shrank || f.queue.arrived > 0)) {
        return report.Finish(Unknown,
                             "the relay took datagrams but none reached the check's "
                             "session" +
                                 in + "; listen longer (--seconds)");
    }
    if (r.datagrams == 0) {
        return report.Finish(Critical, "nothing arrives: the relay runs but got no datagram" + in +
                                           "; check the sender's address and port (README: "
                                           "\"Nothing arrives\")");
    }
    const double behind = static_cast<double>(f.waiting);
    if (f.dropped > 0 || f.sender_rate >= 1.5 || limits.warning.Alerts(behind) ||
        limits.critical.Alerts(behind)) {
        return report.Finish(
            limits.critical.Alerts(behind) ? Critical : Warning,
            "late: the feed runs about " + std::to_string(f.waiting) + " s behind" +
                (f.sender_rate > 1.05 ? "; the sender sends about " + Fixed(f.sender_rate) +
                                            " datagrams a second, the relay passes on one"
                                      : "") +
                (f.dropped ? "; " + std::to_string(f.dropped) + " dropped" + in : "") +
                " (README: \"Late data\")");
    }
    if (r.cut > 0) {
        return report.Finish(Warning, "cut: " + std::to_string(r.cut) + " of " +
                                          Plural(r.datagrams, "datagram", "datagrams") +
                                          " reached the clients cut to " +
                                          std::to_string(relay::ChunkSize) +
                                          " bytes: the sender sends longer ones (README: \"Cut "
                                          "datagrams\")");
    }
    if (service.loaded && !service.enabled) {
        return report.Finish(Warning, "working, but " + std::string(relay::ServiceUnit) + " is " +
                                          service.file_state +
                                          ": it will not start at boot (README: \"The relay is "
                                          "not running\")");
    }
    return report.Finish(Ok, "working: " + Plural(r.datagrams, "datagram", "datagrams") + " and " +
                                 Plural(r.sentences, "sentence", "sentences") + in +
                                 ", nothing late (README: \"Check that it works\")");
}

}  // namespace check
