// Who holds the relay's ports, as far as this user may see the programs: one judgement, for the
// check, the watch and the package's scripts (through --sockets).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sockets.h"

namespace check {

// A running program, as far as /proc lets this user see it.
struct Program {
    int pid = 0;
    std::string name;
    bool relay = false;  // the relay, also when an emulator runs it
};

// What a listener or receiver on the relay's port is to the relay.
enum class Role {
    None,    // leaves the relay its port: IPv6 alone, or one IPv6 address
    Relay,   // the relay's own
    Other,   // another program's, on the IPv4 port the relay needs
    Hidden,  // an IPv4 holder whose process this user may not see: judged by what it does
};

struct Holder {
    Socket socket;
    Role role = Role::None;
    std::string who;  // "NAME (pid N)", or whose it is where hidden
};

// `relay_pid`: the service's main process, where systemd told it.
struct Holding {
    std::vector<Holder> holders;  // every listener and receiver on the relay's ports, judged
    bool relay_listens = false;   // an IPv4 listener that is the relay's, or may be
    std::string other;            // another program that holds what the relay needs, and how
    unsigned long relay_udp = 0;  // the relay's IPv4 datagram socket
    bool hidden = false;          // a holder this user may not see
    std::map<unsigned long, Program> programs;  // each socket's program, where this user sees it
};

Holding FindHolders(const Ports& ports, int relay_pid);

// Prints every socket on the relay's ports, one a line, for scripts: PROTO STATE LOCAL REMOTE
// QUEUE DROPS UID PID PROGRAM ROLE (PID and PROGRAM "-" where hidden; ROLE relay, other, hidden,
// or "-" where the socket does not hold the relay's port). The check's --sockets.
int PrintSockets();

}  // namespace check
