// The kernel's own struct tcp_info (with the peer's window) is declared in
// linux/tcp.h, which cannot share a file with the libc header of the same
// names that asio includes: so this reading lives apart.
#include "tools/relay/tcp_flight.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace relay {

tcp_flight read_tcp_flight(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    tcp_flight f;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return f;
    f.known = true;
    f.unacked = info.tcpi_unacked;
    f.unsent = info.tcpi_notsent_bytes;
    f.peer_window = info.tcpi_snd_wnd;
    return f;
}

std::uint32_t unsent_bytes(int fd) {
    int n = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &n) != 0 || n < 0) return 0;
    return static_cast<std::uint32_t>(n);
}

} // namespace relay
