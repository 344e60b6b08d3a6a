// nmea-relay-check: tells the owner, in a few seconds, whether the relay on this machine works, and
// if not, why: what systemd says of its units, who holds its ports, who is connected, how far the
// datagram queue runs behind, and what a client receives, taken as a client for a few seconds.
// It ends with one verdict line and the monitoring plugins' exit status: 0 OK, 1 WARNING,
// 2 CRITICAL, 3 UNKNOWN. It sends nothing: it only connects to the local relay and reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TcpPort = RELAY_TCP_PORT & 0xffff;
constexpr int UdpPort = RELAY_UDP_PORT & 0xffff;
constexpr int MaxSessions = 64;
enum Status { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// One line of the kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6).
struct Socket {
    std::string local, remote;  // address:port, as a person reads it
    int local_port = 0;
    int state = 0;               // TCP_LISTEN is 10, TCP_ESTABLISHED 1; an unconnected UDP socket 7
    unsigned long rx_queue = 0;  // a listener: connections waiting to be accepted; UDP: bytes held
    unsigned uid = 0;
    unsigned long inode = 0;
    unsigned long drops = 0;  // UDP: datagrams the kernel dropped since the socket was opened
};

// "0100007F:277E" (IPv4) or 32 hex digits (IPv6), in the kernel's byte order, as text.
std::string Address(const std::string& hex, int port)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (hex.size() == 8) {
        in_addr a{};
        a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        inet_ntop(AF_INET, &a, text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    }
    in6_addr a{};
    for (size_t word = 0; word < 4 && hex.size() == 32; word++) {
        auto value = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(&a.s6_addr[word * 4], &value, 4);
    }
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Every socket of one table; false if the table cannot be read.
bool ReadTable(const char* path, std::vector<Socket>& into)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer
        // drops
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) {
            f.push_back(word);
        }
        size_t lcolon = f.size() > 9 ? f[1].find(':') : std::string::npos;
        size_t rcolon = f.size() > 9 ? f[2].find(':') : std::string::npos;
        if (lcolon == std::string::npos || rcolon == std::string::npos) {
            continue;
        }
        Socket s;
        s.local_port = static_cast<int>(std::stoul(f[1].substr(lcolon + 1), nullptr, 16));
        s.local = Address(f[1].substr(0, lcolon), s.local_port);
        s.remote = Address(f[2].substr(0, rcolon),
                           static_cast<int>(std::stoul(f[2].substr(rcolon + 1), nullptr, 16)));
        s.state = static_cast<int>(std::stoul(f[3], nullptr, 16));
        s.rx_queue = std::stoul(f[4].substr(f[4].find(':') + 1), nullptr, 16);
        s.uid = static_cast<unsigned>(std::stoul(f[7]));
        s.inode = std::stoul(f[9]);
        s.drops = f.size() > 12 ? std::stoul(f[12]) : 0;
        into.push_back(s);
    }
    return true;
}

std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A running program, as far as /proc lets this user see it.
struct Program {
    int pid = 0;
    std::string name;
    bool relay = false;
};

// The relay by its own name, or by its file's among the arguments of a program that runs it (an
// emulator such as qemu-user).
bool IsRelay(int pid, const std::string& name)
{
    if (name == "nmea-relay") {
        return true;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::string arg; std::getline(in, arg, '\0');) {
        if (arg.substr(arg.rfind('/') + 1) == "nmea-relay") {
            return true;
        }
    }
    return false;
}

// Which process holds each socket inode asked for. Without root, only this user's processes show
// their descriptors.
std::map<unsigned long, Program> Holders(const std::set<unsigned long>& inodes)
{
    namespace fs = std::filesystem;
    std::map<unsigned long, Program> found;
    std::error_code ec;
    for (fs::directory_iterator proc("/proc", ec), end; proc != end && found.size() < inodes.size();
         proc.increment(ec)) {
        const std::string pid = proc->path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (fs::directory_iterator fd(proc->path() / "fd", ec); fd != end; fd.increment(ec)) {
            std::string link = fs::read_symlink(fd->path(), ec);
            if (link.rfind("socket:[", 0) != 0) {
                continue;
            }
            unsigned long inode = std::strtoul(link.c_str() + 8, nullptr, 10);
            if (inodes.count(inode) && !found.count(inode)) {
                Program& holder = found[inode];
                holder.pid = std::stoi(pid);
                holder.name = FirstLine(proc->path() / "comm");
                holder.relay = IsRelay(holder.pid, holder.name);
                holder.name = holder.relay ? "nmea-relay" : holder.name;
            }
        }
    }
    return found;
}

std::string UserName(unsigned uid)
{
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> buffer(4096);
    getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &pw);
    return pw ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string ErrorText(int error)
{
    return std::generic_category().message(error);
}

// What systemd says of one unit, from systemctl show; empty where systemd does not answer.
using Unit = std::map<std::string, std::string>;

std::vector<Unit> ShowUnits(const std::vector<std::string>& names)
{
    std::vector<std::string> args = {
        "systemctl", "show",
        "--property=LoadState,ActiveState,SubState,UnitFileState,Result,MainPID"};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<char*> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(),
                   [](std::string& arg) { return arg.data(); });
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    bool spawned = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; spawned && (n = read(out[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 1;
    if (!spawned || waitpid(pid, &status, 0) != pid || status != 0) {
        return {};
    }
    std::vector<Unit> units(1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (line.empty()) {
            units.emplace_back();
        } else if (equals != std::string::npos) {
            units.back()[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    if (units.size() != names.size()) {
        return {};
    }
    return units;
}

// What a client receives, taken apart into NMEA-0183 sentences.
struct Received {
    size_t bytes = 0, datagrams = 0, sentences = 0, bad_checksum = 0, no_line_end = 0;
    std::set<std::string> types;
};

// One datagram's bytes: sentences end in CR LF; each carries its type after '$' or '!' and, after
// '*', two hex digits that must equal the XOR of the bytes between.
void Count(const std::string& datagram, Received& r)
{
    r.datagrams++;
    r.bytes += datagram.size();
    size_t begin = 0;
    while (begin < datagram.size()) {
        size_t lf = datagram.find('\n', begin);
        size_t end = lf == std::string::npos ? datagram.size() : lf + 1;
        std::string sentence = datagram.substr(begin, end - begin);
        begin = end;
        bool line_end =
            sentence.size() >= 2 && sentence.compare(sentence.size() - 2, 2, "\r\n") == 0;
        sentence.erase(sentence.find_last_not_of("\r\n") + 1);
        if (sentence.empty()) {
            continue;
        }
        r.sentences++;
        r.no_line_end += !line_end;
        size_t start = sentence.find_first_of("$!");
        size_t star = sentence.rfind('*');
        if (start != std::string::npos) {
            std::string type =
                sentence.substr(start + 1, std::min(sentence.find(',', start), star) - start - 1);
            if (!type.empty() && type.size() <= 8 &&
                std::all_of(type.begin(), type.end(),
                            [](unsigned char c) { return std::isalnum(c); })) {
                r.types.insert(type);
            }
        }
        bool ok = start != std::string::npos && star != std::string::npos && star > start &&
                  sentence.size() == star + 3 &&
                  std::isxdigit(static_cast<unsigned char>(sentence[star + 1])) &&
                  std::isxdigit(static_cast<unsigned char>(sentence[star + 2]));
        unsigned long sum = 0;
        for (size_t i = start + 1; ok && i < star; i++) {
            sum ^= static_cast<unsigned char>(sentence[i]);
        }
        r.bad_checksum += !ok || sum != std::stoul(sentence.substr(star + 1), nullptr, 16);
    }
}

// The datagram queue as the kernel shows it while the check listens: the relay's UDP socket.
struct Queue {
    unsigned long bytes = 0, drops = 0, drops_before = 0;
    std::vector<unsigned long>
        steps;                  // each change of the bytes held: one datagram's share, mostly
    unsigned long arrived = 0;  // bytes that came in while the check watched
};

bool ReadQueue(unsigned long inode, Queue& q)
{
    std::vector<Socket> udp;
    ReadTable("/proc/net/udp", udp);
    auto s = std::find_if(udp.begin(), udp.end(),
                          [inode](const Socket& each) { return each.inode == inode; });
    if (s == udp.end()) {
        return false;
    }
    if (s->rx_queue != q.bytes) {
        q.steps.push_back(s->rx_queue > q.bytes ? s->rx_queue - q.bytes : q.bytes - s->rx_queue);
        q.arrived += s->rx_queue > q.bytes ? s->rx_queue - q.bytes : 0;
    }
    q.bytes = s->rx_queue;
    q.drops = s->drops;
    return true;
}

// The kernel counts what a datagram holds in memory, not its bytes: the queue changes by one
// datagram's share as one arrives or the relay takes one, or by a multiple when several arrive
// between two looks. The smallest usual step is one share. Zero when the queue never changed.
unsigned long DatagramShare(std::vector<unsigned long> steps)
{
    if (steps.empty()) {
        return 0;
    }
    std::sort(steps.begin(), steps.end());
    unsigned long median = steps[steps.size() / 2];
    return *std::lower_bound(steps.begin(), steps.end(), (median + 1) / 2);
}

// Connects to the relay on loopback and reads for the given time, watching the queue meanwhile.
// False if the relay did not take the connection.
bool Listen(int seconds, unsigned long udp_inode, Received& r, Queue& q, std::string& why)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(TcpPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
        why = ErrorText(errno);
        if (fd != -1) {
            close(fd);
        }
        return false;
    }
    ReadQueue(udp_inode, q);
    q.drops_before = q.drops;
    q.steps.clear();
    q.arrived = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    auto last = Clock::time_point();
    std::string datagram;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                why = n == 0 ? "the relay closed the connection" : ErrorText(errno);
                break;
            }
            // The relay sends one datagram a pass, a second apart: bytes that come within a
            // moment of each other are one datagram.
            if (!datagram.empty() && Clock::now() - last > std::chrono::milliseconds(300)) {
                Count(datagram, r);
                datagram.clear();
            }
            datagram.append(chunk, static_cast<size_t>(n));
            last = Clock::now();
        }
        ReadQueue(udp_inode, q);
    }
    if (!datagram.empty()) {
        Count(datagram, r);
    }
    close(fd);
    return true;
}

std::string Plural(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The report's lines, one a finding, and the verdict that ends it.
class Report {
public:
    explicit Report(bool brief) : brief_(brief) {}

    void Say(const std::string& what, const std::string& text)
    {
        lines_ << what << std::string(what.size() < 10 ? 10 - what.size() : 1, ' ') << text << "\n";
    }

    int Finish(Status status, const std::string& verdict)
    {
        static const char* const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
        if (!brief_) {
            std::fputs(lines_.str().c_str(), stdout);
        }
        std::printf("%s: %s\n", names[status], verdict.c_str());
        return status;
    }

private:
    bool brief_;
    std::ostringstream lines_;
};

// The relay's units as systemd sees them; none where systemd does not answer (a relay started by
// hand or by another init system).
struct Service {
    bool answered = false, loaded = false, masked = false, enabled = false, retrying = false;
    std::string active, sub, file_state, announcement;
    int main_pid = 0;
};

Service AskSystemd(Report& report)
{
    Service s;
    std::vector<Unit> units =
        ShowUnits({"nmea-relay.service", "nmea-relay-retry.timer", "nmea-relay-dnssd.service"});
    if (units.empty()) {
        report.Say("service",
                   "none: systemd does not answer here, so the relay is judged by what it does");
        return s;
    }
    s.answered = true;
    s.loaded = units[0]["LoadState"] == "loaded";
    s.masked = units[0]["LoadState"] == "masked";
    s.active = units[0]["ActiveState"];
    s.sub = units[0]["SubState"];
    s.file_state = units[0]["UnitFileState"];
    s.enabled = s.loaded && s.file_state == "enabled";
    s.main_pid =
        s.loaded ? static_cast<int>(std::strtol(units[0]["MainPID"].c_str(), nullptr, 10)) : 0;
    s.retrying = units[1]["ActiveState"] == "active";
    s.announcement = units[2]["LoadState"] == "masked"     ? "masked (not announced)"
                     : units[2]["ActiveState"] == "active" ? "running"
                                                           : units[2]["ActiveState"];
    if (s.masked) {
        report.Say("service", "nmea-relay.service is masked: it cannot be started");
    } else if (!s.loaded) {
        report.Say("service", "no nmea-relay.service found: the relay is judged by what it does");
    } else {
        report.Say("service", "nmea-relay.service " + s.active + " (" + s.sub + "), " +
                                  s.file_state + "; retry timer: " +
                                  (s.retrying ? "waits to start the relay again within a minute"
                                              : "not waiting") +
                                  "; announcement: " + s.announcement);
    }
    return s;
}

// Why nothing listens on the relay's port, as far as systemd tells.
std::string NotRunning(const Service& s)
{
    std::string nothing = "nothing listens on TCP " + std::to_string(TcpPort);
    if (s.masked) {
        return "nmea-relay.service is masked";
    }
    if (!s.answered) {
        return nothing;
    }
    if (!s.loaded) {
        return "no nmea-relay.service, and " + nothing;
    }
    if (s.active == "failed") {
        return "nmea-relay.service failed" +
               std::string(s.retrying ? "; it is tried again within a minute" : "");
    }
    if (s.active == "active" || s.active == "activating") {
        return "nmea-relay.service is starting";
    }
    return "nmea-relay.service is stopped" + std::string(s.enabled ? "" : " and not enabled");
}

// The sockets on the relay's ports: listeners on TCP, receivers on UDP (IPv4 and IPv6, where
// another program may hold them), and the relay's clients (IPv4, its only family).
struct Ports {
    std::vector<Socket> listeners, receivers, clients;
};

bool ReadPorts(Ports& ports)
{
    std::vector<Socket> tcp;
    std::vector<Socket> tcp6;
    std::vector<Socket> udp;
    if (!ReadTable("/proc/net/tcp", tcp) || !ReadTable("/proc/net/udp", udp)) {
        return false;
    }
    ReadTable("/proc/net/tcp6", tcp6);
    ReadTable("/proc/net/udp6", udp);
    for (const Socket& s : tcp) {
        if (s.local_port == TcpPort && s.state == 1) {
            ports.clients.push_back(s);
        }
    }
    tcp.insert(tcp.end(), tcp6.begin(), tcp6.end());
    std::copy_if(tcp.begin(), tcp.end(), std::back_inserter(ports.listeners),
                 [](const Socket& s) { return s.local_port == TcpPort && s.state == 10; });
    std::copy_if(udp.begin(), udp.end(), std::back_inserter(ports.receivers),
                 [](const Socket& s) { return s.local_port == UdpPort && s.state == 7; });
    return true;
}

// Who holds the ports: the relay, or another program, named as far as this user may see.
struct Holding {
    std::string other;                  // the first other program, and its protocol
    unsigned long relay_udp = 0;        // the relay's datagram socket
    unsigned long waiting_clients = 0;  // connected, not yet let in by the relay
};

Holding WhoHolds(const Ports& ports, const Service& service, Report& report)
{
    std::set<unsigned long> inodes;
    for (const auto* list : {&ports.listeners, &ports.receivers}) {
        for (const Socket& s : *list) {
            inodes.insert(s.inode);
        }
    }
    std::map<unsigned long, Program> holders = Holders(inodes);
    // Without root, a holder's descriptors are hidden, unless it is this user's; the service's
    // relay is known by its user, a dynamic one of its own.
    unsigned service_uid = ~0U;
    std::ifstream status("/proc/" + std::to_string(service.main_pid) + "/status");
    for (std::string line; service.main_pid > 0 && std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            service_uid = static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10));
        }
    }
    Holding holding;
    bool hidden = false;
    auto held = [&](const Socket& s, const std::string& proto, int port) {
        auto it = holders.find(s.inode);
        bool relay = it != holders.end() ? it->second.relay : s.uid == service_uid;
        std::string who =
            it != holders.end() ? it->second.name + " (pid " + std::to_string(it->second.pid) + ")"
            : relay ? "nmea-relay (pid " + std::to_string(service.main_pid) + ", the service's)"
                    : "a program of user " + UserName(s.uid);
        hidden = hidden || (it == holders.end() && !relay);
        if (!relay && holding.other.empty()) {
            holding.other = who + ", " + proto;
        }
        report.Say(proto + " " + std::to_string(port),
                   who + (s.local.rfind("0.0.0.0:", 0) == 0 ? "" : " on " + s.local));
        return relay;
    };
    for (const Socket& s : ports.listeners) {
        holding.waiting_clients += held(s, "TCP", TcpPort) ? s.rx_queue : 0;
    }
    for (const Socket& s : ports.receivers) {
        if (held(s, "UDP", UdpPort) && !holding.relay_udp && s.local[0] != '[') {
            holding.relay_udp = s.inode;
        }
    }
    if (ports.listeners.empty()) {
        report.Say("TCP " + std::to_string(TcpPort), "nothing listens");
    }
    if (hidden && geteuid() != 0) {
        report.Say("note",
                   "not root: a program of another user is known by its user alone; sudo names it");
    }
    return holding;
}

// The relay's sessions now, with their addresses; their count.
size_t ListClients(const Ports& ports, unsigned long waiting, Report& report)
{
    std::string list;
    for (const Socket& c : ports.clients) {
        list += (list.empty() ? ": " : ", ") + c.remote;
    }
    size_t sessions = ports.clients.size() - std::min<size_t>(ports.clients.size(), waiting);
    report.Say("clients",
               std::to_string(sessions) + " connected" + list +
                   (waiting ? "; " + std::to_string(waiting) + " waiting to be let in" : ""));
    return sessions;
}

// What the queue and the feed showed while the check listened.
struct Feed {
    Received received;
    Queue queue;
    unsigned long waiting = 0;  // datagrams in the queue at the end: seconds behind
    unsigned long dropped = 0;  // while the check listened
    double sender_rate = 0;     // datagrams a second that arrived or were dropped meanwhile
};

void Measure(Feed& f, int seconds)
{
    unsigned long share = DatagramShare(f.queue.steps);
    f.waiting = share ? (f.queue.bytes + share / 2) / share : (f.queue.bytes ? 1 : 0);
    f.dropped = f.queue.drops - f.queue.drops_before;
    double sent = share ? static_cast<double>(f.queue.arrived) / static_cast<double>(share) +
                              static_cast<double>(f.dropped)
                        : 0;
    f.sender_rate = sent / seconds;
}

void Describe(const Feed& f, int seconds, const std::string& why, Report& report)
{
    const Received& r = f.received;
    report.Say("queue",
               (f.waiting ? Plural(f.waiting, "datagram waits", "datagrams wait") +
                                ": the feed runs about " + std::to_string(f.waiting) + " s behind"
                          : std::string("nothing waits")) +
                   "; " + std::to_string(f.queue.drops) +
                   " dropped since the relay opened its socket" +
                   (f.sender_rate > 0
                        ? "; the sender sent about " + std::to_string(std::lround(f.sender_rate)) +
                              " a second meanwhile"
                        : ""));
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(r.sentences) / seconds);
    std::string types;
    for (const std::string& t : r.types) {
        types += " " + t;
    }
    report.Say("received", "as a client for " + std::to_string(seconds) +
                               " s (the relay's log shows this check's session): " +
                               Plural(r.datagrams, "datagram", "datagrams") + ", " +
                               Plural(r.bytes, "byte", "bytes") + (why.empty() ? "" : "; " + why));
    report.Say("sentences", std::to_string(r.sentences) + " (" + rate + " a second)" +
                                (types.empty() ? "" : ":" + types) + "; " +
                                std::to_string(r.bad_checksum) + " with a bad checksum, " +
                                std::to_string(r.no_line_end) + " without a line end");
}

// The verdict on a relay that took the check as a client.
int Judge(const Feed& f, const Service& service, int seconds, Report& report)
{
    // A pass comes a little more than a second after the last: a sender of one a second leaves a
    // datagram or two waiting now and then, which is not lateness.
    if (f.waiting > 2 || f.dropped > 0 || f.sender_rate >= 1.5) {
        return report.Finish(
            Warning,
            "late: the sender sends faster than one datagram a second; the feed runs about " +
                std::to_string(f.waiting) + " s behind, " + std::to_string(f.queue.drops) +
                " dropped; this sender does not fit the relay (README: \"Late data\")");
    }
    if (f.received.datagrams == 0 && f.queue.arrived == 0) {
        return report.Finish(
            Critical, "nothing arrives: the relay runs but got no datagram in " +
                          std::to_string(seconds) +
                          " s; check the sender's address and port (README: \"Nothing arrives\")");
    }
    if (service.loaded && !service.enabled) {
        return report.Finish(
            Warning, "working, but nmea-relay.service is " + service.file_state +
                         ": it will not start at boot (README: \"The relay is not running\")");
    }
    return report.Finish(Ok, "working: " + Plural(f.received.datagrams, "datagram", "datagrams") +
                                 " and " + Plural(f.received.sentences, "sentence", "sentences") +
                                 " in " + std::to_string(seconds) +
                                 " s, nothing late (README: \"Check that it works\")");
}

int Usage(FILE* to, int status)
{
    std::fprintf(to,
                 "usage: nmea-relay-check [--seconds N] [--brief]\n"
                 "  --seconds N  listen as a client for N seconds (1 to 60; 5 by default)\n"
                 "  --brief      print the verdict line alone\n");
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 5;
    bool brief = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            seconds = *end == '\0' ? static_cast<int>(std::clamp(value, 0L, 61L)) : 0;
            if (seconds < 1 || seconds > 60) {
                return Usage(stderr, Unknown);
            }
        } else if (arg == "--brief") {
            brief = true;
        } else if (arg == "--help" || arg == "-h") {
            return Usage(stdout, Ok);
        } else {
            return Usage(stderr, Unknown);
        }
    }
    Report report(brief);
    Service service = AskSystemd(report);
    Ports ports;
    if (!ReadPorts(ports)) {
        return report.Finish(Unknown, "cannot read the kernel's socket tables in /proc/net");
    }
    Holding holding = WhoHolds(ports, service, report);
    if (!holding.other.empty()) {
        return report.Finish(Critical, "port " + std::to_string(TcpPort) +
                                           " is held by another program: " + holding.other +
                                           " (README: \"Port 10110 is taken\")");
    }
    if (ports.listeners.empty()) {
        return report.Finish(Critical, "the relay is not running: " + NotRunning(service) +
                                           " (README: \"The relay is not running\")");
    }
    if (ListClients(ports, holding.waiting_clients, report) >= MaxSessions) {
        return report.Finish(
            Warning,
            "no room: " + std::to_string(MaxSessions) +
                " clients are connected, the most the relay serves; a new one gets nothing "
                "until one leaves (README: \"No room\")");
    }
    Feed feed;
    std::string why;
    if (!Listen(seconds, holding.relay_udp, feed.received, feed.queue, why)) {
        return report.Finish(Critical, "the relay did not take a client: " + why +
                                           " (README: \"The relay is not running\")");
    }
    Measure(feed, seconds);
    Describe(feed, seconds, why, report);
    return Judge(feed, service, seconds, report);
}
