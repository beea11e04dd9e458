// tovan_relay's server: one listening port, one I/O thread (an asio
// io_context run by main), the connections it accepted, the pairing of
// session legs and the admin interface. Every member is used on that one
// thread only; nothing here is locked.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "tools/relay/address_limits.h"
#include "tools/relay/certificate.h"
#include "tools/relay/event_log.h"
#include "tools/relay/plugin_services.h"
#include "tools/relay/proxy_header.h"
#include "tools/relay/questions.h"
#include "tools/relay/sessions.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace relay {

class connection;
class tunnel;

struct options {
    std::string listen_address = "127.0.0.1";
    unsigned short listen_port = 0;
    std::string cert_path, key_path; // empty: the defaults under $HOME/.tovan_relay
    std::string files_dir;           // empty: PLUGINS answers every download with an error
    std::string log_path;
    bool pair_unbound = false;
    int admin_port = -1; // -1: admin on stdin; 0: pick a loopback port
    std::string grid_id = "1", grid_name = "tovan-local", cp_protocol = "1";
    std::vector<std::pair<std::string, std::string>> reply_fields; // extra fields of the 200 reply
    bool key_cs_der = false;                     // key_cs in Connection-Data as DER instead of PEM
    std::string echo_greeting;                   // sent on every ECHO channel as soon as it is open
    std::chrono::seconds head_time_limit{60};    // a client without its whole head by then is dropped
    std::size_t tunnel_get_budget = 1024 * 1024; // Content-Length of every tunnel GET answer
    std::chrono::seconds tunnel_idle{30};        // a tunnel without legs ends after this
    std::string tunnel_server_field;             // "Server" of tunnel answers; empty: none
    control_switches control;                    // test switches of the control methods
    std::string catalogue_path;                  // method 29's records; empty: none
    std::string translations_dir;                // method 40's files; empty: every answer empty
    std::map<std::string, download_fault> download_faults; // by ticket
    address_limit_options limits;                          // what one peer address may take
    // A client that has sent its head but no whole frame by then is dropped.
    std::chrono::seconds first_frame_limit{20};
    // Accepting pauses this long when the relay is out of descriptors.
    std::chrono::milliseconds accept_pause{250};
    std::size_t log_field = 512; // bytes of a logged text value (event_log::set_field_limit)
    // What input may hold for packets not yet complete: per connection (more
    // is a violation) and in the whole relay (more closes the largest holder).
    std::size_t max_unfinished = 24 * 1024 * 1024;
    std::size_t max_unfinished_total = 48 * 1024 * 1024;
    // Peers that send a PROXY protocol header naming the client they pass on
    // (--trusted-proxy); a connection from one counts for the address named.
    std::vector<address_range> trusted_proxies;
};

// Bounds that keep one connection from holding the relay's memory.
inline constexpr std::size_t output_high_water = 4 * 1024 * 1024; // stop reading above this
inline constexpr std::size_t output_low_water = 1024 * 1024;      // resume below this
inline constexpr std::size_t max_rpc_payload = 16 * 1024 * 1024;
inline constexpr std::size_t max_unpaired_leg_bytes = 1024 * 1024;
// Downloads go out in slices of this size (one "pkt" each), the next only
// once the write queue is empty and the socket holds fewer unsent bytes than
// its low-water mark: a frame of another channel then waits behind at most
// the mark and a slice, not behind the file, even on a slow link.
inline constexpr std::size_t download_slice = 16 * 1024;
inline constexpr std::size_t max_channels_per_connection = 1024;
inline constexpr std::size_t max_downloads_per_connection = 64;
inline constexpr std::size_t max_tunnels = 1024;
static_assert(address_limit_options{}.tunnels < max_tunnels, "one address's share leaves room for others");
// The length of a tunnel POST body, as every faithful client announces it.
inline constexpr std::int64_t min_tunnel_post = 500000, max_tunnel_post = 999999;
// A refused client gets this long to read the refusal before the relay closes.
inline constexpr std::chrono::seconds refusal_linger{10};
// A connection past its address's connection cap: the head it must send
// before it hears why it is refused comes within this, or it is closed.
inline constexpr std::chrono::seconds refusal_head_limit{5};
// At the cap, the address's connections silent at least this long are asked
// whether they are still there (questions.h); one that cannot be asked (no
// VYNRPC channel yet) counts as gone once silent for unaskable_silence.
// Those that do not answer within cap_question_limit are closed: shorter
// than the 5 s a program waits for the answer to its head, so the newcomer
// is let in before it gives up. (A live link stalled longer, at an address
// at its cap, loses its connection then; its session waits for it.)
inline constexpr std::chrono::seconds question_min_silence{1};
inline constexpr std::chrono::seconds cap_question_limit{4};
// A connection asked is not asked again for this long (its answer made it
// speak, and a newcomer knocking again does not make the relay call anew).
inline constexpr std::chrono::seconds question_repeat{5};
inline constexpr std::chrono::seconds unaskable_silence{10};
// Newcomers waiting for that answer, per address and beside them the ones
// being told they are refused; in the whole relay, both together. Past
// these a newcomer is closed unanswered, so that a stranger opening
// connections at the cap costs the relay little.
inline constexpr std::size_t max_waiting_per_address = 32;
inline constexpr std::size_t max_refusing_per_address = 16;
inline constexpr std::size_t max_unadmitted = 256;
// When a refused newcomer may try again: after the answer, or after a place
// may have freed.
inline constexpr std::chrono::seconds retry_after_question{5};
inline constexpr std::chrono::seconds retry_after_cap{30};

class relay_server {
public:
    relay_server(asio::io_context& io, options opts);
    // Binds and starts accepting; prints "listening ADDR:PORT" (and
    // "admin 127.0.0.1:PORT" with --admin) on stdout. Throws on failure.
    void start();
    void stop();
    // From the stop on: every connection is about to close, none because
    // the other end of its session went.
    bool stopping() const { return m_stopped; }

    options const& opts() const { return m_opts; }
    // Plugin service settings that the admin changes and a "break" fault uses up.
    void set_catalogue(std::string path) { m_opts.catalogue_path = std::move(path); }
    void set_download_fault(std::string const& ticket, download_fault const& f);
    event_log& log() { return m_log; }
    identity const& id() const { return m_identity; }
    std::shared_ptr<SSL_CTX> const& tls_context() const { return m_ctx; }
    std::string const& connection_data() const { return m_connection_data; }
    std::string const& key_hash() const { return m_key_hash; }

    void forget(std::uint64_t conn_id);
    // A connection's unfinished input went from before to after bytes; over
    // the relay's bound the connection holding the most is closed.
    void unfinished_changed(std::size_t before, std::size_t after);
    session_registry& sessions() { return m_sessions; }
    question_board& questions() { return m_questions; }
    // A new connection whose address is known (from its socket, or from the
    // PROXY header of a trusted proxy): admitted within its address's
    // connection cap now or once the address's silent connections have been
    // asked (connection::admitted), or refused (connection::refuse).
    void admit(std::shared_ptr<connection> const& c);
    // Whether a peer address lies in a --trusted-proxy range.
    bool trusted_proxy(std::string const& address) const;
    address_limits& limits() { return m_limits; }
    // Admits a log line about the address within its budget (address_limits::admit_log).
    event_log::admission log_budget(std::string key);
    asio::io_context& io() { return m_io; }

    // HTTP tunnel: a leg's socket with its bytes so far (from the head on);
    // the tunnel of a path (made when create is set and there is room, in the
    // table and in the peer address's share of it, else empty: *refused then
    // says which share, none for the whole table); a tunnel's connection put
    // in the table; a tunnel gone.
    void take_tunnel_leg(asio::ip::tcp::socket socket, std::uint64_t id, std::string peer, std::string head);
    std::shared_ptr<tunnel> tunnel_for(std::string const& path, std::string const& peer, bool create,
                                       refusal* refused = nullptr);
    void adopt(std::shared_ptr<connection> c);
    void forget_tunnel(std::string const& path, tunnel const* t);
    std::size_t tunnel_count() const { return m_tunnels.size(); }
    std::uint64_t next_id() { return m_next_id++; }

    // Session legs: offers a new leg; returns the leg it is joined to (an
    // empty pointer and 0 while it waits for a partner).
    std::pair<std::weak_ptr<connection>, std::uint64_t> offer_leg(std::weak_ptr<connection> conn,
                                                                  std::uint64_t channel);
    void withdraw_leg(connection const* conn, std::uint64_t channel);

    // One admin command line; returns the reply lines, the last "ok" or "error <text>".
    std::string admin(std::string const& line);

private:
    std::string run_admin(std::string const& line);
    void accept();
    // Out of descriptors (or kernel memory): counts it, logs at most once a
    // period, and accepts again after the pause instead of at once.
    void accept_failed(asio::error_code const& ec);
    // Reports held-back log and forgets idle addresses, once a second.
    void sweep_limits();
    void read_stdin();
    void accept_admin();
    // The address's newcomers at its cap: admits them as places free, asks
    // its silent connections, refuses the rest (admission.cpp).
    void settle(std::string const& key);
    void refuse(std::shared_ptr<connection> const& c, std::chrono::seconds retry);

    asio::io_context& m_io;
    options m_opts;
    event_log m_log;
    identity m_identity;
    std::shared_ptr<SSL_CTX> m_ctx;
    std::string m_connection_data, m_key_hash;
    asio::ip::tcp::acceptor m_acceptor;
    asio::ip::tcp::acceptor m_admin_acceptor;
    asio::ip::tcp::endpoint m_bound; // the port listened on, kept across "listen off" and "on"
    // Opens the listening port at m_bound; false (with the reason) when it fails.
    bool open_listener(std::string* error);
    asio::posix::stream_descriptor m_stdin;
    asio::streambuf m_stdin_buf;
    asio::signal_set m_signals;
    std::uint64_t m_next_id = 1;
    std::size_t m_unfinished = 0; // the sum over the connections
    std::map<std::uint64_t, std::shared_ptr<connection>> m_connections;
    std::map<std::string, std::shared_ptr<tunnel>> m_tunnels;
    address_limits m_limits;
    question_board m_questions;
    // An address at its connection cap: newcomers waiting, in order of
    // arrival; its connections being asked, and when each was last asked.
    struct crowded_address {
        std::deque<std::weak_ptr<connection>> waiting;
        std::set<std::uint64_t> asking;
        std::map<std::uint64_t, std::chrono::steady_clock::time_point> asked;
        std::size_t refusing = 0;
    };
    std::map<std::string, crowded_address> m_crowded;
    std::set<std::uint64_t> m_unadmitted;            // waiting or being refused
    std::map<std::uint64_t, std::string> m_refusing; // connection to its address
    asio::steady_timer m_accept_pause, m_sweep;
    std::uint64_t m_accept_errors = 0; // since the last "accept-error" line
    std::optional<std::chrono::steady_clock::time_point> m_accept_logged;
    std::weak_ptr<connection> m_waiting_leg;
    std::uint64_t m_waiting_channel = 0;
    bool m_stopped = false;
    session_registry m_sessions{*this}; // after m_opts: takes its switches from there
};

} // namespace relay
