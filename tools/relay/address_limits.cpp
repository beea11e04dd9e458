#include "tools/relay/address_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace relay {

char const address_options_usage[] = R"(Limits per peer address (an IPv6 address counts by its /64):
  --address-connections N  connections open at once (default 64)
  --address-sessions N     sessions open at once, made by its desks (default 100)
  --address-creates N      sessions made per window (default 30)
  --address-wrong-codes N  joins by a code that is no session answered per window (default 15);
                           past them every join by a code gets error 12 until the window frees one
  --address-log BYTES      event log bytes per window (default 262144); the rest is held back
                           and counted in one "log-held" line when the window ends
  --address-window SECONDS the window of the three above (default 60)
)";

namespace {

std::size_t count_value(std::string const& option, std::string const& v, std::size_t min, std::size_t max) {
    char* end = nullptr;
    unsigned long long const n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end || v[0] == '-' || n < min || n > max)
        throw std::invalid_argument("bad value " + v + " for " + option);
    return static_cast<std::size_t>(n);
}

} // namespace

bool is_address_option(std::string const& option) {
    return option == "--address-connections" || option == "--address-sessions" ||
           option == "--address-creates" || option == "--address-wrong-codes" || option == "--address-log" ||
           option == "--address-window";
}

bool parse_address_option(std::string const& option, std::string const& value, address_limit_options& out) {
    if (option == "--address-connections")
        out.connections = count_value(option, value, 1, 1000000);
    else if (option == "--address-sessions")
        out.sessions = count_value(option, value, 1, 1000000);
    else if (option == "--address-creates")
        out.creates = count_value(option, value, 1, 1000000);
    else if (option == "--address-wrong-codes")
        out.wrong_codes = count_value(option, value, 0, 1000000);
    else if (option == "--address-log")
        out.log_bytes = count_value(option, value, 0, std::size_t(1) << 40);
    else if (option == "--address-window")
        out.window = std::chrono::seconds(count_value(option, value, 1, 86400));
    else
        return false;
    return true;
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
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
    // A v4 address written as v6 counts as the v4 one.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        char v4[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
        return v4;
    }
    std::memset(a6.s6_addr + 8, 0, 8);
    char v6[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &a6, v6, sizeof v6);
    return std::string(v6) + "/64";
}

bool address_limits::admit_connection(std::uint64_t conn, std::string const& key) {
    account& a = m_addresses[key];
    if (a.connections >= m_opts.connections) return false;
    ++a.connections;
    m_connections[conn] = key;
    return true;
}

void address_limits::release_connection(std::uint64_t conn) {
    auto it = m_connections.find(conn);
    if (it == m_connections.end()) return;
    if (auto a = m_addresses.find(it->second); a != m_addresses.end() && a->second.connections > 0)
        --a->second.connections;
    m_connections.erase(it);
}

void address_limits::expire(std::deque<time_point>& times, time_point now) const {
    while (!times.empty() && now - times.front() >= m_opts.window) times.pop_front();
}

bool address_limits::admit_create(std::string const& key, time_point now) {
    account& a = m_addresses[key];
    expire(a.creates, now);
    if (a.sessions >= m_opts.sessions || a.creates.size() >= m_opts.creates) return false;
    a.creates.push_back(now);
    return true;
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

bool address_limits::may_try_code(std::string const& key, time_point now) {
    account& a = m_addresses[key];
    expire(a.wrong_codes, now);
    return a.wrong_codes.size() < m_opts.wrong_codes;
}

void address_limits::wrong_code(std::string const& key, time_point now) {
    m_addresses[key].wrong_codes.push_back(now);
}

bool address_limits::admit_log(std::string const& key, std::size_t bytes, time_point now) {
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
        bool const idle = !a.connections && !a.sessions && a.creates.empty() && a.wrong_codes.empty() &&
                          !a.log_bytes && !a.held_lines;
        it = idle ? m_addresses.erase(it) : std::next(it);
    }
    return out;
}

std::size_t address_limits::connections_of(std::string const& key) const {
    auto it = m_addresses.find(key);
    return it == m_addresses.end() ? 0 : it->second.connections;
}

} // namespace relay
