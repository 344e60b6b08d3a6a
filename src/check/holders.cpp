#include "sockets.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "settings.h"

namespace check {

namespace {

// The relay by its own name, or by its file's among the arguments of a program that runs it (an
// emulator such as qemu-user).
bool IsRelay(const std::filesystem::path& process, const std::string& name)
{
    std::ifstream in(process / "cmdline");
    bool relay = name == relay::ProgramName;
    for (std::string arg; !relay && std::getline(in, arg, '\0');) {
        relay = arg.substr(arg.rfind('/') + 1) == relay::ProgramName;
    }
    return relay;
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
            if (link.rfind("socket:[", 0) != 0 || !inodes.count(std::stoul(link.substr(8)))) {
                continue;
            }
            const unsigned long inode = std::stoul(link.substr(8));
            Program& holder = found[inode];
            holder.pid = std::stoi(pid);
            std::ifstream comm(proc->path() / "comm");
            std::getline(comm, holder.name);
            holder.relay = IsRelay(proc->path(), holder.name);
            holder.name = holder.relay ? relay::ProgramName : holder.name;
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

// An IPv6 socket on every address takes IPv4's port too, unless its program asked for IPv6 alone
// (a server written for Node does not); the tables do not say which, but the IPv4 port cannot be
// bound while it does. Bound for a moment, only where no IPv4 socket holds it: no relay runs.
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

Holding FindHolders(const Ports& ports, int relay_pid)
{
    Holding h;
    std::set<unsigned long> inodes;
    for (const Socket& s : ports.all) {
        inodes.insert(s.inode);
    }
    h.programs = HoldersOf(inodes);
    const std::map<unsigned long, Program>& programs = h.programs;
    const unsigned relay_uid = UserOf(relay_pid);
    for (const auto* list : {&ports.listeners, &ports.receivers}) {
        for (const Socket& s : *list) {
            auto it = programs.find(s.inode);
            const bool seen = it != programs.end();
            const bool ipv4 = s.proto.back() != '6';
            // The relay is IPv4 alone: an IPv6 socket is never the relay's.
            const bool relay = ipv4 && (seen ? it->second.relay : s.uid == relay_uid);
            Socket holder = s;
            holder.who = seen ? it->second.name + " (pid " + std::to_string(it->second.pid) + ")"
                         : relay
                             ? std::string(relay::ProgramName) + " (pid " +
                                   std::to_string(relay_pid) + ", the service's)"
                             : "a program of user " + UserName(s.uid) + ", hidden from this user" +
                                   (geteuid() ? " (sudo names it)" : "");
            holder.role = relay                 ? Role::Relay
                          : ipv4                ? (seen ? Role::Other : Role::Hidden)
                          : TakesIpv4(s, ports) ? Role::Other
                                                : Role::None;
            const bool tcp = list == &ports.listeners;
            if (holder.role == Role::Other && h.other.empty()) {
                h.other = holder.who + ", " + (tcp ? "TCP" : "UDP") +
                          (ipv4 ? "" : " (IPv6, taking IPv4 too)");
            }
            const bool may_be_relay = holder.role == Role::Relay || holder.role == Role::Hidden;
            h.listens = h.listens || tcp;
            h.relay_listens = h.relay_listens || (tcp && may_be_relay);
            h.relay_udp = !tcp && may_be_relay && !h.relay_udp ? s.inode : h.relay_udp;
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
        const bool seen = program != programs.end();
        auto holder = std::find_if(holding.holders.begin(), holding.holders.end(),
                                   [&](const Socket& h) { return h.inode == s.inode; });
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
