#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "report.h"
#include "settings.h"

namespace check {

namespace {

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

// Every socket of one table on the relay's ports, or only the one of the given inode, whose line
// alone is taken apart: the watch looks at the relay's queue four times a second. IPv6's tables
// are missing where the kernel has no IPv6, which is no failure.
bool ReadTable(const std::string& proto, std::vector<Socket>& into, std::string& why,
               unsigned long inode = 0)
{
    const std::string path = "/proc/net/" + proto;
    FILE* table = std::fopen(path.c_str(), "re");
    if (!table) {
        why = "open " + path + ": " + Reason(errno);
        return proto.back() == '6' && errno == ENOENT;
    }
    const int port = proto[0] == 't' ? relay::TCPPortNumber : relay::UDPPortNumber;
    const std::string field = " " + std::to_string(inode) + " ";  // a field of its own
    char line[512];
    bool well = std::fgets(line, sizeof line, table) != nullptr;  // the heading
    for (int number = 2; well && std::fgets(line, sizeof line, table); number++) {
        Socket s;
        line[std::strcspn(line, "\n")] = '\0';
        if (inode && !std::strstr(line, field.c_str())) {
            continue;
        }
        if (!(well = ParseLine(line, proto, s))) {
            why = path + " line " + std::to_string(number) + " is malformed: ";
            why += line;
        }
        if (well && s.local_port == port && (!inode || s.inode == inode)) {
            into.push_back(s);
        }
    }
    std::fclose(table);
    return well;
}

}  // namespace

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

bool ReadPorts(Ports& ports, std::string& why)
{
    const char* const tables[] = {"tcp", "tcp6", "udp", "udp6"};
    if (!std::all_of(std::begin(tables), std::end(tables),
                     [&](const char* proto) { return ReadTable(proto, ports.all, why); })) {
        return false;
    }
    why.clear();
    for (const Socket& s : ports.all) {
        if (s.proto[0] == 'u' && s.state == TCP_CLOSE) {  // UDP in TCP's states: unconnected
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

int ConnectToRelay(int limit_ms, const char* from, std::string& why, int& error)
{
    // The relay's log names a session by its address alone: an address of its own tells a
    // client's session from the others.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (fd == -1 || inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        error = errno;
        why = (fd == -1 ? std::string("socket") : "bind to " + std::string(from)) + ": " +
              Reason(errno);
        close(fd);
        return -1;
    }
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(relay::TCPPortNumber);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A relay that lets no client in leaves the kernel's listen queue full, and a connect then
    // waits for retransmissions: it waits no longer than the limit.
    error = connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, limit_ms);
        socklen_t length = sizeof error;
        error = ready == 1   ? (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length), error)
                : ready == 0 ? ETIMEDOUT
                             : errno;
    }
    if (error != 0) {
        why = "connect to 127.0.0.1:" + std::to_string(relay::TCPPortNumber) + " from " + from +
              ": " + Reason(error);
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadQueue(unsigned long inode, Socket& now, std::string& why)
{
    std::vector<Socket> found;
    if (ReadTable("udp", found, why, inode) && found.empty()) {
        why = "the relay's datagram socket is gone";
    }
    now = found.empty() ? now : found[0];
    return !found.empty();
}

}  // namespace check
