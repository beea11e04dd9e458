// What a trusted proxy in front of the relay tells about the connection it
// passes on: the PROXY protocol header it sends before the client's first
// byte, version 1 (one text line) or version 2 (binary), and the address
// ranges whose peers are trusted to send one. Pure functions from bytes to
// values, bounded, keeping "need more" apart from "malformed"; the connection
// code (connection.cpp) feeds them and proxy_header_fuzz.cpp runs them on
// hostile input.
//
// Version 1, one line of at most 107 bytes with its CR LF:
//
//   PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n
//   PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n
//   PROXY UNKNOWN[ anything]\r\n                      (no address: the proxy's own)
//         |proto| source    | destination | sport | dport
//
// Version 2:
//
//   +--------------------------------------+-----+-----+---------+-----------------+
//   | signature 0D0A0D0A000D0A515549540A   | v/c | f/t | length  | addresses, TLVs |
//   | 12 bytes                             | 1   | 1   | 2, BE   | length bytes    |
//   +--------------------------------------+-----+-----+---------+-----------------+
//   v/c: version 2 in the high nibble, command 0 LOCAL or 1 PROXY in the low one
//   f/t: family 0 UNSPEC, 1 INET, 2 INET6, 3 UNIX; transport 0 UNSPEC, 1 STREAM, 2 DGRAM
//   INET:  source 4, destination 4, source port 2, destination port 2 (12 bytes)
//   INET6: source 16, destination 16, ports 2 and 2 (36 bytes)
//   UNIX:  source 108, destination 108 (216 bytes)
//   what follows the addresses up to length is TLVs, skipped.
//
// LOCAL, UNKNOWN, UNSPEC and UNIX name no client address: the connection
// counts for the proxy's own.
#pragma once

#include "tools/relay/wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline constexpr std::size_t max_proxy_v1_line = 107;
// A version 2 header's addresses and TLVs; the protocol allows 65,535, a
// proxy sends a few hundred at most.
inline constexpr std::size_t max_proxy_v2_length = 4096;

struct proxy_header {
    int version = 0;
    bool named = false;      // source and destination hold the client's connection
    std::string source;      // the client's address in canonical text, "192.0.2.1" or "2001:db8::1"
    std::string destination; // the address the client reached at the proxy
    std::uint16_t source_port = 0, destination_port = 0;
    std::size_t size = 0; // bytes of the header, the client's stream follows
};

// One header at the start of data. need_more while what is there may still
// begin one; malformed for anything else (no header, a broken or oversize
// one), with the reason in error.
parse_status parse_proxy_header(std::string_view data, proxy_header& out, std::string& error);
// Whether data begins as a header of either version does: from a peer not
// trusted to send one, it is refused for that reason.
bool looks_like_proxy_header(std::string_view data);

// ADDRESS[/BITS], IPv4 or IPv6; without BITS the one address.
struct address_range {
    bool v6 = false;
    unsigned char bytes[16] = {};
    int bits = 0;
};
std::optional<address_range> parse_address_range(std::string_view text);
// Whether the address (text as the socket reports it; an IPv4 address
// mapped into IPv6 counts as the IPv4 one) lies in the range.
bool range_holds(address_range const& range, std::string const& address);

} // namespace relay
