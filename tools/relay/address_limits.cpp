/*
 * Enforces per-address limits for the relay. It parses the --address-* options, fits the
 * connection limit to the descriptors the relay may open, and words the texts a refused peer gets.
 * address_limits keeps one account per key from key_of, holding counts of connections, sessions
 * and tunnels, time queues of creates and wrong codes, and a log byte budget. Connections and
 * tunnels are admitted and released by id, and sessions are opened and ended by sid, each mapped
 * back to its key. try_create records a create but leaves the session count to session_opened;
 * try_code only checks, and wrong_code records the miss. sweep closes log windows and erases empty
 * accounts.
 */
#include "tools/relay/address_limits.h"
#include "tools/relay/option_value.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace relay {

// Each option described here is one that is_address_option accepts and parse_address_option reads.
char const address_options_usage[] =
    R"(Limits per peer address (an IPv6 address counts by its /64); 0 means no limit:
  --address-connections N  connections open at once (default 1000); at most the
                           descriptors the relay holds less 64 for its own files. At start
                           the relay raises its open-file limit to the hard one (ulimit -Hn,
                           LimitNOFILE= for a service): a default above half of what that
                           allows is lowered to the half, leaving the rest to the other
                           addresses, and the relay says so; a value given is refused
                           above all of it
  --address-sessions N     sessions open at once, made by its desks (default 1000)
  --address-creates N      sessions made per window (default 300)
  --address-wrong-codes N  joins by a code that is no session answered per window (default 15);
                           past them every join by a code gets error 12 until the window frees one
  --address-log BYTES      event log bytes per window (default 262144) of what any peer can
                           make the relay write; a session's own records (chat lines,
                           transcripts, its making, binding and end) are always written. The
                           rest is held back and counted in one "log-held" line per window
  --address-window SECONDS the window of the three above (default 60; 0: none of the three applies)
  --address-tunnels N      HTTP tunnels open at once (default 256, a quarter of the relay's
                           1024); a tunnel keeps its place until --tunnel-idle after its last
                           leg ended. Past it a request for a new tunnel is refused (503)
A refused connection, create or join is told which limit and how many seconds to wait.
Many honest people can share one address: an office behind one NAT, customers behind a
carrier's NAT, everyone behind a reverse proxy. They share its limits too: one guesser
there spends the wrong codes of all, and every customer at the address is refused for as
long as he guesses at the permitted pace (a customer alone at an address who mistypes a
few times still gets in). A proxy in front of the relay makes every peer one address
unless it sends a PROXY header and is named with --trusted-proxy. Nothing tells a guesser
from his neighbours behind a NAT: raising --address-wrong-codes lets the customers in
sooner but lets him guess faster; 0 turns the guard off.
)";

namespace {

// The range 0 to max goes to whole_value, along with the wording used for a bad value.
std::size_t count_value(std::string const& option, std::string const& v, std::size_t max) {
    return static_cast<std::size_t>(
        whole_value(option, v, 0, static_cast<long long>(max), "a whole number", "0 for no limit"));
}

// "60 seconds", "1 second".
std::string counted(long long n, std::string const& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}
std::string seconds_text(std::chrono::seconds s) {
    return counted(s.count(), "second");
}

} // namespace

// Must name the same seven options as parse_address_option, which returns false for any other.
bool is_address_option(std::string const& option) {
    return option == "--address-connections" || option == "--address-sessions" ||
           option == "--address-creates" || option == "--address-wrong-codes" || option == "--address-log" ||
           option == "--address-window" || option == "--address-tunnels";
}

bool parse_address_option(std::string const& option, std::string const& value, address_limit_options& out) {
    // The caps are 100,000,000 for counts, 2^40 bytes for the log budget and 7 days (604,800
    // seconds) for the window. Only --address-connections records that it was given, so
    // fit_descriptors can tell it apart from the default.
    constexpr std::size_t many = 100000000;
    if (option == "--address-connections") {
        out.connections = count_value(option, value, many);
        out.connections_given = true;
    } else if (option == "--address-sessions")
        out.sessions = count_value(option, value, many);
    else if (option == "--address-creates")
        out.creates = count_value(option, value, many);
    else if (option == "--address-wrong-codes")
        out.wrong_codes = count_value(option, value, many);
    else if (option == "--address-log")
        out.log_bytes = count_value(option, value, std::size_t(1) << 40);
    else if (option == "--address-window")
        out.window = std::chrono::seconds(count_value(option, value, 7 * 86400));
    else if (option == "--address-tunnels")
        out.tunnels = count_value(option, value, many);
    else
        return false;
    return true;
}

descriptor_fit fit_descriptors(address_limit_options& o, std::size_t descriptors) {
    // room is what connections may use: descriptors less descriptor_reserve. When descriptors are
    // no more than twice the reserve, room is half of descriptors, rounded down, so the relay
    // keeps at least half for itself.
    std::size_t const room =
        descriptors > 2 * descriptor_reserve ? descriptors - descriptor_reserve : descriptors / 2;
    std::string const held = "the relay may open " + std::to_string(descriptors) +
                             " files (its hard limit, ulimit -Hn) and keeps " +
                             std::to_string(descriptors - room) + " of them for its own";
    // A given value is never lowered, only refused with the first text. 0, or anything up to room,
    // is accepted.
    if (o.connections_given) {
        // 0 is no limit by choice: running out, the relay pauses accepting.
        if (o.connections == 0 || o.connections <= room) return {};
        return {"--address-connections " + std::to_string(o.connections) +
                    " is more than the relay can hold: " + held + "; raise the hard limit or give at most " +
                    std::to_string(room),
                ""};
    }
    // By default one address leaves the other half to everyone else: filled
    // by one stranger, the relay still takes the others' connections.
    std::size_t const share = std::max<std::size_t>(room / 2, 1);
    // With room 1000 the share is 500, so the default 1000 is lowered to 500 and reported in the
    // second text. share stays at least 1 even when room is 0 or 1.
    if (o.connections <= share) return {};
    std::size_t const wanted = o.connections;
    o.connections = share;
    // The suggested hard limit gives room 2 × wanted, so the share equals wanted: for 1000 that is
    // 2000 plus the reserve, as long as this exceeds twice the reserve.
    return {"", "--address-connections lowered from its default " + std::to_string(wanted) + " to " +
                    std::to_string(share) + ": " + held +
                    ", and one address may take half of the rest; a hard limit of " +
                    std::to_string(2 * wanted + descriptor_reserve) + " keeps the default"};
}

// Builds the sentence for the refused peer; refusal::limit::none gives an empty string. With a
// 60-second window, wrong codes with n 1 read "tried 1 session code that does not exist in the
// last 60 seconds", and with n 15 "15 session codes that do not exist".
std::string refusal_words(refusal const& r) {
    auto const n = static_cast<long long>(r.allowed);
    std::string const w = seconds_text(r.window);
    std::string head;
    switch (r.which) {
    case refusal::limit::none:
        return "";
    case refusal::limit::connections:
        head = "Your network address already has " + counted(n, "connection") +
               " open to this server, the most it allows";
        break;
    case refusal::limit::sessions:
        head = "Your network address already has " + counted(n, "session") +
               " open on this server, the most it allows";
        break;
    case refusal::limit::creates:
        head = "Your network address has started " + counted(n, "session") + " in the last " + w +
               ", the most this server allows";
        break;
    case refusal::limit::wrong_codes:
        head = "Your network address has tried " + counted(n, "session code") + " that do" +
               (n == 1 ? "es" : "") + " not exist in the last " + w + ", the most this server allows";
        break;
    case refusal::limit::tunnels:
        head = "Your network address already has " + counted(n, "HTTP tunnel") +
               " open to this server, the most it allows";
        break;
    }
    return head + " (everyone who shares the address counts). Please try again in " +
           seconds_text(r.retry_after) + ".";
}

// Gives a fixed short reason per limit, empty for none, without the counts and waits that
// refusal_words includes.
char const* refusal_reason(refusal::limit which) {
    switch (which) {
    case refusal::limit::connections:
        return "too many connections from the address";
    case refusal::limit::sessions:
        return "too many sessions open from the address";
    case refusal::limit::creates:
        return "too many sessions made from the address in the window";
    case refusal::limit::wrong_codes:
        return "too many wrong codes from the address in the window";
    case refusal::limit::tunnels:
        return "too many tunnels from the address";
    case refusal::limit::none:
        break;
    }
    return "";
}

std::string address_limits::key_of(std::string_view peer) {
    if (peer.rfind("tunnel:", 0) == 0) peer.remove_prefix(7);
    if (!peer.empty() && peer.front() == '[') {
        auto const close = peer.find(']');
        if (close != std::string_view::npos) peer = peer.substr(1, close - 1);
    } else if (auto const colon = peer.rfind(':'); colon != std::string_view::npos) {
        peer = peer.substr(0, colon); // the port
    }
    std::string const text(peer);
    in6_addr a6{};
    // Text without a colon, or text that does not parse as IPv6, is used unchanged as the key.
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
    // A v4 address written as v6 counts as the v4 one.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        char v4[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
        return v4;
    }
    // Zeroing the last 8 bytes puts every address of one /64 under a single key.
    std::memset(a6.s6_addr + 8, 0, 8);
    char v6[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &a6, v6, sizeof v6);
    return std::string(v6) + "/64";
}

// A refused key still gets an empty account from operator[], which sweep later erases as idle.
// conn is stored with its key so that release_connection needs only the id.
bool address_limits::admit_connection(std::uint64_t conn, std::string const& key) {
    account& a = m_addresses[key];
    if (m_opts.connections && a.connections >= m_opts.connections) return false;
    ++a.connections;
    m_connections[conn] = key;
    return true;
}

void address_limits::release_connection(std::uint64_t conn) {
    release(m_connections, conn, &account::connections);
}

// owners maps an id to its key, and count picks the counter in the account. An unknown id does
// nothing, so a second release is harmless, and the count never drops below 0.
void address_limits::release(std::map<std::uint64_t, std::string>& owners, std::uint64_t id,
                             std::size_t account::*count) {
    auto it = owners.find(id);
    if (it == owners.end()) return;
    if (auto a = m_addresses.find(it->second); a != m_addresses.end() && a->second.*count > 0)
        --(a->second.*count);
    owners.erase(it);
}

// Needs no key: the answer depends only on the configured limit.
refusal address_limits::connection_refusal(std::string const&) const {
    return by_count(refusal::limit::connections, m_opts.connections);
}

refusal address_limits::admit_tunnel(std::uint64_t tunnel, std::string const& key) {
    account& a = m_addresses[key];
    if (m_opts.tunnels && a.tunnels >= m_opts.tunnels)
        return by_count(refusal::limit::tunnels, m_opts.tunnels);
    ++a.tunnels;
    m_tunnels[tunnel] = key;
    return {};
}

void address_limits::release_tunnel(std::uint64_t tunnel) {
    release(m_tunnels, tunnel, &account::tunnels);
}

// Drops times at least one window old. With a 60-second window, a time taken at t=0 is gone at
// t=60.
void address_limits::expire(std::deque<time_point>& times, time_point now) const {
    while (!times.empty() && now - times.front() >= m_opts.window) times.pop_front();
}

// retry_after is the time until the oldest entry leaves the window. With a 60-second window and
// the oldest entry 42.3 s old, 17.7 s are left, told as 18 s. With no entries it is the whole
// window, and it is never under 1 second.
refusal address_limits::by_rate(refusal::limit which, std::size_t allowed,
                                std::deque<time_point> const& times, time_point now) const {
    refusal r{which, allowed, m_opts.window, m_opts.window};
    if (!times.empty()) {
        // Whole seconds, rounded up: a peer that waits as told is let in.
        auto const left = m_opts.window - (now - times.front());
        r.retry_after = std::chrono::ceil<std::chrono::seconds>(left);
    }
    r.retry_after = std::max(r.retry_after, std::chrono::seconds(1));
    return r;
}

// A window of 0 still tells the peer to wait 1 second.
refusal address_limits::by_count(refusal::limit which, std::size_t allowed) const {
    // Nothing here knows when a connection or session will end: a window
    // from now is a wait after which some usually have.
    return {which, allowed, m_opts.window, std::max(m_opts.window, std::chrono::seconds(1))};
}

// The session count only rises in session_opened, so a create let through here counts against
// sessions only once its session is opened. The create time, however, is recorded right away.
refusal address_limits::try_create(std::string const& key, time_point now) {
    account& a = m_addresses[key];
    if (m_opts.sessions && a.sessions >= m_opts.sessions)
        return by_count(refusal::limit::sessions, m_opts.sessions);
    if (m_opts.window.count() && m_opts.creates) {
        expire(a.creates, now);
        if (a.creates.size() >= m_opts.creates)
            return by_rate(refusal::limit::creates, m_opts.creates, a.creates, now);
        a.creates.push_back(now);
    }
    return {};
}

void address_limits::session_opened(std::string const& sid, std::string const& key) {
    ++m_addresses[key].sessions;
    m_sessions[sid] = key;
}

void address_limits::session_ended(std::string const& sid) {
    auto it = m_sessions.find(sid);
    if (it == m_sessions.end()) return;
    if (auto a = m_addresses.find(it->second); a != m_addresses.end() && a->second.sessions > 0)
        --a->second.sessions;
    m_sessions.erase(it);
}

// Only checks; a join with a wrong code must be reported through wrong_code. With 15 allowed per
// 60 seconds, once 15 misses fall within a minute every check is refused until the oldest miss is
// 60 seconds old.
refusal address_limits::try_code(std::string const& key, time_point now) {
    if (!m_opts.window.count() || !m_opts.wrong_codes) return {};
    account& a = m_addresses[key];
    expire(a.wrong_codes, now);
    if (a.wrong_codes.size() < m_opts.wrong_codes) return {};
    return by_rate(refusal::limit::wrong_codes, m_opts.wrong_codes, a.wrong_codes, now);
}

// Nothing is queued while the window or wrong_codes is 0, so no queue builds up with the guard
// off.
void address_limits::wrong_code(std::string const& key, time_point now) {
    if (m_opts.window.count() && m_opts.wrong_codes) m_addresses[key].wrong_codes.push_back(now);
}

// The budget is checked before the bytes are added, so the write that crosses it still passes.
// With 262144 bytes allowed and 262000 used, a 1000-byte line is written and the total becomes
// 263000; later lines are held and counted. The window starts at the first counted write, and only
// sweep ends it.
bool address_limits::admit_log(std::string const& key, std::size_t bytes, time_point now) {
    if (!m_opts.window.count() || !m_opts.log_bytes) return true;
    account& a = m_addresses[key];
    if (a.log_bytes == 0 && a.held_lines == 0) a.log_start = now;
    if (a.log_bytes < m_opts.log_bytes) {
        a.log_bytes += bytes;
        return true;
    }
    ++a.held_lines;
    a.held_bytes += bytes;
    return false;
}

// Closes log windows that have run their full length and reports each address that had lines held,
// with their count and bytes. It then expires old creates and wrong codes and erases accounts with
// nothing open, queued or counted. An address over its budget stays held until a sweep after its
// window ends.
std::vector<address_limits::held_log> address_limits::sweep(time_point now) {
    std::vector<held_log> out;
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        account& a = it->second;
        if ((a.log_bytes || a.held_lines) && now - a.log_start >= m_opts.window) {
            if (a.held_lines) out.push_back({it->first, a.held_lines, a.held_bytes});
            a.log_bytes = a.held_lines = a.held_bytes = 0;
        }
        expire(a.creates, now);
        expire(a.wrong_codes, now);
        bool const idle = !a.connections && !a.sessions && !a.tunnels && a.creates.empty() &&
                          a.wrong_codes.empty() && !a.log_bytes && !a.held_lines;
        it = idle ? m_addresses.erase(it) : std::next(it);
    }
    return out;
}

// Uses find rather than operator[], so asking about an unknown key adds no account.
std::size_t address_limits::connections_of(std::string const& key) const {
    auto it = m_addresses.find(key);
    return it == m_addresses.end() ? 0 : it->second.connections;
}

} // namespace relay
