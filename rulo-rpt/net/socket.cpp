/*
 * Wraps one POSIX TCP or UDP descriptor with a send queue, an optional TLS filter and process-wide
 * limits. Each TCP socket joins a registry guarded by the framework lock when it is built and
 * leaves it on close, so limit_send_buffer can apply a new send-buffer cap to all of them. send
 * and receive pass bytes through the SSLFilter when one is set, and through send_raw and
 * receive_raw otherwise; send_raw keeps whatever the kernel would not take until a later call.
 * After connect(seconds), sending bounds how long data may stay unacknowledged through
 * TCP_USER_TIMEOUT, and a read that finds nothing unacknowledged lifts that bound again.
 */
#include "rulo-rpt/net/socket.h"

#include "rulo-rpt/net/make_socket.h"
#include "rulo-rpt/net/net_util.h"
#include "rulo-rpt/net/rptModule.h"
#include "rulo/clock.h"
#include "rulo/errlog.h"
#include "rulo/init.h"
#include "rulo/lock.h"
#include "rulo/packet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rulo {

// Raised and lowered by socket::counter, and logged at each change.
atomic g_socket_count;

// The process-wide cap on bytes per send call; min_max_send takes the smaller of this and the
// socket's own cap.
int socket::g_max_send = 0x7fffffff;
// Zero or less means no process-wide send-buffer cap; see min_max_send_buf.
int socket::g_max_send_buf = 0;
bool socket::g_nodelay = false;
bool socket::g_kalive = false;

namespace {

// Every open TCP socket; guarded by the framework lock.
std::set<socket*>& registry() {
    static std::set<socket*>* sockets = new std::set<socket*>; // outlives every socket
    return *sockets;
}

// Every change of the live count is logged.
void show_count() {
    fmt_dbg("socket").fmt_verbose("socket objects count: %1%", g_socket_count.value());
}

sockaddr_in to_sockaddr(tIProcessId const& id) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(id.address);
    a.sin_port = htons(id.port);
    return a;
}

tIProcessId from_sockaddr(sockaddr_in const& a) {
    return tIProcessId(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}

// Runs a function on every way out of a scope.
template <class F>
struct on_exit {
    F f;
    ~on_exit() { f(); }
};
// Lets on_exit{lambda} deduce F from the lambda it is given.
template <class F>
on_exit(F) -> on_exit<F>;

} // namespace

socket::counter::counter() {
    g_socket_count.inc();
    show_count();
}

socket::counter::~counter() {
    g_socket_count.dec();
    show_count();
}

socket::socket(socket_type type, tIProcessId const& destination) : m_type(type), m_destination(destination) {
    // UDP sockets never join the registry, so limit_send_buffer and socket_foreach do not reach
    // them.
    if (type != tcp && type != udp) throw exception::function("socket_init");
    m_descriptor = make_socket(AF_INET, type == tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (m_descriptor < 0) throw get_socket_exception("socket_init", "socket");
    m_open = true;
    if (type == tcp) join_registry();
}

socket::socket(int descriptor, tIProcessId const& destination)
    : m_type(tcp), m_destination(destination), m_descriptor(descriptor) {
    // Adopts a descriptor that is already open, always as TCP; a negative one is refused before
    // anything is set up.
    if (descriptor < 0) throw exception::function("socket_init");
    m_open = true;
    join_registry();
}

void socket::join_registry() {
    try {
        // Holding the lock keeps the global cap from changing between applying it and joining the
        // registry, so no socket misses a later limit_send_buffer.
        rulo_lock_guard lock; // the global cap is read and the registry joined together
        set_sndbuf(this);
        if (g_nodelay) set_tcp_no_delay(true);
        if (g_kalive) set_kalive(true);
        registry().insert(this);
    } catch (...) {
        // A throwing constructor runs no destructor, so the descriptor must be closed here or it
        // would stay open.
        close();
        throw;
    }
}

socket::~socket() {
    try {
        close();
    } catch (...) {
    }
}

void socket::close() {
    // The filter is dropped even on a second close; m_open keeps the descriptor from being closed
    // twice and the registry entry from being erased twice.
    delete m_filter;
    m_filter = nullptr;
    if (!m_open) return;
    m_open = false;
    ::close(m_descriptor);
    try {
        // A failure here is swallowed so that the destructor, which calls close, does not throw.
        rulo_lock_guard lock;
        registry().erase(this);
    } catch (...) {
    }
}

bool socket::connect() {
    sockaddr_in a = to_sockaddr(m_destination);
    // True for an immediate connection; false while the connection goes on in non-blocking mode.
    if (::connect(m_descriptor, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // An interrupted connect goes on in the background, as one in progress does.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) return false;
    throw get_socket_exception("connect", "connect");
}

void socket::connect(long seconds) {
    set_nonblocking(true);
    // Blocking mode comes back on every way out, including the timeout and error throws below.
    on_exit restore{[this] {
        try {
            set_nonblocking(false);
        } catch (...) {
        }
    }};
    if (!connect()) {
        bool writable = false, error = false;
        wait_for_event(m_descriptor, nullptr, &writable, &error, seconds);
        // A failed connect also makes the descriptor writable, so SO_ERROR is read to tell a
        // failure from a success.
        if (error || is_error()) throw exception::function("connect");
        if (!writable) throw exception(connect_timeout_e);
    }
    // From here on, send_raw bounds unacknowledged data through bound_unacknowledged(true).
    m_bound_sends = true;
}

bool socket::flight_check_due() {
    // At most one look a while, so a busy exchange does not toggle the limit at every message.
    int64_t const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = m_flight_checked_ms;
    // A negative stored time means no look has been taken yet; the compare-exchange lets only one
    // of two racing callers take the look.
    if (last >= 0 && now - last < flight_check_ms) return false;
    return m_flight_checked_ms.compare_exchange_strong(last, now);
}

void socket::bound_unacknowledged(bool on) {
    // exchange returns the old state, so setsockopt runs only when the bound really changes; a
    // limit of 0 returns TCP_USER_TIMEOUT to the system default.
    if (m_unacknowledged_bound.exchange(on) == on) return;
    int const limit = on ? unacknowledged_limit_ms : 0;
    if (::setsockopt(m_descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit) != 0)
        throw get_socket_exception("send", "setsockopt(TCP_USER_TIMEOUT)");
}

void socket::set_nonblocking(bool on) {
    if (on == m_non_blocking) return;
    int value = on ? 1 : 0;
    if (::ioctl(m_descriptor, FIONBIO, &value) != 0)
        throw get_socket_exception("_set_nonblocking", "ioctlsocket");
    m_non_blocking = on;
}

bool socket::is_error() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        throw get_socket_exception("is_error", "getsockopt");
    if (error == 0) return false;
    fmt_dbg("rulo::socket::is_error").fmt_verbose("error:%1%", error);
    return true;
}

bool socket::receive_raw(netbuf& out, tIProcessId* from, unsigned long max) {
    // One read never reserves more than this, whatever max allows.
    constexpr unsigned long largest_read = 1ul << 26;
    // The read size is max capped at 1 << 26 (64 MiB) and at least 1; if max is 65536 and the
    // kernel holds 1000 bytes, FIONREAD brings n down to 1000.
    int n = int(max < largest_read ? max : largest_read);
    if (n < 1) n = 1;
    int ready = 0;
    // Ask the kernel only for what it holds; at least 1 byte, so that the end
    // of the stream and errors are seen.
    if (::ioctl(m_descriptor, FIONREAD, &ready) == 0 && ready < n) n = ready > 0 ? ready : 1;
    char* room = out.allocate_back(n);
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    ssize_t k;
    do {
        k = ::recvfrom(m_descriptor, room, n, 0, from ? reinterpret_cast<sockaddr*>(&source) : nullptr,
                       from ? &source_length : nullptr);
    } while (k < 0 && errno == EINTR);
    if (k >= 0) {
        // The room not filled is given back; a read of 0 bytes is the end of the stream, reported
        // as true with out empty.
        out.erase_back(n - int(k));
        if (k == 0) out.clear();
        if (from) *from = from_sockaddr(source);
        if (k > 0 && m_unacknowledged_bound && flight_check_due()) {
            tcp_info info{};
            socklen_t length = sizeof info;
            // Once the peer has acknowledged everything sent, the unacknowledged bound is lifted.
            if (::getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                info.tcpi_unacked == 0)
                bound_unacknowledged(false);
        }
        return true;
    }
    int const err = errno;
    out.erase_back(n);
    // Nothing to read on a non-blocking descriptor: false, not an error.
    if (err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK) {
        out.clear();
        return false;
    }
    // errno is restored because erase_back and clear may change it before the exception reads it.
    errno = err;
    throw get_socket_exception("rulo_socket_receive", "recvfrom");
}

bool socket::receive(netbuf& out, tIProcessId* from, unsigned long max, bool raw, long long seconds) {
    if (!receive_raw(out, from, max)) return false;
    if (raw || !m_filter) return true;
    for (;;) {
        if (out.empty()) return true; // end of stream
        // The filter returns plaintext, or nothing while a TLS record is still incomplete.
        out = (*m_filter)->read(out);
        if (!out.empty()) return true;
        if (m_non_blocking) return false; // the record is not complete yet
        // In blocking mode more raw bytes are read, with the time limit when seconds is not
        // negative, and fed to the filter on the next turn of the loop.
        bool more = seconds >= 0 ? receive(long(seconds), out, from, max, true) : receive_raw(out, from, max);
        if (!more) return false;
    }
}

bool socket::receive(long seconds, netbuf& out, tIProcessId* from, unsigned long max, bool raw) {
    bool readable = false, error = false;
    wait_for_event(m_descriptor, &readable, nullptr, &error, seconds);
    // Neither readable nor in error within the limit: a timeout.
    if (!readable && !error) throw exception(receive_timeout_e);
    return receive(out, from, max, raw, seconds);
}

bool socket::send_raw(netbuf const* data, unsigned long max) {
    if (data && !data->empty()) {
        m_queue.push_back(*data);
        m_queued += data->size();
    }
    if (m_queue.empty()) return true;
    if (m_bound_sends) bound_unacknowledged(true);
    for (;;) {
        // Each send call takes at most the smaller of min_max_send() and max, and at least 1 byte.
        unsigned long limit = unsigned(min_max_send()) < max ? unsigned(min_max_send()) : max;
        if (limit < 1) limit = 1;
        // The first view as it is: joining views to fill the piece would copy bytes.
        netbuf& front = m_queue.front();
        char const* bytes = nullptr;
        int length = 0;
        netbuf::iterator(front).get(bytes, length);
        if (unsigned(length) > limit) length = int(limit);
        // MSG_NOSIGNAL: a peer's reset is an error here, not a signal that ends the process.
        ssize_t k = ::send(m_descriptor, bytes, length, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            // Any other error leaves the loop, with errno still set by send for the checks below.
            break;
        }
        front.erase_front(int(k));
        m_queued -= k;
        if (front.empty()) m_queue.pop_front();
        if (m_queue.empty()) return true;
    }
    // The kernel's buffer is full: the rest stays in m_queue, and a later call, with null data,
    // resumes from it.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw get_socket_exception("send", "send");
}

bool socket::send(netbuf const* data, unsigned long max, bool raw) {
    if (raw || !m_filter) return send_raw(data, max);
    // With a filter, data is encrypted; null or empty data takes flush instead, which gives out
    // the filter's pending bytes, such as the handshake messages.
    netbuf cipher = data && !data->empty() ? (*m_filter)->write(*data) : (*m_filter)->flush();
    return send_raw(&cipher, max);
}

void socket::set_ssl_filter(object<SSLFilter> const& filter) {
    delete m_filter;
    m_filter = nullptr;
    // A null filter only removes the current one.
    if (filter) m_filter = new object<SSLFilter>(filter);
}

bool socket::ssl_handshake_done() {
    if (!m_filter) throw exception::function("ssl_handshake_done");
    return (*m_filter)->handshake_done();
}

void socket::wait_for_ssl_handshake(long seconds, netbuf& received) {
    if (!m_filter) throw exception::function("wait_for_ssl_handshake");
    bool const was_non_blocking = m_non_blocking;
    set_nonblocking(true);
    on_exit restore{[this, was_non_blocking] {
        try {
            set_nonblocking(was_non_blocking);
        } catch (...) {
        }
    }};
    int64_t const start = relative_time_t();
    for (;;) {
        if (receive(received, nullptr, network_chunk, false)) {
            // True with nothing received is the end of the stream during the handshake.
            if (received.empty()) throw exception::function("wait_for_ssl_handshake");
            break; // plaintext that came with the end of the handshake
        }
        // Null data flushes whatever handshake bytes the filter has produced.
        send(nullptr, network_chunk, false);
        if (ssl_handshake_done()) break;
        // The time is measured with relative_time_t from the start of the wait.
        if (relative_time_t() > start + seconds) throw exception::function("wait_for_ssl_handshake");
        // The peer's next flight ends the pause early.
        pollfd p{m_descriptor, POLLIN, 0};
        ::poll(&p, 1, 50);
    }
}

tIProcessId socket::get_dst() {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getpeername(m_descriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw get_socket_exception("get_dst", "getpeername");
    return from_sockaddr(a);
}

tIProcessId socket::get_src() {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw get_socket_exception("get_src", "getsockname");
    return from_sockaddr(a);
}

void socket::set_tcp_no_delay(bool on) {
    int value = on ? 1 : 0;
    if (::setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
        throw get_socket_exception("set_nodelay", "setsockopt(TCP_NODELAY)");
}

void socket::set_kalive(bool on) {
    int value = on ? 1 : 0;
    if (::setsockopt(m_descriptor, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0)
        throw get_socket_exception("set_kalive", "setsockopt(SO_KEEPALIVE)");
}

void socket::ioctl(std::string const& key, std::string& value) {
    std::string request = key;
    std::string command;
    try {
        // The key is a packed request whose first item names the command; "set_sndbuf" carries an
        // int after it, and each result is pushed onto value.
        rulo_packet_pop(request, command);
    } catch (exception const&) {
        throw exception::function("ioctl");
    }
    if (command == "get_dst") {
        rulo_packet_push(value, get_dst());
    } else if (command == "get_src") {
        rulo_packet_push(value, get_src());
    } else if (command == "set_sndbuf") {
        int n = 0;
        rulo_packet_pop(request, n);
        if (::setsockopt(m_descriptor, SOL_SOCKET, SO_SNDBUF, &n, sizeof n) != 0)
            throw get_socket_exception("set_sndbuf", "setsockopt(SO_SNDBUF)");
    } else {
        throw exception::function("ioctl");
    }
}

void socket::limit_send_buffer(int bytes) {
    rulo_lock_guard lock;
    g_max_send_buf = bytes;
    // The new global cap is applied to every registered socket; socket_foreach swallows the
    // failure of any one socket.
    socket_foreach(&set_sndbuf);
}

void socket::limit_send_buffer_socket(int bytes) {
    rulo_lock_guard lock;
    m_send_buffer = bytes;
    set_sndbuf(this);
}

void socket::set_sndbuf(socket* s) {
    int n = s->min_max_send_buf();
    // Zero means no cap from either side, so the system's buffer size is left alone.
    if (n < 1) return;
    if (::setsockopt(s->m_descriptor, SOL_SOCKET, SO_SNDBUF, &n, sizeof n) != 0)
        throw get_socket_exception("set_sndbuf", "setsockopt(SO_SNDBUF)");
}

int socket::min_max_send_buf() const {
    int const global = g_max_send_buf, own = m_send_buffer;
    // Global 0 and own 8192 give 8192; global 65536 and own 8192 give 8192; both 0 or less give 0.
    if (global <= 0) return own > 0 ? own : 0;
    if (own <= 0) return global;
    return own < global ? own : global;
}

int socket::min_max_send() const {
    return m_max_send < g_max_send ? m_max_send : g_max_send;
}

void socket::socket_foreach(void (*f)(socket*)) {
    rulo_lock_guard lock;
    for (socket* s : registry()) {
        try {
            f(s);
        } catch (...) {
        }
    }
}

exception socket::get_socket_exception(std::string const& where, char const* call) {
    return get_socket_exception(where.c_str(), call);
}

exception socket::get_socket_exception(char const* where, char const* call) {
    // Each socket error is logged when it is built, whether or not the caller reports it.
    exception e = exception::system_error(where, call);
    fmt_dbg("socket").fmt_verbose("exception: %1%", e.description());
    return e;
}

void init_util_sock() {}
void init_socket() {}

namespace {

// Every program that uses sockets links this file: the socket layer hands in
// its start-up steps and the creation entries of the API table from here.
struct socket_layer_registration {
    // Runs once, at static initialisation of this file, before the start-up steps are carried out.
    socket_layer_registration() {
        register_start_step(start_step::make_socket, &init_make_socket);
        register_start_step(start_step::util_sock, &init_util_sock);
        register_start_step(start_step::socket, &init_socket);
        register_start_step(start_step::rpt_module, [] { init_rptModule(0); });
        socket_table_entries entries;
        entries.make_socket = [](int d, int t, int p) { return make_socket(d, t, p); };
        entries.make_forbidden_socket = [](int d, int t, int p) { return make_forbidden_socket(d, t, p); };
        entries.remove_forbidden_socket = &remove_forbidden_socket;
        entries.make_socket2 = [](int d, int t, int p, socket_cb create) {
            return make_socket(d, t, p, create);
        };
        entries.make_forbidden_socket2 = [](int d, int t, int p, socket_cb create) {
            return make_forbidden_socket(d, t, p, create);
        };
        entries.make_socket3 = [](int d, int t, int p, socket_cb create, socket_cb2 close_fn) {
            return make_socket(d, t, p, create, close_fn);
        };
        register_socket_entries(entries);
    }
} const g_registration;

} // namespace

} // namespace rulo
