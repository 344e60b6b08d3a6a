#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "report.h"
#include "settings.h"

namespace check {

namespace {

constexpr int UdpUnconnected = TCP_CLOSE;  // the kernel shows datagram sockets in TCP's states

// A hex or decimal field that must be all digits; false where it is not.
bool Number(const std::string& text, int base, unsigned long& value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && *end == '\0';
}

// "0100007F:277E" (IPv4) or 32 hex digits (IPv6), in the kernel's byte order, as text; false
// where it is neither.
bool Address(const std::string& field, std::string& text, int& port)
{
    size_t colon = field.find(':');
    unsigned long number = 0;
    if (colon == std::string::npos || !Number(field.substr(colon + 1), 16, number)) {
        return false;
    }
    port = static_cast<int>(number);
    std::string hex = field.substr(0, colon);
    char name[INET6_ADDRSTRLEN] = "";
    if (hex.size() == 8 && Number(hex, 16, number)) {
        in_addr a{static_cast<uint32_t>(number)};
        text = std::string(inet_ntop(AF_INET, &a, name, sizeof name)) + ":" + std::to_string(port);
        return true;
    }
    in6_addr a{};
    for (size_t word = 0; word < 4; word++) {
        if (hex.size() != 32 || !Number(hex.substr(word * 8, 8), 16, number)) {
            return false;
        }
        auto value = static_cast<uint32_t>(number);
        std::memcpy(&a.s6_addr[word * 4], &value, 4);
    }
    text =
        "[" + std::string(inet_ntop(AF_INET6, &a, name, sizeof name)) + "]:" + std::to_string(port);
    return true;
}

// One table line: sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
// ... and, for UDP, drops last.
bool ParseLine(const std::string& line, const std::string& proto, Socket& s)
{
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) {
        f.push_back(word);
    }
    unsigned long state = 0;
    unsigned long uid = 0;
    unsigned long drops = 0;
    int remote_port = 0;
    size_t queues = f.size() > 9 ? f[4].find(':') : std::string::npos;
    if (queues == std::string::npos || !Address(f[1], s.local, s.local_port) ||
        !Address(f[2], s.remote, remote_port) || !Number(f[3], 16, state) ||
        !Number(f[4].substr(queues + 1), 16, s.queue) || !Number(f[7], 10, uid) ||
        !Number(f[9], 10, s.inode) || (proto[0] == 'u' && !Number(f.back(), 10, drops))) {
        return false;
    }
    s.proto = proto;
    s.state = static_cast<int>(state);
    s.uid = static_cast<unsigned>(uid);
    s.drops = drops;
    return true;
}

// Every socket of one table on the relay's ports. IPv6's tables are missing where the kernel has
// no IPv6, which is no failure.
bool ReadTable(const std::string& proto, std::vector<Socket>& into, std::string& why)
{
    const std::string path = "/proc/net/" + proto;
    std::ifstream in(path);
    if (!in) {
        why = "open " + path + ": " + Reason(errno);
        return proto.back() == '6' && errno == ENOENT;
    }
    const int port = proto[0] == 't' ? relay::TCPPortNumber : relay::UDPPortNumber;
    std::string line;
    std::getline(in, line);  // the heading
    for (int number = 2; std::getline(in, line); number++) {
        Socket s;
        if (!ParseLine(line, proto, s)) {
            why = path;
            why += " line " + std::to_string(number) + " is malformed: " + line;
            return false;
        }
        if (s.local_port == port) {
            into.push_back(s);
        }
    }
    return true;
}

std::string FirstLine(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The relay by its own name, or by its file's among the arguments of a program that runs it (an
// emulator such as qemu-user).
bool IsRelay(const std::filesystem::path& process, const std::string& name)
{
    std::ifstream in(process / "cmdline");
    for (std::string arg; name != relay::ProgramName && std::getline(in, arg, '\0');) {
        if (arg.substr(arg.rfind('/') + 1) == relay::ProgramName) {
            return true;
        }
    }
    return name == relay::ProgramName;
}

std::map<unsigned long, Program> HoldersOf(const std::set<unsigned long>& inodes)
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
            unsigned long inode = 0;
            if (link.rfind("socket:[", 0) != 0 ||
                !Number(link.substr(8, link.size() - 9), 10, inode) || !inodes.count(inode)) {
                continue;
            }
            Program& holder = found[inode];
            holder.pid = std::stoi(pid);
            holder.name = FirstLine(proc->path() / "comm");
            holder.relay = IsRelay(proc->path(), holder.name);
            holder.name = holder.relay ? relay::ProgramName : holder.name;
        }
    }
    return found;
}

const char* StateName(const Socket& s)
{
    static const char* const names[] = {"?",          "established", "syn-sent",  "syn-recv",
                                        "fin-wait-1", "fin-wait-2",  "time-wait", "unconn",
                                        "close-wait", "last-ack",    "listen",    "closing"};
    if (s.proto[0] == 't' && s.state == TCP_CLOSE) {
        return "close";
    }
    return s.state > 0 && s.state <= TCP_CLOSING ? names[s.state] : "?";
}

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

// An IPv6 socket on every address takes IPv4's port too, unless its program asked for IPv6
// alone, as a server written for Node does not; the tables do not say which. What it does tells:
// while it takes IPv4, the IPv4 port cannot be bound. The port is bound for a moment and let go
// at once, and only where no IPv4 socket holds it: then the relay is not running.
bool TakesIpv4(const Socket& s, const Ports& ports)
{
    const bool tcp = s.proto[0] == 't';
    const auto& same = tcp ? ports.listeners : ports.receivers;
    if (s.local.rfind("[::]:", 0) != 0 ||
        std::any_of(same.begin(), same.end(),
                    [](const Socket& o) { return o.proto.back() != '6'; })) {
        return false;
    }
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    int on = 1;
    // A connection of the relay's that is still closing holds no port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, tcp ? sizeof on : 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(s.local_port));
    const bool taken =
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

}  // namespace

bool ReadPorts(Ports& ports, std::string& why)
{
    const char* const tables[] = {"tcp", "tcp6", "udp", "udp6"};
    if (!std::all_of(std::begin(tables), std::end(tables),
                     [&](const char* proto) { return ReadTable(proto, ports.all, why); })) {
        return false;
    }
    why.clear();
    for (const Socket& s : ports.all) {
        if (s.proto[0] == 'u' && s.state == UdpUnconnected) {
            ports.receivers.push_back(s);
        } else if (s.state == TCP_LISTEN) {
            ports.listeners.push_back(s);
        } else if (s.proto == "tcp" && s.state == TCP_ESTABLISHED) {
            ports.clients.push_back(s);
        }
    }
    return true;
}

Sessions CountSessions(const Ports& ports)
{
    Sessions s;
    for (const Socket& c : ports.clients) {
        if (c.inode == 0) {
            s.waiting.insert(c.remote);
        } else {
            s.connected++;
            s.list += (s.list.empty() ? ": " : ", ") + c.remote;
        }
    }
    return s;
}

std::string LocalAddress(int fd)
{
    sockaddr_in self{};
    socklen_t length = sizeof self;
    char name[INET_ADDRSTRLEN] = "";
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    inet_ntop(AF_INET, &self.sin_addr, name, sizeof name);
    return std::string(name) + ":" + std::to_string(ntohs(self.sin_port));
}

bool ReadQueue(unsigned long inode, Socket& now, std::string& why)
{
    // Looked at four times a second for as long as the watch runs: one read, and only the line
    // that names the inode taken apart.
    FILE* table = std::fopen("/proc/net/udp", "re");
    if (!table) {
        why = "open /proc/net/udp: " + Reason(errno);
        return false;
    }
    const std::string field = " " + std::to_string(inode) + " ";
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, table)) {
        found =
            std::strstr(line, field.c_str()) && ParseLine(line, "udp", now) && now.inode == inode;
    }
    std::fclose(table);
    why = found ? why : "the relay's datagram socket is gone";
    return found;
}

Holding FindHolders(const Ports& ports, int relay_pid)
{
    Holding h;
    std::set<unsigned long> inodes;
    for (const Socket& s : ports.all) {
        inodes.insert(s.inode);
    }
    const std::map<unsigned long, Program>& programs = h.programs = HoldersOf(inodes);
    const unsigned relay_uid = UserOf(relay_pid);
    for (const auto* list : {&ports.listeners, &ports.receivers}) {
        for (const Socket& s : *list) {
            auto it = programs.find(s.inode);
            const bool seen = it != programs.end();
            const bool ipv4 = s.proto.back() != '6';
            // The relay is IPv4 alone: an IPv6 socket is never the relay's.
            const bool relay = ipv4 && (seen ? it->second.relay : s.uid == relay_uid);
            Holder holder{s, Role::None, ""};
            holder.who = seen ? it->second.name + " (pid " + std::to_string(it->second.pid) + ")"
                         : relay
                             ? std::string(relay::ProgramName) + " (pid " +
                                   std::to_string(relay_pid) + ", the service's)"
                             : "a program of user " + UserName(s.uid) + ", hidden from this user";
            holder.role = relay                           ? Role::Relay
                          : !ipv4 && !TakesIpv4(s, ports) ? Role::None
                          : seen || !ipv4                 ? Role::Other
                                                          : Role::Hidden;
            const bool tcp = list == &ports.listeners;
            if (holder.role == Role::Other && h.other.empty()) {
                h.other = holder.who + ", " + (tcp ? "TCP" : "UDP") +
                          (ipv4 ? "" : " (IPv6, taking IPv4 too)");
            }
            const bool may_be_relay = holder.role == Role::Relay || holder.role == Role::Hidden;
            h.relay_listens = h.relay_listens || (tcp && may_be_relay);
            h.relay_udp = !tcp && may_be_relay && !h.relay_udp ? s.inode : h.relay_udp;
            h.hidden = h.hidden || (!seen && !relay);
            h.holders.push_back(holder);
        }
    }
    return h;
}

int PrintSockets()
{
    Ports ports;
    std::string why;
    if (!ReadPorts(ports, why)) {
        std::printf("UNKNOWN: %s\n", why.c_str());
        return 3;
    }
    const Holding holding = FindHolders(ports, 0);
    const std::map<unsigned long, Program>& programs = holding.programs;
    for (const Socket& s : ports.all) {
        auto program = programs.find(s.inode);
        bool seen = program != programs.end();
        auto holder = std::find_if(holding.holders.begin(), holding.holders.end(),
                                   [&](const Holder& h) { return h.socket.inode == s.inode; });
        static const char* const roles[] = {"-", "relay", "other", "hidden"};
        std::printf("%s %s %s %s %lu %lu %u %s %s %s\n", s.proto.c_str(), StateName(s),
                    s.local.c_str(), s.remote.c_str(), s.queue, s.drops, s.uid,
                    seen ? std::to_string(program->second.pid).c_str() : "-",
                    seen ? program->second.name.c_str() : "-",
                    holder == holding.holders.end() ? "-" : roles[static_cast<int>(holder->role)]);
    }
    return 0;
}

}  // namespace check
