/*
 * Runs the relay's accepting and administration on the I/O thread. The constructor settles the
 * certificate and key paths (by default under $HOME/.tovan_relay), the identity, its hash and the
 * base64 Connection-Data map. start binds the listening port, starts the once-a-second limits
 * sweep, the admin channel (a loopback port or standard input) and the signal watch, and then
 * accepts. Each accepted socket becomes a connection held in m_connections until forget. stop
 * closes every listener and connection and stops the io_context. Admin lines from either channel
 * go through admin, which turns an exception into an error reply.
 */
#include "tools/relay/relay_server.h"

#include "tools/relay/codec.h"
#include "tools/relay/connection.h"
#include "tools/relay/tls_session.h"
#include "tools/relay/tunnel.h"

#include "rulo/base64.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

namespace relay {

relay_server::relay_server(asio::io_context& io, options opts)
    : m_io(io), m_opts(std::move(opts)), m_acceptor(io), m_admin_acceptor(io), m_stdin(io),
      m_signals(io, SIGTERM, SIGINT), m_limits(m_opts.limits), m_questions(io), m_accept_pause(io),
      m_sweep(io) {
    if (!m_opts.log_path.empty()) m_log.open(m_opts.log_path);
    m_log.set_field_limit(m_opts.log_field);
    if (m_opts.cert_path.empty() || m_opts.key_path.empty()) {
        char const* home = std::getenv("HOME");
        // An unset or empty HOME gives ./.tovan_relay. Mode 0700 keeps the key's directory to its
        // user.
        std::string dir = std::string(home && *home ? home : ".") + "/.tovan_relay";
        ::mkdir(dir.c_str(), 0700);
        if (m_opts.cert_path.empty()) m_opts.cert_path = dir + "/relay-cert.pem";
        if (m_opts.key_path.empty()) m_opts.key_path = dir + "/relay-key.pem";
    }
    m_identity = load_or_make_identity(m_opts.cert_path, m_opts.key_path);
    m_ctx = make_server_context(m_identity);
    // The keys are current exactly when the client holds this certificate's hash.
    m_key_hash = sha256_hex(m_identity.cert_der);
    std::string map;
    rulo_packet_push(map, std::map<std::string, std::string>{
                              {"grid_id", m_opts.grid_id},
                              {"grid_name", m_opts.grid_name},
                              {"cp_protocol", m_opts.cp_protocol},
                              {"key_cs", m_opts.key_cs_der ? m_identity.cert_der : m_identity.cert_pem}});
    m_connection_data = rulo::base64_encode(map);
    m_sessions.load_state();
}

void relay_server::start() {
    // make_address throws on an unparsable listen_address, and the unchecked open, bind and listen
    // throw on failure; that is how start throws.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(m_opts.listen_address), m_opts.listen_port);
    m_acceptor.open(ep.protocol());
    m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(ep);
    m_acceptor.listen(asio::socket_base::max_listen_connections);
    // With listen_port 0 the system picks a port. local_endpoint reports it, and m_bound keeps it
    // so that open_listener reopens the same port.
    auto bound = m_acceptor.local_endpoint();
    m_bound = bound;
    std::cout << "listening " << bound.address().to_string() << ":" << bound.port() << std::endl;
    event_log::line(m_log, "listen")
        .str("address", bound.address().to_string())
        .num("port", bound.port())
        .str("key_hash", m_key_hash);
    m_sessions.start_watch();
    sweep_limits();
    if (m_opts.admin_port >= 0) {
        // The admin port listens on loopback only. Port 0 lets the system choose, which is why the
        // bound port is printed.
        asio::ip::tcp::endpoint aep(asio::ip::address_v4::loopback(),
                                    static_cast<unsigned short>(m_opts.admin_port));
        m_admin_acceptor.open(aep.protocol());
        m_admin_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        m_admin_acceptor.bind(aep);
        m_admin_acceptor.listen();
        std::cout << "admin 127.0.0.1:" << m_admin_acceptor.local_endpoint().port() << std::endl;
        accept_admin();
    } else {
        asio::error_code ec;
        // A duplicate of descriptor 0: closing m_stdin in stop closes the duplicate, not the
        // process's standard input.
        m_stdin.assign(::dup(0), ec);
        // A regular file or /dev/null cannot be waited on: run without admin then.
        if (!ec) read_stdin();
    }
    // The wait is not renewed, so only the first signal is handled.
    m_signals.async_wait([this](asio::error_code ec, int sig) {
        if (ec) return;
        event_log::line(m_log, "stop").num("signal", sig);
        stop();
    });
    accept();
}

void relay_server::stop() {
    // A second stop does nothing. Handlers still pending check m_stopped and do not re-arm.
    if (m_stopped) return;
    m_stopped = true;
    asio::error_code ec;
    m_acceptor.close(ec);
    m_admin_acceptor.close(ec);
    m_stdin.close(ec);
    m_signals.cancel(ec);
    m_accept_pause.cancel();
    m_sweep.cancel();
    // The loop runs over a copy, so it stays valid even if closing a connection removes entries
    // from m_connections.
    auto conns = m_connections;
    for (auto& [id, c] : conns) c->close("relay stopped");
    m_io.stop();
}

bool relay_server::open_listener(std::string* error) {
    asio::error_code ec;
    // Each step runs only if the one before succeeded. On the first failure the half-opened
    // acceptor is closed, so is_open stays false and a later "listen on" starts over.
    m_acceptor.open(m_bound.protocol(), ec);
    if (!ec) m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(m_bound, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
    asio::error_code ignored;
    m_acceptor.close(ignored);
    *error = ec.message();
    return false;
}

void relay_server::accept() {
    m_acceptor.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
        // Closed by "listen off" (or the stop): "listen on" accepts anew.
        // Errors by their number: out of descriptors, comparing categories
        // would have the sanitizers' checks fail for want of one.
        if (m_stopped || !m_acceptor.is_open() || (ec && ec.value() == ECANCELED)) return;
        if (ec) return accept_failed(ec);
        // Ids count up from 1 and are shared with next_id, which tunnels also use, so connection
        // and tunnel ids never collide.
        std::uint64_t const id = m_next_id++;
        asio::error_code peer_ec;
        // remote_endpoint fails if the peer has already gone; such a connection is not treated as
        // proxied.
        auto const ep = socket.remote_endpoint(peer_ec);
        // A trusted proxy says whom it passes on before anything else; the
        // connection counts for that address once it has (connection::start).
        bool const proxied = !peer_ec && trusted_proxy(ep.address().to_string());
        auto c = std::make_shared<connection>(*this, std::move(socket), id, proxied);
        m_connections[c->id()] = c;
        c->start();
        // The next accept is armed only after this connection has started, so one accept is
        // outstanding at a time.
        accept();
    });
}

void relay_server::accept_failed(asio::error_code const& ec) {
    // Out of descriptors the listening socket stays readable: accepting again
    // at once would spin, and log the same error as fast as the disk takes it.
    ++m_accept_errors;
    auto const now = std::chrono::steady_clock::now();
    // The first error is logged at once, and later ones within 10 s only add to the count. E.g. an
    // error at t=0 is logged with count 1, 300 more follow before t=10, and one at t=10.2 logs
    // count 301.
    if (!m_accept_logged || now - *m_accept_logged >= std::chrono::seconds(10)) {
        // strerror, not the category's message: nothing here may need a descriptor.
        event_log::line(m_log, "accept-error")
            .str("error", std::strerror(ec.value()))
            .num("count", static_cast<std::int64_t>(m_accept_errors));
        m_accept_errors = 0;
        m_accept_logged = now;
    }
    int const e = ec.value();
    // Only exhaustion errors wait out accept_pause; any other error accepts again at once.
    bool const starved = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
    if (!starved) return accept();
    m_accept_pause.expires_after(m_opts.accept_pause);
    m_accept_pause.async_wait([this](asio::error_code e) {
        // "listen off" during the pause closes the acceptor and cancels this timer, so accepting
        // stays off until "listen on".
        if (!e && !m_stopped && m_acceptor.is_open()) accept();
    });
}

event_log::admission relay_server::log_budget(std::string key) {
    // The key is moved into the closure. Each check charges that address's log budget at the
    // moment the line is written.
    return [this, key = std::move(key)](std::size_t bytes) {
        return m_limits.admit_log(key, bytes, std::chrono::steady_clock::now());
    };
}

void relay_server::sweep_limits() {
    // sweep returns the addresses whose log lines were held back, and each gets one log-held line
    // with their line and byte counts.
    for (auto const& held : m_limits.sweep(std::chrono::steady_clock::now()))
        event_log::line(m_log, "log-held")
            .str("address", held.key)
            .num("lines", static_cast<std::int64_t>(held.lines))
            .num("bytes", static_cast<std::int64_t>(held.bytes));
    // Re-armed each second until stop cancels the timer or sets m_stopped.
    m_sweep.expires_after(std::chrono::seconds(1));
    m_sweep.async_wait([this](asio::error_code ec) {
        if (!ec && !m_stopped) sweep_limits();
    });
}

void relay_server::unfinished_changed(std::size_t before, std::size_t after) {
    // Only this connection's change is applied. E.g. a total of 40 MiB with one connection going
    // from 2 to 10 MiB gives 48 MiB, which does not exceed the default max_unfinished_total of 48
    // MiB, so nothing is closed; one more byte would close something.
    m_unfinished = m_unfinished - before + after;
    if (m_unfinished <= m_opts.max_unfinished_total) return;
    // Many connections that each stay within their own bound: the one that
    // holds the most goes, so small ordinary packets are never the victims.
    std::shared_ptr<connection> largest;
    // On a tie the first, lowest-id connection is kept. If every connection holds 0 bytes, nothing
    // is closed.
    for (auto const& [id, c] : m_connections)
        if (!largest || c->unfinished() > largest->unfinished()) largest = c;
    if (largest && largest->unfinished() > 0) largest->violation("unfinished packets over the relay's bound");
}

void relay_server::forget(std::uint64_t conn_id) {
    // The key is read before the erase. For a connection being refused, the address recorded at
    // refusal replaces it, and that address's refusing count goes down.
    std::string key;
    if (auto it = m_connections.find(conn_id); it != m_connections.end()) key = it->second->address();
    m_connections.erase(conn_id);
    m_limits.release_connection(conn_id);
    m_sessions.forget(conn_id);
    m_unadmitted.erase(conn_id);
    if (auto r = m_refusing.find(conn_id); r != m_refusing.end()) {
        if (auto a = m_crowded.find(r->second); a != m_crowded.end() && a->second.refusing > 0)
            --a->second.refusing;
        key = r->second;
        m_refusing.erase(r);
    }
    // A place may have freed for a newcomer waiting at the address's cap.
    if (!m_stopped && m_crowded.count(key)) asio::post(m_io, [this, key] { settle(key); });
}

void relay_server::take_tunnel_leg(asio::ip::tcp::socket socket, std::uint64_t id, std::string peer,
                                   std::string head) {
    if (m_stopped) return;
    // The leg keeps the place its connection had among its address's.
    m_limits.admit_connection(id, address_limits::key_of(peer));
    std::make_shared<tunnel_leg>(*this, std::move(socket), id, std::move(peer))->start(std::move(head));
}

std::shared_ptr<tunnel> relay_server::tunnel_for(std::string const& path, std::string const& peer,
                                                 bool create, refusal* refused) {
    // An existing tunnel is returned even when create is false or the relay is stopping.
    if (auto it = m_tunnels.find(path); it != m_tunnels.end()) return it->second;
    // A full table or a stopping relay gives nullptr and leaves *refused as the caller set it.
    if (!create || m_stopped || m_tunnels.size() >= max_tunnels) return nullptr;
    // A tunnel holds its place in the table for the idle time after its last
    // leg: without a share, one address opening tunnels it never uses keeps
    // every other address out.
    std::uint64_t const id = next_id();
    // A non-empty refusal means the address's tunnel share is used up, and it is reported to the
    // caller.
    if (refusal r = m_limits.admit_tunnel(id, address_limits::key_of(peer))) {
        if (refused) *refused = r;
        return nullptr;
    }
    auto t = std::make_shared<tunnel>(*this, path, peer, id);
    m_tunnels[path] = t;
    t->start();
    return t;
}

void relay_server::adopt(std::shared_ptr<connection> c) {
    m_connections[c->id()] = std::move(c);
}

void relay_server::forget_tunnel(std::string const& path, tunnel const* t) {
    m_limits.release_tunnel(t->id());
    // The limits are released in any case, but only a table entry that still points at t is
    // erased, so a newer tunnel under the same path stays.
    if (auto it = m_tunnels.find(path); it != m_tunnels.end() && it->second.get() == t) m_tunnels.erase(it);
}

std::pair<std::weak_ptr<connection>, std::uint64_t> relay_server::offer_leg(std::weak_ptr<connection> conn,
                                                                            std::uint64_t channel) {
    // The relay has one waiting slot. A new leg pairs with the leg that waits there if it is still
    // alive and the slot is emptied; otherwise the new leg takes the slot, replacing an expired
    // one, and gets an empty pair back.
    if (auto waiting = m_waiting_leg.lock()) {
        std::pair<std::weak_ptr<connection>, std::uint64_t> joined{waiting, m_waiting_channel};
        m_waiting_leg.reset();
        m_waiting_channel = 0;
        return joined;
    }
    m_waiting_leg = std::move(conn);
    m_waiting_channel = channel;
    return {};
}

void relay_server::withdraw_leg(connection const* conn, std::uint64_t channel) {
    // The slot is cleared only while this connection and channel hold it. A leg that was already
    // paired or replaced leaves the slot alone.
    if (m_waiting_leg.lock().get() == conn && m_waiting_channel == channel) {
        m_waiting_leg.reset();
        m_waiting_channel = 0;
    }
}

void relay_server::set_download_fault(std::string const& ticket, download_fault const& f) {
    // A none fault removes the ticket's entry, so later downloads of that ticket go as usual.
    if (f.what == download_fault::none)
        m_opts.download_faults.erase(ticket);
    else
        m_opts.download_faults[ticket] = f;
}

std::string relay_server::admin(std::string const& line) {
    // Any std::exception a command throws becomes a single "error" line.
    try {
        return run_admin(line);
    } catch (std::exception const& e) {
        return std::string("error ") + e.what() + "\n";
    }
}

std::string relay_server::run_admin(std::string const& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    auto find = [&](std::uint64_t id) -> std::shared_ptr<connection> {
        auto it = m_connections.find(id);
        return it == m_connections.end() ? nullptr : it->second;
    };
    // rest returns what remains of the line after the words read so far, less one separating
    // space.
    auto rest = [&]() {
        std::string r;
        std::getline(in, r);
        if (!r.empty() && r.front() == ' ') r.erase(0, 1);
        return r;
    };
    // Empty lines are answered before the log line is written, so blank input leaves no trace in
    // the log.
    if (command.empty()) return "error empty command\n";
    event_log::line(m_log, "admin").str("command", line);
    // The session registry sees every command first. A reply from it ends the command; without one
    // the command falls through to the ones below.
    if (auto reply = m_sessions.admin(command, in)) return *reply;
    if (command == "listen") {
        // listen off|on: new connections refused, then accepted on the same
        // port; open ones go on either way.
        std::string word;
        in >> word;
        if (word == "off") {
            asio::error_code ec;
            m_acceptor.close(ec);
            m_accept_pause.cancel();
            return "ok\n";
        }
        if (word != "on") return "error usage: listen off|on\n";
        // Already listening: nothing to reopen, and no second accept is armed.
        if (m_acceptor.is_open()) return "ok\n";
        std::string error;
        if (!open_listener(&error)) return "error " + error + "\n";
        accept();
        return "ok\n";
    }
    if (command == "reply-field") {
        // reply-field NAME VALUE...: added to (or, without a value, removed from) later handshake replies.
        std::string name;
        in >> name;
        std::string value = rest();
        if (name.empty()) return "error usage: reply-field NAME [VALUE]\n";
        auto& fields = m_opts.reply_fields;
        // Earlier entries of the name go first, so a name appears at most once and moves to the
        // end when set again.
        std::erase_if(fields, [&](auto const& f) { return f.first == name; });
        if (!value.empty()) fields.emplace_back(name, value);
        return "ok\n";
    }
    if (command == "catalogue") {
        // catalogue [FILE]: method 29 answers FILE's records from now on (none without a file).
        std::string const path = rest();
        if (!path.empty()) catalogue_records(path, m_opts.files_dir); // refuse an unreadable file now
        set_catalogue(path);
        return "ok\n";
    }
    if (command == "download-fault") {
        // download-fault TICKET FAULT [ARG]: how later downloads of TICKET go wrong.
        std::string ticket;
        in >> ticket;
        std::string const spec = rest();
        if (ticket.empty() || spec.empty()) return "error usage: download-fault TICKET FAULT [ARG]\n";
        set_download_fault(ticket, parse_download_fault(spec));
        return "ok\n";
    }
    if (command == "tunnel-server-field") {
        // tunnel-server-field [VALUE]: the "Server" field of later tunnel answers (none without a value).
        m_opts.tunnel_server_field = rest();
        return "ok\n";
    }
    if (command == "list") {
        std::string out;
        for (auto const& [id, c] : m_connections) out += c->describe() + "\n";
        return out + "ok\n";
    }
    // Every command from here on names a connection first.
    std::uint64_t conn = 0, channel = 0;
    if (!(in >> conn)) return "error usage: " + command + " CONN ...\n";
    auto c = find(conn);
    if (!c) return "error no connection " + std::to_string(conn) + "\n";
    if (command == "drop") {
        c->close("dropped by admin");
        return "ok\n";
    }
    if (command == "pong") {
        c->send_pong(rest());
        return "ok\n";
    }
    // The commands below also need a channel number after the connection.
    if (!(in >> channel)) return "error usage: " + command + " CONN CHANNEL ...\n";
    bool done = false;
    if (command == "channel-error")
        done = c->send_channel_error(channel, rest());
    else if (command == "channel-closed")
        done = c->send_channel_closed(channel);
    else if (command == "rpc-ping")
        done = c->send_rpc(channel, "result 0\n");
    else if (command == "rpc-call") {
        std::string id;
        in >> id;
        if (id.empty()) return "error usage: rpc-call CONN CHANNEL ID [BODY]\n";
        // The id, a newline, then the body: the same framing ask uses for "ping_call".
        done = c->send_rpc(channel, id + "\n" + rest());
    } else if (command == "message") {
        // message CONN CHANNEL NAME [ARG...]: the arguments pushed in order, then the name and 0.
        std::string name, arg;
        in >> name;
        if (name.empty()) return "error usage: message CONN CHANNEL NAME [ARG...]\n";
        std::string packet;
        while (in >> arg) rulo_packet_push(packet, arg);
        rulo_packet_push(packet, name, 0);
        done = c->send_message(channel, packet);
    } else
        return "error unknown command " + command + "\n";
    // Each send returns false when the connection has no such channel, which is reported here.
    return done ? "ok\n"
                : "error no channel " + std::to_string(channel) + " on connection " + std::to_string(conn) +
                      "\n";
}

void relay_server::read_stdin() {
    asio::async_read_until(m_stdin, m_stdin_buf, '\n', [this](asio::error_code ec, std::size_t) {
        if (ec || m_stopped) return; // standard input ended: the relay keeps serving
        std::istream in(&m_stdin_buf);
        std::string line;
        std::getline(in, line);
        // A CR before the LF is dropped, so lines typed at a CRLF terminal compare the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The reply is flushed at once so a program driving stdin sees it before sending the next
        // line.
        std::cout << admin(line) << std::flush;
        read_stdin();
    });
}

namespace {

// One admin client on the loopback port: a command a line, replies in order.
struct admin_session : std::enable_shared_from_this<admin_session> {
    admin_session(relay_server& s, asio::ip::tcp::socket sock) : server(s), socket(std::move(sock)) {}
    void read() {
        // The shared_ptr captured in each handler keeps the session alive. After a read or write
        // error no handler holds it, and the socket closes with it.
        asio::async_read_until(socket, buf, '\n',
                               [self = shared_from_this()](asio::error_code ec, std::size_t) {
                                   if (ec) return;
                                   std::istream in(&self->buf);
                                   std::string line;
                                   std::getline(in, line);
                                   if (!line.empty() && line.back() == '\r') line.pop_back();
                                   auto reply = std::make_shared<std::string>(self->server.admin(line));
                                   // The write handler holds the reply string until it is written.
                                   // The next line is read only afterwards, so replies come out in
                                   // order.
                                   asio::async_write(self->socket, asio::buffer(*reply),
                                                     [self, reply](asio::error_code e, std::size_t) {
                                                         if (!e) self->read();
                                                     });
                               });
    }
    relay_server& server;
    asio::ip::tcp::socket socket;
    asio::streambuf buf{64 * 1024}; // a longer line ends the session
};

} // namespace

void relay_server::accept_admin() {
    m_admin_acceptor.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
        // After stop nothing is re-armed. A failed accept is skipped and accepting goes on.
        if (m_stopped) return;
        if (!ec) std::make_shared<admin_session>(*this, std::move(socket))->read();
        accept_admin();
    });
}

} // namespace relay
