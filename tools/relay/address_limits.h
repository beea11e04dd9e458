// What one peer address may take of the relay: connections open at once,
// sessions open at once and made per window, code guesses that miss per
// window, and bytes of event log per window. A relay on an open network
// meets strangers; these bounds keep one of them from taking it for everyone
// else. The connection, control and session code ask here before they give,
// and tell here what ended; nothing else is counted anywhere.
//
// An address is the peer's IP address; an IPv6 one is taken by its /64, the
// block one subscriber gets. Pure bookkeeping: no I/O, time comes in as an
// argument. Used on the relay's one I/O thread only.
//
//   rates count over a sliding window:   |<------- window ------->|
//   (creates, wrong codes)               t-w    x  x   x    x    t   at most N x in it
//   the log budget per fixed window:     [ start .. start+w ) then afresh
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Every limit is 0 for none. The defaults let an office behind one address
// start its morning: 100 operators with three desks each, each desk making
// its session in the same minute, and their customers at the same address.
struct address_limit_options {
    std::size_t connections = 1000;     // open at once
    std::size_t sessions = 1000;        // open at once, made by the address's desks
    std::size_t creates = 300;          // sessions made per window
    std::size_t wrong_codes = 15;       // joins by a code that is no session, answered per window
    std::size_t log_bytes = 256 * 1024; // event log per window, beside the sessions' own records
    std::chrono::seconds window{60};    // of the three above; 0: none of the three applies
    std::size_t tunnels = 256;          // HTTP tunnels open at once: a quarter of the relay's table
    bool connections_given = false;     // set on the command line, not the default
};

// Reads one limit option from the command line: true when `option` is one;
// throws std::invalid_argument for a bad value.
bool parse_address_option(std::string const& option, std::string const& value, address_limit_options& out);
bool is_address_option(std::string const& option);
extern char const address_options_usage[];

// Keeps the connections of one address below what the relay can hold with
// `descriptors` open files (its RLIMIT_NOFILE after raising it): room is left
// for the relay's own files and a few downloads. A default above half that
// room is lowered to it, so that one address leaves the rest to the others
// (`lowered` says so, for the relay to tell at start); a value given above
// the whole room is refused (`refused` says why). Both "" when the options fit.
struct descriptor_fit {
    std::string refused, lowered;
};
descriptor_fit fit_descriptors(address_limit_options& o, std::size_t descriptors);
// The descriptors kept for the relay's own files beside the connections.
inline constexpr std::size_t descriptor_reserve = 64;

// Why an address was turned away and when it may try again: the moment the
// oldest counted event leaves the window, or for a limit of things open at
// once (which the window does not free), one window from now.
struct refusal {
    enum class limit { none, connections, sessions, creates, wrong_codes, tunnels };
    limit which = limit::none;
    std::size_t allowed = 0;             // the limit's value
    std::chrono::seconds window{0};      // the window it counts over
    std::chrono::seconds retry_after{0}; // at least 1 when refused
    explicit operator bool() const { return which != limit::none; }
};
// One line of English a refused peer reads: which limit, that others who
// share the address count too, and the seconds to wait.
std::string refusal_words(refusal const& r);
// The reason the log gives for it.
char const* refusal_reason(refusal::limit which);

class address_limits {
public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;

    explicit address_limits(address_limit_options o = {}) : m_opts(o) {}
    address_limit_options const& opts() const { return m_opts; }

    // The address a peer text stands for: "1.2.3.4:5" is "1.2.3.4",
    // "tunnel:1.2.3.4:5" too, "2001:db8:1:2:3:4:5:6:7" (address then port) is
    // "2001:db8:1:2::/64". Anything else is kept as it is.
    static std::string key_of(std::string_view peer);

    // A new connection from key; false (nothing counted) when the address
    // already has as many open as it may.
    bool admit_connection(std::uint64_t conn, std::string const& key);
    void release_connection(std::uint64_t conn);
    // What a connection refused by admit_connection is told.
    refusal connection_refusal(std::string const& key) const;

    // A new HTTP tunnel (by its connection's id) from key: refused, and not
    // counted, when the address has as many open as it may.
    refusal admit_tunnel(std::uint64_t tunnel, std::string const& key);
    void release_tunnel(std::uint64_t tunnel);

    // A create from key: refused when the address holds as many sessions as
    // it may or made as many in the window; otherwise the create is counted.
    refusal try_create(std::string const& key, time_point now);
    // The session made after an admitted create, and its end.
    void session_opened(std::string const& sid, std::string const& key);
    void session_ended(std::string const& sid);

    // May the address learn whether a code is a session? Refused once it has
    // had its wrong codes of the window.
    refusal try_code(std::string const& key, time_point now);
    void wrong_code(std::string const& key, time_point now);

    // A log line of `bytes` about the address: true when written (it is
    // counted), false when held back (counted as held). Only what any peer
    // can make the relay write comes here; a session's own records are
    // written whole (event_kind).
    bool admit_log(std::string const& key, std::size_t bytes, time_point now);

    // What was held back of one address's log in a window that has ended.
    struct held_log {
        std::string key;
        std::uint64_t lines = 0, bytes = 0;
    };
    // Reports the held log of ended windows and forgets the addresses that
    // hold nothing and have nothing in a window. Call about once a second.
    std::vector<held_log> sweep(time_point now);

    std::size_t connections_of(std::string const& key) const;
    std::size_t addresses() const { return m_addresses.size(); }

private:
    struct account {
        std::size_t connections = 0, sessions = 0, tunnels = 0;
        std::deque<time_point> creates, wrong_codes; // within the window, oldest first
        time_point log_start{};
        std::uint64_t log_bytes = 0, held_lines = 0, held_bytes = 0;
    };
    // Gives back the place that `owners` holds for `id` in its address's `count`.
    void release(std::map<std::uint64_t, std::string>& owners, std::uint64_t id, std::size_t account::*count);
    // Drops the times that have left the window.
    void expire(std::deque<time_point>& times, time_point now) const;
    // A refusal by a rate: its retry is when the oldest of times leaves the window.
    refusal by_rate(refusal::limit which, std::size_t allowed, std::deque<time_point> const& times,
                    time_point now) const;
    // A refusal by a count of things open at once.
    refusal by_count(refusal::limit which, std::size_t allowed) const;

    address_limit_options m_opts;
    std::map<std::string, account> m_addresses;
    std::map<std::uint64_t, std::string> m_connections; // connection to its address
    std::map<std::uint64_t, std::string> m_tunnels;     // tunnel to its address
    std::map<std::string, std::string> m_sessions;      // sid to the address that made it
};

} // namespace relay
