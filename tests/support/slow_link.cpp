// slow_link: a TCP forwarder that behaves like a slow, far link, for trying
// the programs by hand and in scripts where the kernel offers no network
// emulation. It listens on 127.0.0.1, and for every connection it accepts
// opens one to the target; each direction then gets a one-way delay and a
// rate, with a small queue as a link's router has:
//
//   slow_link --to PORT [--listen PORT] [--delay-ms MS] [--rate BYTES_PER_S]
//             [--queue BYTES] [--kernel-buffer BYTES]
//
// The first line on stdout is "listening 127.0.0.1:PORT". A byte leaves
// once the bytes before it have left at the rate and it has waited the
// delay. Bytes are read from a side only while its queue has room, and the
// receive buffers are kept small (the queue's size, or --kernel-buffer:
// a link with a router queue holds little more than the queue), so a
// sender's own queue fills as it would behind a real slow link, not this
// program's memory. A side that closes is passed on once its bytes have
// left; the pair ends when both have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct settings {
    int listen_port = 0, target_port = 0;
    std::chrono::milliseconds delay{0};
    double rate = 0; // bytes per second; 0: no limit
    std::size_t queue = 16 * 1024;
    std::size_t kernel_buffer = 0; // receive buffers; 0: the queue's size
};

// One direction: what was read from `from` and waits to be written to `to`.
struct direction {
    int from = -1, to = -1;
    // Bytes with the time they may leave, in order.
    std::deque<std::pair<clock_type::time_point, std::string>> waiting;
    std::size_t bytes = 0;
    clock_type::time_point link_free = clock_type::now(); // when the rate lets the next byte go
    bool from_ended = false, to_shut = false;
};

struct pair_of_sides {
    int a = -1, b = -1;
    direction up, down; // a to b, b to a
};

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "slow_link: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void small_buffers(int fd, settings const& s) {
    int const size =
        static_cast<int>(std::max<std::size_t>(s.kernel_buffer ? s.kernel_buffer : s.queue, 4096));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_target(settings const& s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    small_buffers(fd, s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.target_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what the queue has room for; the time it may leave is now + delay.
void take(direction& d, settings const& s) {
    char buf[16 * 1024];
    std::size_t const room = s.queue > d.bytes ? s.queue - d.bytes : 0;
    if (room == 0 || d.from_ended) return;
    ssize_t n = ::recv(d.from, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (n > 0) {
        d.waiting.emplace_back(clock_type::now() + s.delay, std::string(buf, static_cast<std::size_t>(n)));
        d.bytes += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        d.from_ended = true;
    }
}

// Writes what the delay and the rate let go now; returns when to look again.
clock_type::time_point give(direction& d, settings const& s) {
    auto const now = clock_type::now();
    while (!d.waiting.empty()) {
        auto& [due, bytes] = d.waiting.front();
        auto const start = std::max(due, d.link_free);
        if (start > now) return start;
        // At most a millisecond's worth at a time, so the rate stays smooth.
        std::size_t n = bytes.size();
        if (s.rate > 0) n = std::min(n, std::max<std::size_t>(1, static_cast<std::size_t>(s.rate / 1000)));
        ssize_t sent = ::send(d.to, bytes.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            // The receiving side is gone: what waits for it is dropped.
            d.waiting.clear();
            d.bytes = 0;
            d.from_ended = d.to_shut = true;
            return clock_type::time_point::max();
        }
        if (sent <= 0) return now + std::chrono::milliseconds(1);
        bytes.erase(0, static_cast<std::size_t>(sent));
        d.bytes -= static_cast<std::size_t>(sent);
        if (s.rate > 0)
            d.link_free = std::max(d.link_free, now) + std::chrono::duration_cast<clock_type::duration>(
                                                           std::chrono::duration<double>(sent / s.rate));
        if (bytes.empty()) d.waiting.pop_front();
    }
    if (d.from_ended && !d.to_shut) {
        ::shutdown(d.to, SHUT_WR);
        d.to_shut = true;
    }
    return clock_type::time_point::max();
}

settings parse(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        double const v = std::atof(argv[i + 1]);
        if (a == "--listen")
            s.listen_port = static_cast<int>(v);
        else if (a == "--to")
            s.target_port = static_cast<int>(v);
        else if (a == "--delay-ms")
            s.delay = std::chrono::milliseconds(static_cast<long>(v));
        else if (a == "--rate")
            s.rate = v;
        else if (a == "--queue")
            s.queue = static_cast<std::size_t>(v);
        else if (a == "--kernel-buffer")
            s.kernel_buffer = static_cast<std::size_t>(v);
        else
            argc = 0;
    }
    if (argc % 2 == 0 || s.target_port <= 0 || s.queue == 0) {
        std::fprintf(stderr, "usage: slow_link --to PORT [--listen PORT] [--delay-ms MS] "
                             "[--rate BYTES_PER_S] [--queue BYTES] [--kernel-buffer BYTES]\n");
        std::exit(2);
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    settings const s = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    int const one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    small_buffers(listener, s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.listen_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0)
        fail("listen");
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::printf("listening 127.0.0.1:%d\n", ntohs(a.sin_port));
    std::fflush(stdout);

    std::vector<std::unique_ptr<pair_of_sides>> pairs;
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        auto wake = clock_type::time_point::max();
        for (auto& p : pairs)
            for (direction* d : {&p->up, &p->down}) {
                wake = std::min(wake, give(*d, s));
                bool const room = d->bytes < s.queue && !d->from_ended;
                bool const waits = !d->waiting.empty() && d->waiting.front().first <= clock_type::now() &&
                                   d->link_free <= clock_type::now();
                fds.push_back({d->from, static_cast<short>(room ? POLLIN : 0), 0});
                fds.push_back({d->to, static_cast<short>(waits ? POLLOUT : 0), 0});
            }
        int timeout = -1;
        if (wake != clock_type::time_point::max()) {
            auto const ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(wake - clock_type::now()).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) fail("poll");
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                small_buffers(client, s);
                int target = connect_target(s);
                if (target < 0) {
                    ::close(client);
                } else {
                    auto p = std::make_unique<pair_of_sides>();
                    p->a = client;
                    p->b = target;
                    p->up.from = p->down.to = client;
                    p->up.to = p->down.from = target;
                    pairs.push_back(std::move(p));
                }
            }
        }
        for (auto& p : pairs)
            for (direction* d : {&p->up, &p->down}) take(*d, s);
        std::erase_if(pairs, [](std::unique_ptr<pair_of_sides> const& p) {
            bool const done = p->up.to_shut && p->down.to_shut;
            if (done) {
                ::close(p->a);
                ::close(p->b);
            }
            return done;
        });
    }
}
