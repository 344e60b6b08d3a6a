// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6) on the relay's ports.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace check {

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
};

// The sockets on the relay's ports: listeners on TCP, receivers on UDP (IPv4 and IPv6, where
// another program may hold them), and the relay's connected clients (IPv4, its only family).
struct Ports {
    std::vector<Socket> all, listeners, receivers, clients;
};

// Reads every table; false with the failing call or the malformed line in `why`.
bool ReadPorts(Ports& ports, std::string& why);

// The relay's IPv4 datagram socket, found again by its inode: its queue now. False when gone.
bool ReadQueue(unsigned long inode, Socket& now, std::string& why);

// The relay's clients: the sessions it let in, and the connections that wait to be let in, by
// their addresses. The kernel shows a connection that no program accepted yet without an inode.
struct Sessions {
    size_t connected = 0;
    std::string list;  // the sessions' addresses, for the details
    std::set<std::string> waiting;
};

Sessions CountSessions(const Ports& ports);

// The address of this end of a connection, as the tables show it: "127.0.0.2:40000".
std::string LocalAddress(int fd);

// ss's lower-case name of a TCP state; "unconn" for an unconnected datagram socket.
const char* StateName(const Socket& s);

}  // namespace check
