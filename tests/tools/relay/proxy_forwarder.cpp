/*
 * Runs a loopback listener on a background thread and passes each accepted connection on to the
 * relay's port. What goes to the relay is prefixed with the header that m_header returns for that
 * connection's index. The thread polls the listener and every pair at least every 50 ms, reads
 * into per-direction buffers and sends them as far as the sockets take. A pair ends when either
 * side ends or fails. v1 and v2 build PROXY protocol headers for m_header to return, and the
 * destructor sets m_stop and joins the thread before closing the listener.
 */
#include "tests/tools/relay/proxy_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace relay_test {

namespace {

// One way of a passed-on connection: bytes read from `from` wait in `pending` for `to`.
struct pair {
    // to_relay holds bytes read from client that are not yet sent to relay, and to_client holds
    // the reverse; ended marks the pair for removal.
    int client = -1, relay = -1;
    std::string to_relay, to_client;
    bool ended = false;
};

void close_pair(pair& p) {
    ::close(p.client);
    ::close(p.relay);
    p.ended = true;
}

// Reads what there is; false at the end of the stream or an error.
bool pass(int from, std::string& out) {
    char buf[16384];
    ssize_t const n = ::read(from, buf, sizeof buf);
    // A would-block read counts as fine with nothing read. End of stream or any other error ends
    // the pair.
    if (n <= 0) return n < 0 && errno == EAGAIN;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Writes what the socket takes; false on an error.
bool flush(int to, std::string& pending) {
    if (pending.empty()) return true;
    ssize_t const n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
    // A partial send leaves the rest queued for a later round with POLLOUT.
    if (n < 0) return errno == EAGAIN;
    pending.erase(0, static_cast<std::size_t>(n));
    return true;
}

} // namespace

proxy_forwarder::proxy_forwarder(unsigned short relay_port, header_fn header)
    : m_relay_port(relay_port), m_header(std::move(header)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // With port 0 on loopback, the kernel picks a free port, which getsockname reads back into
    // m_port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listener, 512) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("forwarder cannot listen");
    m_port = ntohs(a.sin_port);
    // The thread starts after m_port is set and runs on this, and the destructor joins it before
    // any member is destroyed.
    m_thread = std::thread([this] { run(); });
}

proxy_forwarder::~proxy_forwarder() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

std::string proxy_forwarder::v1(std::string const& source, unsigned short source_port) {
    return "PROXY TCP4 " + source + " 127.0.0.1 " + std::to_string(source_port) + " 443\r\n";
}

std::string proxy_forwarder::v2(std::string const& source, unsigned short source_port) {
    // The header starts with the 12-byte PROXY v2 signature. After the version and family bytes
    // comes a big-endian address length of 12: two IPv4 addresses plus two ports.
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21'; // version 2, PROXY
    h += '\x11'; // INET, STREAM
    h += std::string("\0\x0C", 2);
    in_addr s{}, d{};
    ::inet_pton(AF_INET, source.c_str(), &s);
    ::inet_pton(AF_INET, "127.0.0.1", &d);
    h.append(reinterpret_cast<char const*>(&s), 4);
    h.append(reinterpret_cast<char const*>(&d), 4);
    // Ports are big-endian; source_port 5000 (0x1388) gives the bytes 0x13 0x88.
    h += static_cast<char>(source_port >> 8);
    h += static_cast<char>(source_port & 0xFF);
    h += std::string("\x01\xBB", 2); // 443
    return h;
}

void proxy_forwarder::run() {
    std::vector<std::unique_ptr<pair>> pairs;
    std::size_t accepted = 0;
    while (!m_stop) {
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
        for (auto const& p : pairs) {
            // POLLOUT is requested only while bytes wait to be sent, so poll does not spin on
            // writable sockets.
            fds.push_back({p->client, static_cast<short>(POLLIN | (p->to_client.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({p->relay, static_cast<short>(POLLIN | (p->to_relay.empty() ? 0 : POLLOUT)), 0});
        }
        // The 50 ms timeout bounds how late m_stop is seen. When nothing is ready, the loop starts
        // over.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            pair& p = *pairs[i];
            // fds holds the listener at 0, then the client and relay of pair i at 1+2i and 2+2i,
            // in the order they were added.
            short const c = fds[1 + 2 * i].revents, r = fds[2 + 2 * i].revents;
            bool ok = true;
            // POLLHUP and POLLERR also lead to a read, which then reports the end or the error.
            if (c & (POLLIN | POLLHUP | POLLERR)) ok = pass(p.client, p.to_relay) && ok;
            if (r & (POLLIN | POLLHUP | POLLERR)) ok = pass(p.relay, p.to_client) && ok;
            // Both directions are flushed each round, after the reads.
            ok = flush(p.relay, p.to_relay) && flush(p.client, p.to_client) && ok;
            if (!ok) {
                // What the other side still has to get is sent as far as it goes.
                flush(p.relay, p.to_relay);
                flush(p.client, p.to_client);
                close_pair(p);
            }
        }
        // Ended pairs are removed only after the loop, so the indices keep matching fds while it
        // runs.
        std::erase_if(pairs, [](auto const& p) { return p->ended; });
        if (fds[0].revents & POLLIN) {
            int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) continue;
            int const relay = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, "127.0.0.9", &a.sin_addr);
            ::bind(relay, reinterpret_cast<sockaddr*>(&a), sizeof a);
            a.sin_port = htons(m_relay_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The connect blocks. If it fails, both sockets are closed and the client is dropped
            // without any header.
            if (::connect(relay, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(relay);
                continue;
            }
            ::fcntl(relay, F_SETFL, ::fcntl(relay, F_GETFL) | O_NONBLOCK);
            auto p = std::make_unique<pair>();
            p->client = client;
            p->relay = relay;
            // The header goes first in to_relay, ahead of any client byte, and accepted gives each
            // connection its own index starting at 0.
            p->to_relay = m_header(accepted++);
            pairs.push_back(std::move(p));
        }
    }
    // At stop, the remaining pairs are closed and any bytes still pending are dropped.
    for (auto& p : pairs) close_pair(*p);
}

} // namespace relay_test
