// What the kernel holds of the data sent on a connected TCP socket: sent and
// not yet acknowledged, not yet sent, and the receive window the peer last
// offered. Read with TCP_INFO (or, for the unsent bytes alone, SIOCOUTQNSD)
// on the relay's one I/O thread.
#pragma once

#include <cstdint>

namespace relay {

struct tcp_flight {
    bool known = false;            // the kernel answered
    std::uint32_t unacked = 0;     // segments sent and not yet acknowledged
    std::uint32_t unsent = 0;      // bytes queued and not yet sent
    std::uint32_t peer_window = 0; // bytes the peer last said it takes
};

tcp_flight read_tcp_flight(int fd);

// Bytes queued on the socket and not yet sent (SIOCOUTQNSD): one ioctl,
// cheap enough to ask before every slice of a download. 0 when the kernel
// does not say.
std::uint32_t unsent_bytes(int fd);

} // namespace relay
