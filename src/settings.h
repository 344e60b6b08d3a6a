// What the relay defines and nmea-relay-check must know of it: its ports, its session limit and
// the names it runs under. Both programs include this, so that neither can drift from the other.
#pragma once

#include <cstdint>

// The ports are settings of the build (CMake's RELAY_TCP_PORT and RELAY_UDP_PORT).
#ifndef RELAY_TCP_PORT
#define RELAY_TCP_PORT 10110
#endif
#ifndef RELAY_UDP_PORT
#define RELAY_UDP_PORT 10110
#endif

namespace relay {

constexpr int MaxSessions = 64;  // sessions live in slots 1..64; slot 0 is never used
constexpr int ChunkSize = 512;   // largest datagram relayed, largest client read per pass

// Only a port setting's low 16 bits are a port: 75646 binds 10110.
constexpr uint16_t PortNumber(int setting)
{
    return static_cast<uint16_t>(setting & 0xffff);
}

constexpr uint16_t TCPPortNumber = PortNumber(RELAY_TCP_PORT);
constexpr uint16_t UDPPortNumber = PortNumber(RELAY_UDP_PORT);

constexpr const char* ProgramName = "nmea-relay";
constexpr const char* ServiceUnit = "nmea-relay.service";
constexpr const char* RetryUnit = "nmea-relay-retry.timer";
constexpr const char* AnnounceUnit = "nmea-relay-dnssd.service";
constexpr const char* WatchUnit = "nmea-relay-watch.service";

}  // namespace relay
