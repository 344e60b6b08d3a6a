// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6) on the relay's ports, and who holds
// those ports: one judgement, for the check, the watch and the package's scripts (--sockets).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace check {

// What a listener or receiver on the relay's port is to the relay.
enum class Role {
    None,    // leaves the relay its port: IPv6 alone, or one IPv6 address
    Relay,   // the relay's own
    Other,   // another program's, on the IPv4 port the relay needs
    Hidden,  // an IPv4 holder whose process this user may not see: judged by what it does
};

// One line of a socket table.
struct Socket {
    std::string proto;  // tcp, tcp6, udp or udp6
    int state = 0;      // the kernel's TCP state numbers; an unconnected UDP socket: TCP_CLOSE
    std::string local, remote;  // address:port, as a person reads it
    int local_port = 0;
    unsigned long queue = 0;  // a listener: connections waiting to be let in; UDP: bytes held
    unsigned long drops = 0;  // UDP: datagrams the kernel dropped since the socket was opened
    unsigned uid = 0;
    unsigned long inode = 0;
    Role role = Role::None;  // what a listener or receiver is to the relay, once judged
    std::string who;         // whose it is: "NAME (pid N)", or whose it is where hidden
};

// The relay's ports: TCP listeners, UDP receivers (IPv6's too), the relay's IPv4 clients.
struct Ports {
    std::vector<Socket> all, listeners, receivers, clients;
};

// Reads every table; false with the failing call or the malformed line in `why`.
bool ReadPorts(Ports& ports, std::string& why);

// The relay's IPv4 datagram socket, found again by its inode: its queue now. False when gone.
bool ReadQueue(unsigned long inode, Socket& now, std::string& why);

// The relay's sessions, and the connections that wait to be let in (no inode yet), by address.
struct Sessions {
    size_t connected = 0;
    std::string list;  // the sessions' addresses, for the details
    std::set<std::string> waiting;
};

Sessions CountSessions(const Ports& ports);

// ss's lower-case name of a TCP state; "unconn" for an unconnected datagram socket.
const char* StateName(const Socket& s);

// A connection to the relay on loopback, from the loopback address `from`, within the limit; -1
// with the failing call and the system's reason in `why`, its error number (ETIMEDOUT) in `error`.
int ConnectToRelay(int limit_ms, const char* from, std::string& why, int& error);

// A running program, as far as /proc lets this user see it.
struct Program {
    int pid = 0;
    std::string name;
    bool relay = false;  // the relay, also when an emulator runs it
};

// `relay_pid`: the service's main process, where systemd told it.
struct Holding {
    std::vector<Socket> holders;  // every listener and receiver on the relay's ports, judged
    bool listens = false;         // anything on the relay's TCP port
    bool relay_listens = false;   // an IPv4 listener that is the relay's, or may be
    std::string other;            // another program that holds what the relay needs, and how
    unsigned long relay_udp = 0;  // the relay's IPv4 datagram socket
    std::map<unsigned long, Program> programs;  // each socket's program, where this user sees it
};

Holding FindHolders(const Ports& ports, int relay_pid);

// Prints every socket on the relay's ports, one a line, for scripts: PROTO STATE LOCAL REMOTE
// QUEUE DROPS UID PID PROGRAM ROLE (PID and PROGRAM "-" where hidden; ROLE relay, other, hidden,
// or "-" where the socket does not hold the relay's port). The check's --sockets.
int PrintSockets();

}  // namespace check
