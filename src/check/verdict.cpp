#include "verdict.h"

#include <cerrno>

#include "settings.h"

namespace check {

namespace {

std::string Port(bool tcp)
{
    return (tcp ? "TCP " : "UDP ") +
           std::to_string(tcp ? relay::TCPPortNumber : relay::UDPPortNumber);
}

std::string Readme(const std::string& section)
{
    return " (README: \"" + section + "\")";
}

// Why nothing listens on the relay's port, as far as systemd tells.
std::string WhyNotRunning(const Service& s)
{
    const std::string unit = relay::ServiceUnit;
    const std::string nothing = "nothing listens on " + Port(true);
    return s.masked      ? unit + " is masked"
           : !s.answered ? nothing
           : !s.loaded   ? "no " + unit + ", and " + nothing
           : s.active == "failed"
               ? unit + " failed" + (s.retrying ? "; it is tried again within a minute" : "")
           : s.active == "active" || s.active == "activating"
               ? unit + " is starting"
               : unit + " is stopped" + (s.enabled ? "" : " and not enabled");
}

// Every session taken, and a new client left waiting, which is no fault of the relay's.
Verdict NoRoom()
{
    return {Warning, "no room",
            "no room: " + std::to_string(relay::MaxSessions) +
                " clients are connected, the most the relay serves; a new one gets nothing until "
                "one leaves" +
                Readme("No room")};
}

}  // namespace

Verdict JudgePort(const Holding& h, const Service& service)
{
    const std::string port = std::to_string(relay::TCPPortNumber);
    if (!h.other.empty()) {
        return {Critical, "held",
                "port " + port + " is held by another program: " + h.other +
                    Readme("Port " + port + " is taken")};
    }
    if (!h.relay_listens) {
        return {Critical, "not running",
                "the relay is not running: " + WhyNotRunning(service) +
                    Readme("The relay is not running")};
    }
    return {Ok, "", ""};
}

Verdict JudgeConnect(int error, const std::string& why, const Sessions& sessions)
{
    const size_t waiting = sessions.waiting.size();
    if (error == ECONNREFUSED) {
        return {Critical, "not running",
                "the relay did not take a client: " + why + Readme("The relay is not running")};
    }
    if (error == ETIMEDOUT && sessions.connected >= relay::MaxSessions) {
        return NoRoom();
    }
    if (error == ETIMEDOUT && waiting > 0) {
        return {Critical, "stalled",
                "stalled: the relay runs but lets no client in: " + std::to_string(waiting) +
                    " wait to be let in; " + why + Readme("The relay is stalled")};
    }
    const char* dropped = ", while the relay listens: a firewall or IPAddressAllow= drops it";
    return {Unknown, "unreachable", why + (error == ETIMEDOUT ? dropped : "")};
}

void DescribeHolders(const Holding& h, Report& report)
{
    for (const Socket& s : h.holders) {
        report.Say(Port(s.proto[0] == 't'),
                   s.who + (s.local.rfind("0.0.0.0:", 0) == 0 ? "" : " on " + s.local) +
                       (s.proto.back() != '6'  ? ""
                        : s.role == Role::None ? ", IPv6 alone: the relay's IPv4 port is free"
                                               : ", taking IPv4 too"));
    }
    if (!h.listens) {
        report.Say(Port(true), "nothing listens");
    }
}

void DescribeFeed(const Feed& f, const Thresholds& limits, Report& report)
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
    report.Say("received", "as a client for " + Fixed(f.seconds, "%g") +
                               " s (the relay's log shows this check's session): " +
                               Plural(r.datagrams, "datagram", "datagrams") + ", " +
                               Plural(r.bytes, "byte", "bytes") +
                               (r.cut ? ", " + std::to_string(r.cut) + " cut to " +
                                            std::to_string(relay::ChunkSize) + " bytes"
                                      : "") +
                               (f.admitted ? "" : "; the relay had not let it in") +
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
    report.Perf("clients", std::to_string(f.sessions),
                ";;;0;" + std::to_string(relay::MaxSessions));
    report.Perf("sentences", Fixed(per_second));
}

Verdict JudgeFeed(const Feed& f, const Service& service, const Thresholds& limits)
{
    const std::string in = " in " + Fixed(f.seconds, "%g") + " s";
    const Received& r = f.received;
    const Queue& q = f.queue;
    if (r.datagrams == 0 && f.waiting > 0 && !q.shrank) {
        return {Critical, "stalled",
                "stalled: the relay runs but passes nothing on: " +
                    Plural(f.waiting, "datagram waits", "datagrams wait") + " and none was taken" +
                    in + Readme("The relay is stalled")};
    }
    if (!f.admitted && f.sessions >= relay::MaxSessions) {
        return NoRoom();
    }
    // Connections are let in one a second, in turn: waiting behind others is no stall.
    if (r.datagrams == 0 && !f.admitted && !f.let_in) {
        return {Critical, "stalled",
                "stalled: the relay runs but lets no client in: a new connection waited" + in +
                    Readme("The relay is stalled")};
    }
    if (r.datagrams == 0 && (q.shrank || q.min_rise > 0 || f.dropped > 0)) {
        return {Unknown, "unseen",
                std::string("the relay took datagrams but none reached this session") + in +
                    (f.admitted ? "" : ", which waited to be let in") +
                    "; listen longer (--seconds)"};
    }
    if (r.datagrams == 0) {
        return {Critical, "nothing arrives",
                "nothing arrives: the relay runs but got no datagram" + in +
                    "; check the sender's address and port" + Readme("Nothing arrives")};
    }
    const double behind = static_cast<double>(f.waiting);
    if (f.dropped > 0 || f.sender_rate >= 1.5 || limits.warning.Alerts(behind) ||
        limits.critical.Alerts(behind)) {
        return {limits.critical.Alerts(behind) ? Critical : Warning, "late",
                "late: the feed runs about " + std::to_string(f.waiting) + " s behind" +
                    (f.sender_rate > 1.05 ? "; the sender sends about " + Fixed(f.sender_rate) +
                                                " datagrams a second, the relay passes on one"
                                          : "") +
                    (f.dropped ? "; " + std::to_string(f.dropped) + " dropped" + in : "") +
                    Readme("Late data")};
    }
    if (r.cut > 0) {
        return {Warning, "cut",
                "cut: " + std::to_string(r.cut) + " of " +
                    Plural(r.datagrams, "datagram", "datagrams") + " reached the clients cut to " +
                    std::to_string(relay::ChunkSize) + " bytes: the sender sends longer ones" +
                    Readme("Cut datagrams")};
    }
    if (service.loaded && !service.enabled) {
        return {Warning, "not enabled",
                "working, but " + std::string(relay::ServiceUnit) + " is " + service.file_state +
                    ": it will not start at boot" + Readme("The relay is not running")};
    }
    return {Ok, "working",
            "working: " + Plural(r.datagrams, "datagram", "datagrams") + " and " +
                Plural(r.sentences, "sentence", "sentences") + in + ", nothing late" +
                Readme("Check that it works")};
}

}  // namespace check
