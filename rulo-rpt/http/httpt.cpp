/*
 * Carries a two-way byte stream over plain HTTP requests. A download leg is a GET, and the bodies
 * of its answers, joined end to end, are the incoming stream. An upload leg is a POST whose
 * Content-Length is a random budget that outgoing bytes fill. Each leg connects and authenticates
 * on a short-lived httpt_leg thread, then hands its socket to module, whose event calls read body
 * data, check a full POST's answer and start the next leg. connect waits on two ready semaphores,
 * while cconnect instead uses one CONNECT socket with TLS where supported. State shared by legs,
 * send and event is read and written under rulo_lock_guard.
 */
#include "rulo-rpt/http/httpt.h"

#include "rulo-rpt/choose/server_target.h"
#include "rulo-rpt/net/net_util.h"
#include "rulo-rpt/tls/ssl_filter.h"
#include "rulo/clock.h"
#include "rulo/errlog.h"
#include "rulo/exception.h"
#include "rulo/lock.h"
#include "rulo/process.h"
#include "rulo/random.h"
#include "rulo/text.h"
#include "rulo/thread.h"
#include "rulo/url.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>

namespace rulo {

// One leg's short-lived thread; it holds the tunnel until it ends.
class httpt_leg : public thread {
public:
    // up picks run_up or run_down; first marks the legs that connect waits for; pause only matters
    // to an upload leg.
    httpt_leg(object<httpt> tunnel, bool up, bool first, int pause)
        : thread(true, "", 0), m_tunnel(std::move(tunnel)), m_up(up), m_first(first), m_pause(pause) {}

protected:
    void run() override {
        if (m_up)
            m_tunnel->run_up(m_first, m_pause);
        else
            m_tunnel->run_down(m_first);
    }

private:
    // Keeps the tunnel reachable for as long as run takes; start_leg hands it a handle with a null
    // deleter.
    object<httpt> m_tunnel;
    bool m_up;
    bool m_first;
    int m_pause;
};

namespace {

// Seconds each leg's socket connect may take, apart from the timeout connect allows for the legs
// to report.
int const leg_connect_seconds = 20;

// The request path's id: a number nobody else can guess or collide with,
// since it keys the tunnel at the relay.
std::string tunnel_id() {
    // Eight random bytes are read most significant first into 64 bits; e.g. bytes 01 00 00 00 00
    // 00 00 02 give 72057594037927938, so the id has at most 20 decimal digits.
    std::string const bytes = xstd::get_random_bytes(8);
    uint64_t id = 0;
    for (unsigned char c : bytes) id = id * 256u + c;
    return std::to_string(id);
}

// One logger shared by event and the code it calls, built on first use as a function-local static.
fmt_dbg const& log_main() {
    static fmt_dbg const instance("HTTP tunnel");
    return instance;
}

// "HTTP/1.x 2xx": enough of a status line to judge an answer by.
int const status_line_start = 12;

// Whether a POST's answer starts with a 2xx status line.
bool accepted(netbuf const& answer) {
    // Needs 12 bytes: "HTTP/1." at 0, a space at 8 and '2' at 9, so "HTTP/1.1 204" passes while
    // "HTTP/1.1 407" or a shorter answer fails; the size check guards the indexing.
    std::string const start = answer.to_string();
    return start.size() >= std::size_t(status_line_start) && start.compare(0, 7, "HTTP/1.") == 0 &&
           start[8] == ' ' && start[9] == '2';
}

// Any thrown value becomes text for the log: the library's description first, then what();
// anything else gives "", which callers log as "unknown error".
std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (exception const& x) {
        return x.description();
    } catch (std::exception const& x) {
        return x.what();
    } catch (...) {
    }
    return "";
}

} // namespace

httpt::httpt(object<rptTransportSink> sink, object<httpt_password> password, int mtu)
    : m_sink(std::move(sink)), m_mtu(mtu) {
    m_auth.password_cb = std::move(password);
}

// Clears the closed and connected flags before each new connection; a failing hostname lookup is
// ignored, and empty names fall back to "host" and "domain" for authentication.
void httpt::init(long timeout) {
    m_auth.timeout = timeout;
    m_closed = m_connected = false;
    static fmt_dbg const log("HTTP tunnel");
    log.fmt_verbose("retrieving hostname/domain");
    std::string host, domain;
    try {
        xstd::get_hostname(host, domain);
    } catch (exception const&) {
    }
    m_auth.hostname = host.empty() ? "host" : host;
    m_auth.domain = domain.empty() ? "domain" : domain;
    log.fmt_verbose("hostname = '%1%', domain = '%2%'", m_auth.hostname, m_auth.domain);
}

// Returns at once, since the leg runs on a new detached thread, so callers holding the lock never
// wait for a connection.
void httpt::start_leg(bool up, bool first, int pause) {
    // A null deleter: this joins the registration the owner's handle made.
    (new httpt_leg(object<httpt>(this, nullptr), up, first, pause))->detach();
}

// With a server, both legs reach address (port 8080 unless it names one) and name server as
// target; without one, they go straight to address, port 80 by default.
void httpt::connect(long timeout, unsigned short port, std::string address, std::string server,
                    std::string configured) {
    init(timeout);
    static fmt_dbg const log("HTTP tunnel");
    tIProcessId where;
    {
        rulo_lock_guard lock;
        m_configured_target = configured;
        if (!server.empty()) {
            m_up_target = m_down_target = server;
            m_via_proxy = true;
            where = rulo::get_procid(address, 8080);
        } else {
            m_up_target = m_down_target = address;
            where = rulo::get_procid(address, 80);
        }
        m_up_addr = m_down_addr = where;
        m_path = "/webaccess/" +
                 xstd::hexcode(cgi_get_param({{"id", tunnel_id()}, {"port", std::to_string(port)}}));
    }
    // Only the download leg starts here; it starts the first upload leg itself once its own GET
    // was answered.
    start_leg(false, true);
    for (semaphore* ready : {&m_down_ready, &m_up_ready}) {
        // A timed-out wait is retried while an authentication exchange is still running, so a slow
        // one is not cut off; otherwise connect fails.
        while (!ready->wait(timeout)) {
            if (!m_auth.in_handshake) {
                log.fmt_verbose("no leg reported within %1% seconds", timeout);
                throw exception::function("connect");
            }
        }
    }
    rulo_lock_guard lock;
    m_last_rx = relative_time();
    // A failed leg leaves the tunnel closed: a server's refusal is rethrown as it came, any other
    // failure as httpt_connect_e.
    if (m_refusal) throw *m_refusal;
    if (m_closed) throw exception(httpt_connect_e);
}

// One GET: connect, authenticate, feed body bytes read with the headers to the sink, then hand the
// socket to module for the rest of the body, or start the next GET when the body is already
// complete.
void httpt::run_down(bool first) {
    static fmt_dbg const log("HTTP tunnel download");
    bool started_up = false;
    try {
        tIProcessId address;
        std::string path, host;
        {
            // Address, path and host are copied under the lock, since update_by_resp on another
            // leg may change them.
            rulo_lock_guard lock;
            if (m_closed) throw exception::function("run_down");
            address = m_down_addr;
            path = get_http_path(false);
            host = get_http_host(false);
        }
        log.fmt_verbose("connecting to [%1%] ...", addr_as_string(address));
        object<socket> s(new socket(socket::tcp, address));
        set_mtu(*s.get(), m_mtu);
        s->connect(long(leg_connect_seconds));
        xstd::http request = xstd::get_http_request("GET", path, 1, 1);
        request.set_field("User-Agent", "VYN");
        request.set_field("Connection", "keep-alive");
        request.set_field("Host", host);
        netbuf leftover;
        xstd::http response = make_auth(&m_auth, address, s, request, leftover);

        rulo_lock_guard lock;
        // The first answered leg of either kind may move both targets; update_by_resp acts only
        // once.
        update_by_resp(response);
        m_auth.in_handshake = false;
        if (m_closed) throw exception::function("run_down");
        // The stream is the concatenation of the bodies: a body whose end is
        // not known in bytes, or bytes beyond its end, cannot be placed in it.
        if (!response.get_field("Transfer-Encoding").empty()) {
            log.fmt_verbose("response with Transfer-Encoding");
            throw exception::function("run_down");
        }
        std::string const length = response.get_field("Content-Length");
        m_down_left = length.empty() ? INT32_MAX : xstd::content_length(length);
        if (m_down_left < 0) {
            log.fmt_verbose("bad Content-Length [%1%]", length);
            throw exception::function("run_down");
        }
        // E.g. Content-Length 10 with 14 bytes read past the headers: the first 10 reach the sink,
        // then the leg fails for the 4 extra bytes.
        bool const excess = leftover.size() > m_down_left;
        if (excess) leftover = netbuf(leftover, 0, int(m_down_left));
        if (!leftover.empty() && m_sink) m_sink->received(leftover);
        m_down_left -= leftover.size();
        if (excess) {
            log.fmt_verbose("bytes beyond the response body");
            throw exception::function("run_down");
        }
        if (m_closed) throw exception::function("run_down");
        // A body of length 0 or already complete ends this leg at once and the next GET starts.
        if (m_down_left < 1) {
            start_leg(false, false);
        } else {
            s->set_nonblocking(true);
            s->set_tcp_no_delay(m_nodelay);
            m_down_socket = s;
            module->add(s.get(), object<rptModuleSink>(static_cast<rptModuleSink*>(this), nullptr),
                        rptModule::read_only);
        }
        // Only a download leg that got this far starts the first upload leg; started_up then
        // leaves posting m_up_ready to that leg.
        if (first) {
            start_leg(true, true);
            started_up = true;
        }
    } catch (refused_by_server const& refusal) {
        log.fmt_verbose("%1%", refusal.description());
        {
            rulo_lock_guard lock;
            // Kept so that connect rethrows the refusal itself instead of a general connect
            // failure.
            m_refusal = refusal;
        }
        disconnect();
    } catch (...) {
        std::string const why = describe(std::current_exception());
        log.fmt_verbose(why.empty() ? "unknown error" : "error: %1%", why);
        disconnect();
    }
    // The first leg wakes connect on success and failure alike; without an upload leg it also
    // posts m_up_ready, or connect would wait until its timeout.
    if (first) {
        m_down_ready.post();
        if (!started_up) m_up_ready.post();
    }
}

// One POST: after an optional pause, connect, authenticate and install the socket, so that send
// can fill the body up to the budget.
void httpt::run_up(bool first, int pause) {
    static fmt_dbg const log("HTTP tunnel upload");
    bool installed = false;
    try {
        if (pause > 0) wait_up_pause(pause);
        tIProcessId address;
        std::string path, host;
        {
            rulo_lock_guard lock;
            if (m_closed) throw exception::function("run_up");
            address = m_up_addr;
            path = get_http_path(true);
            host = get_http_host(true);
        }
        log.fmt_verbose("connecting to [%1%] ...", addr_as_string(address));
        object<socket> s(new socket(socket::tcp, address));
        set_mtu(*s.get(), m_mtu);
        s->connect(long(leg_connect_seconds));
        // The budget lies from min_post to min_post + post_spread - 1 bytes.
        int const budget = int(rulo::rand() % unsigned(post_spread)) + min_post;
        xstd::http request = xstd::get_http_request("POST", path, 1, 1);
        request.set_field("Host", host);
        request.set_field("User-Agent", "VYN");
        request.set_field("Content-Length", std::to_string(budget));
        request.set_field("Content-Type", "application/octet-stream");
        request.set_field("Connection", "keep-alive");
        request.set_field("Cache-Control", "private,max-age=0");
        netbuf leftover;
        make_auth(&m_auth, address, s, request, leftover);
        {
            rulo_lock_guard lock;
            m_auth.in_handshake = false;
            if (!m_closed) {
                // m_up_length keeps the full budget, so event can tell whether any body bytes were
                // handed to this leg.
                m_up_budget = m_up_length = budget;
                s->set_nonblocking(true);
                s->set_tcp_no_delay(m_nodelay);
                m_up_socket = s;
                module->add(s.get(), object<rptModuleSink>(static_cast<rptModuleSink*>(this), nullptr),
                            rptModule::read_only);
                m_connected = installed = true;
            }
        }
        // An empty send pushes out bytes that waited in m_pending while no upload leg was open.
        if (installed) send(netbuf());
    } catch (...) {
        std::string const why = describe(std::current_exception());
        log.fmt_verbose(why.empty() ? "unknown error" : "error: %1%", why);
        disconnect();
    }
    // Also after a failure, so that connect wakes and finds the tunnel closed.
    if (first) m_up_ready.post();
}

// Sleeps up to pause ms unless bytes are already waiting; wake_up_leg cuts the wait short by
// clearing m_up_waiting and posting m_up_wake.
void httpt::wait_up_pause(int pause) {
    {
        rulo_lock_guard lock;
        // Bytes that came since the last upload leg ended leave at once.
        if (m_closed || !m_pending.empty()) return;
        m_up_waiting = true;
    }
    static fmt_dbg const log("HTTP tunnel upload");
    log.fmt_verbose("waiting %1% ms before the next upload leg", pause);
    int64_t const until = relative_time() + pause;
    // Waits again for the time left after each wake that left the flag set; e.g. a 400 ms pause
    // woken by a stale count after 100 ms waits about 300 ms more.
    for (int64_t left = pause; left > 0; left = until - relative_time()) {
        m_up_wake.wait_ms(left);
        rulo_lock_guard lock;
        // A count can be left over from a wake that came just after an
        // earlier pause had run out: only the flag says this one was woken.
        if (!m_up_waiting) return;
    }
    rulo_lock_guard lock;
    // Cleared when the pause ran out, so a later wake_up_leg posts nothing.
    m_up_waiting = false;
}

// Called with the lock held, from send and disconnect; acts only while an upload leg is pausing.
void httpt::wake_up_leg() {
    if (!m_up_waiting) return;
    m_up_waiting = false;
    // The woken leg at once wants the framework lock this thread holds.
    object<httpt> self(this, nullptr);
    after_framework_unlock([self] { self->m_up_wake.post(); });
}

// Through a proxy on one socket: CONNECT to target, authenticate, then TLS where supported; that
// socket serves both directions as m_down_socket, and failures throw straight to the caller.
void httpt::cconnect(long timeout, std::string proxy, std::string target) {
    init(timeout);
    static fmt_dbg const log("HTTPS tunnel");
    m_single_socket = true;
    tIProcessId const address = rulo::get_procid(proxy, 443);
    log.fmt_verbose("connecting to [%1%] ...", addr_as_string(address));
    object<socket> s(new socket(socket::tcp, address));
    set_mtu(*s.get(), m_mtu);
    s->connect(timeout);
    xstd::http request = xstd::get_http_request("CONNECT", target, 1, 1);
    request.set_field("User-Agent", "VYN");
    netbuf leftover;
    make_auth(&m_auth, address, s, request, leftover);
    log.fmt_verbose("SSL handshake");
    netbuf early;
    ssl_connect_if_supported(m_auth.timeout, s, early);
    rulo_lock_guard lock;
    m_last_rx = relative_time();
    m_connected = true;
    s->set_nonblocking(true);
    s->set_tcp_no_delay(m_nodelay);
    m_down_socket = s;
    module->add(s.get(), object<rptModuleSink>(static_cast<rptModuleSink*>(this), nullptr),
                rptModule::read_only);
    // Bytes the TLS step read past its handshake reach the sink only after the socket is
    // installed.
    if (!early.empty() && m_sink) m_sink->received(early);
}

// E.g. budget 100 with 130 bytes pending: 100 are sent, 30 stay, and the socket moves to
// m_closing_socket to await the relay's answer.
void httpt::send(netbuf const& data) {
    rulo_lock_guard lock;
    if (m_single_socket) {
        if (async_send(m_down_socket, &data, module) && m_sink) m_sink->queue_empty();
        return;
    }
    if (m_closed) return; // nothing will carry it
    if (m_up_budget < 0) m_up_budget = 0;
    m_pending.append(data);
    bool empty = true;
    if (!m_pending.empty() && m_up_socket) {
        // A POST that carries bytes resets the backoff event uses for POSTs a proxy dropped while
        // idle.
        m_up_pause = 0; // this POST carries bytes
        // Strictly less: pending bytes that exactly fill the budget also end the POST.
        if (m_pending.size() < m_up_budget) {
            m_up_budget -= m_pending.size();
            empty = async_send(m_up_socket, &m_pending, module);
            m_pending.clear();
        } else {
            if (m_up_budget > 0) {
                netbuf head(m_pending, 0, m_up_budget);
                empty = async_send(m_up_socket, &head, module);
                m_pending.erase_front(m_up_budget);
            }
            m_up_budget = 0;
            m_closing_socket = m_up_socket;
            m_up_socket.reset();
        }
    }
    // Without an upload leg, bytes wait in m_pending and a pausing leg is woken to carry them.
    if (!m_up_socket) {
        if (!m_pending.empty()) wake_up_leg();
        return;
    }
    // queue_empty is reported only when nothing waits here and the socket's own send queue
    // drained.
    if (m_pending.empty() && empty && m_sink) m_sink->queue_empty();
}

// A failing removal from module is ignored, so closing always goes on and resets the handle.
void httpt::drop_socket(object<socket>& s) {
    if (!s) return;
    try {
        module->remove(s->descriptor());
    } catch (exception const&) {
    }
    s.reset();
}

// Only the first call marks the tunnel closed and, when it had connected, calls broken, outside
// the lock; every call drops the sink and both leg sockets.
void httpt::disconnect() {
    static fmt_dbg const log("rulo::httpt::disconnect");
    object<rptTransportSink> to_tell;
    {
        rulo_lock_guard lock;
        m_auth.in_handshake = false;
        if (!m_closed) {
            log.fmt_verbose("disconnect");
            m_closed = true;
            if (m_connected) to_tell = m_sink;
        }
        m_sink.reset();
        drop_socket(m_down_socket);
        drop_socket(m_up_socket);
        wake_up_leg();
    }
    if (to_tell) {
        try {
            to_tell->broken();
        } catch (...) {
        }
    }
}

void httpt::set_sink(object<rptTransportSink> sink) {
    rulo_lock_guard lock;
    m_sink = std::move(sink);
}

// Remembered for sockets later legs install; a failure on the current sockets is ignored.
void httpt::no_delay() {
    rulo_lock_guard lock;
    m_nodelay = true;
    for (object<socket>* s : {&m_down_socket, &m_up_socket}) {
        try {
            (*s)->set_tcp_no_delay(true);
        } catch (exception const&) {
        }
    }
}

// Time of the last read or connect, on relative_time's clock.
int64_t httpt::last_received() {
    rulo_lock_guard lock;
    return m_last_rx;
}

// The tunnel has no controls: every call throws.
void httpt::ioctl(std::string const&, std::string&) {
    throw exception::function("ioctl");
}

// Called by module for any installed socket: first the finished POST and the send queues, then a
// read from the socket fd names; any failure disconnects the tunnel.
void httpt::event(int fd) {
    rulo_lock_guard lock;
    try {
        // A finished POST's answer is read only once its whole body left the send queue.
        if (m_closing_socket && async_send(m_closing_socket, nullptr, module)) {
            // The relay answers a POST once its whole body arrived: then the
            // next upload leg may start.
            netbuf answer;
            if (m_closing_socket->receive(answer, nullptr, network_chunk, false)) {
                // The status line may come in pieces; the end of the stream
                // decides with what came.
                bool const ended = answer.empty();
                m_closing_answer.append(answer);
                // E.g. "HTTP/1.1 2" arriving alone waits for more; 12 bytes or the end of the
                // stream decide.
                if (ended || m_closing_answer.size() >= status_line_start) {
                    drop_socket(m_closing_socket);
                    netbuf const start(m_closing_answer, 0, status_line_start);
                    m_closing_answer.clear();
                    // Anything but a success (an error page of a proxy, or no
                    // answer at all) means the body may not have reached the
                    // relay: its bytes would be lost without a word.
                    if (!accepted(start)) {
                        log_main().fmt_verbose("upload not accepted: [%1%]", start.to_string());
                        throw exception::function("event");
                    }
                    if (!m_closed) start_leg(true, false);
                }
            }
        }
        bool down_empty = false;
        // The download socket carries outgoing bytes only in single-socket mode, so only then does
        // its drained queue count.
        if (m_down_socket) down_empty = async_send(m_down_socket, nullptr, module) && m_single_socket;
        bool up_empty = false;
        if (m_up_socket) up_empty = async_send(m_up_socket, nullptr, module) && m_pending.empty();
        if ((up_empty || down_empty) && m_sink) m_sink->queue_empty();

        if (m_down_socket && fd == m_down_socket->descriptor()) {
            netbuf in;
            if (!m_down_socket->receive(in, nullptr, network_chunk, false)) return;
            m_last_rx = relative_time();
            if (m_single_socket) {
                if (in.empty()) throw exception::function("event");
                if (m_sink) m_sink->received(in);
                return;
            }
            bool const excess = in.size() > m_down_left;
            if (excess) in = netbuf(in, 0, int(m_down_left));
            if (!in.empty() && m_sink) m_sink->received(in);
            m_down_left -= in.size();
            // A read of zero bytes is the connection's end; with body bytes still owed, incoming
            // data was lost.
            if (excess || (in.empty() && m_down_left >= 1)) {
                log_main().fmt_verbose(excess ? "bytes beyond the response body" : "response body cut short");
                throw exception::function("event");
            }
            if (m_closed || !m_down_socket) return;
            // More of this body is owed, so reading goes on with the same socket.
            if (!in.empty() && m_down_left > 0) return;
            drop_socket(m_down_socket);
            start_leg(false, false);
            return;
        }
        if (m_up_socket && fd == m_up_socket->descriptor()) {
            netbuf in;
            if (!m_up_socket->receive(in, nullptr, network_chunk, false)) return;
            m_last_rx = relative_time();
            if (!in.empty()) return; // an early answer: nothing to act on
            // The upload connection ended before its body was complete: what
            // was handed to it is lost, so the stream cannot go on.
            if (m_up_budget < m_up_length) {
                log_main().fmt_verbose("upload connection closed before its body was complete");
                throw exception::function("event");
            }
            // Nothing was handed to it (a proxy dropping an idle POST): the
            // next POST carries the stream on, and send keeps what comes
            // meanwhile in pending. The socket was this tunnel's only upload
            // leg, and disconnect empties it, so one successor starts, and
            // only while open. It waits when its predecessor was itself such
            // a replacement, so a proxy that drops every POST at its head
            // does not get a new one in a tight loop.
            drop_socket(m_up_socket);
            int const pause = m_up_pause;
            // E.g. pause 0 starts the replacement at once and sets first_up_pause; each further
            // drop doubles it, up to max_up_pause.
            m_up_pause = std::min(std::max(2 * pause, first_up_pause), max_up_pause);
            start_leg(true, false, pause);
        }
    } catch (...) {
        static fmt_dbg const log("HTTP tunnel");
        std::string const why = describe(std::current_exception());
        log.fmt_verbose(why.empty() ? "unknown error" : "error: %1%", why);
        disconnect();
    }
}

tIProcessId httpt::get_procid(bool up) {
    return up ? m_up_addr : m_down_addr;
}

// A trailing ":80" is dropped for the Host header and URL; e.g. "relay:80" gives "relay",
// "relay:8080" stays.
std::string httpt::get_http_host(bool up) {
    std::string host = up ? m_up_target : m_down_target;
    if (host.size() >= 3 && host.compare(host.size() - 3, 3, ":80") == 0) host.erase(host.size() - 3);
    return host;
}

// Through a proxy the request line carries the absolute URL, not just the path.
std::string httpt::get_http_path(bool up) {
    return m_via_proxy ? "http://" + get_http_host(up) + m_path : m_path;
}

// Only the part before the first ':' goes to set_target; the rest is kept, so "a:80" with the host
// changed to "b" gives "b:80".
bool httpt::apply_server_target(std::string& target, xstd::http const& response) {
    size_t colon = target.find(':');
    std::string host = target.substr(0, colon), rest = colon == std::string::npos ? "" : target.substr(colon);
    bool changed = set_target(host, m_configured_target, response);
    target = host + rest;
    return changed;
}

// Runs once per object; direct legs re-resolve the new target with their old port, while through a
// proxy the address stays and only Host and URL change.
void httpt::update_by_resp(xstd::http const& response) {
    if (m_target_applied) return;
    m_target_applied = true;
    static fmt_dbg const log("HTTP tunnel");
    if (apply_server_target(m_down_target, response)) {
        log.fmt_verbose("download target is now: [%1%]", m_down_target);
        if (!m_via_proxy) m_down_addr = rulo::get_procid(m_down_target, m_down_addr.port);
    }
    if (apply_server_target(m_up_target, response)) {
        log.fmt_verbose("upload target is now: [%1%]", m_up_target);
        if (!m_via_proxy) m_up_addr = rulo::get_procid(m_up_target, m_up_addr.port);
    }
}

} // namespace rulo
