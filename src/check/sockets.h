// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6) on the relay's ports, and the
// programs that hold those sockets, as far as this user may see them.
#pragma once

#include <map>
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

// A running program, as far as /proc lets this user see it.
struct Program {
    int pid = 0;
    std::string name;
    bool relay = false;  // the relay, also when an emulator runs it
};

// Which program holds each of the given socket inodes; inodes of processes this user may not see
// are missing. Without root, only this user's processes show their descriptors.
std::map<unsigned long, Program> HoldersOf(const std::set<unsigned long>& inodes);

// ss's lower-case name of a TCP state; "unconn" for an unconnected datagram socket.
const char* StateName(const Socket& s);

// Prints every socket on the relay's ports, one a line, for scripts: PROTO STATE LOCAL REMOTE
// QUEUE DROPS UID PID PROGRAM (PID and PROGRAM "-" where hidden). The check's --sockets.
int PrintSockets();

}  // namespace check
