/*
 * Converts peer addresses to text and back, checks host-and-port texts, and resolves host names.
 * Dotted IPv4 and port texts are built here. Parsing reports each refusal as an address_error
 * reason. Lookups go through getAddrFromName, which asks getaddrinfo for IPv4 addresses only. The
 * resolving get_procid parses first and resolves second, so a malformed text is refused before any
 * lookup, while the host-and-ports get_procid only parses. Option texts are merged through
 * cgi_parse_param without overwriting keys already set.
 */
#include "rulo-rpt/net/process_id.h"

#include "rulo/errlog.h"
#include "rulo/exception.h"
#include "rulo/text.h"
#include "rulo/url.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>

namespace rulo {

std::string addr_as_string(unsigned short port) {
    return stringify(port);
}

std::string addr_as_string(unsigned int address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xff, (address >> 16) & 0xff,
                  (address >> 8) & 0xff, address & 0xff);
    return text;
}

std::string addr_as_string(tIProcessId const& id) {
    return addr_as_string(id.address) + ":" + addr_as_string(id.port);
}

bool is_ip(std::string const& text) {
    unsigned a, b, c, d;
    // Only the count of converted fields is looked at, so text after the fourth number, or a
    // number above 255, still counts as an address.
    return std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

unsigned int get_iaddr(std::string const& name) {
    unsigned int address = 0;
    // An empty name is refused here without asking the resolver.
    if (name.empty() || getAddrFromName(name.c_str(), &address) != 0) throw exception("Unknown host " + name);
    return address;
}

std::string address_error_text(address_error error) {
    switch (error) {
    case address_error::none:
        return {};
    case address_error::too_long:
        return "the address is longer than " + std::to_string(max_address_text);
    case address_error::empty_host:
        return "the host name is empty";
    case address_error::bad_host:
        return "the host name holds a space or a control character";
    case address_error::bad_port:
        return "the port is not a number from 1 to 65535";
    case address_error::ipv6:
        return ipv6_address_e;
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

bool is_ipv6_form(std::string const& address) {
    if (!address.empty() && address.front() == '[') return true;
    if (address.find("::") != std::string::npos) return true;
    // Groups of hexadecimal digits between colons: "2001:db8:0:0:0:0:0:1".
    // A name or dotted address with two colons is a wrong port instead.
    std::string::size_type const colon = address.find(':');
    // With a single colon the text is host and port, as in "host:80", and never IPv6.
    if (colon == std::string::npos || address.find(':', colon + 1) == std::string::npos) return false;
    // For "2001:db8:0:0:0:0:0:1" the first group "2001" is all hexadecimal digits, so the text is
    // IPv6; for "host:80:90" the 'h' is no hex digit, so it falls to the port check and is refused
    // there.
    std::string const group = address.substr(0, colon);
    return !group.empty() && group.size() <= 4 &&
           group.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool parse_port(std::string const& text, unsigned short& port) {
    // At most five digits keeps stoul within range before the 1 to 65535 test: "00080" reads as
    // 80, while "0" and "65536" are refused.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long const number = std::stoul(text);
    if (number < 1 || number > 65535) return false;
    port = static_cast<unsigned short>(number);
    return true;
}

address_error parse_host_port(std::string const& address, unsigned short default_port, std::string& host,
                              unsigned short& port) {
    // Length is checked first, so an overlong text is never scanned, and IPv6 before the colon
    // split, so "::1" is not read as an empty host.
    if (address.size() > max_address_text) return address_error::too_long;
    if (is_ipv6_form(address)) return address_error::ipv6;
    std::string::size_type const colon = address.find(':');
    unsigned short number = default_port;
    // The port is checked before the host: "host:" and ":x" give bad_port, while ":80" and ""
    // reach empty_host.
    if (colon != std::string::npos && !parse_port(address.substr(colon + 1), number))
        return address_error::bad_port;
    if (colon == 0 || address.empty()) return address_error::empty_host;
    std::string const name = address.substr(0, colon);
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return address_error::bad_host;
    // The outputs are written only here, after every check has passed.
    host = name;
    port = number;
    return address_error::none;
}

tIProcessId get_procid(std::string const& address, unsigned short default_port) {
    fmt_dbg log("AutoTransport");
    std::string host;
    tIProcessId id;
    id.port = default_port;
    // An empty host is the resolver's to refuse, with the name it was given.
    address_error const error = parse_host_port(address, default_port, host, id.port);
    if (error != address_error::none && error != address_error::empty_host)
        throw bad_address("Bad address [" + address + "]: " + address_error_text(error), error);
    try {
        id.address = get_iaddr(host);
    } catch (...) {
        log.fmt_verbose("cannot resolve [%1%]", host);
        throw;
    }
    log.fmt_verbose("resolved [%1%/%2%]->[%3%]", address, default_port, addr_as_string(id));
    return id;
}

void get_procid(std::string const& address, std::string& host, std::vector<unsigned short>& ports) {
    if (is_ipv6_form(address)) throw bad_address(ipv6_address_e, address_error::ipv6);
    std::string::size_type colon = address.find(':');
    if (colon == std::string::npos) throw bad_address(get_procid_e, address_error::bad_port);
    std::vector<std::string> tokens;
    // Blanks and commas both separate ports: "h:80, 443" yields 80 and 443.
    get_tokens(&tokens, address.substr(colon + 1), " ,");
    if (tokens.empty()) throw bad_address(get_procid_e, address_error::bad_port);
    std::vector<unsigned short> read;
    for (std::string const& token : tokens) {
        unsigned short port = 0;
        if (!parse_port(token, port))
            throw bad_address(std::string(get_procid_e) + ": port " + token +
                                  " is not a number from 1 to 65535",
                              address_error::bad_port);
        read.push_back(port);
    }
    // Host and ports are written only after every token has passed, so a refusal part way leaves
    // both as they were.
    host = address.substr(0, colon);
    ports.insert(ports.end(), read.begin(), read.end());
}

void unpack_search_params(std::map<std::string, std::string>& options, std::string const& text) {
    try {
        // insert leaves a key already in options with its value.
        for (auto const& pair : cgi_parse_param(text, '&', '=')) options.insert(pair);
    } catch (...) {
        // the merge ends here; what was added stays
    }
}

void import_connect_options(std::map<std::string, std::string>&) {}

void error_conn_link(std::string const&, long) {}

} // namespace rulo

// AF_INET in the hints limits results to IPv4, so the first entry's address is a sockaddr_in;
// ntohl turns it into the host order that tIProcessId keeps.
int getAddrFromName(char const* name, unsigned int* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return -1;
    *address = ntohl(reinterpret_cast<sockaddr_in const*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return 0;
}
