/*
 * Reads the PROXY protocol header that a trusted proxy puts before a client's bytes, and checks
 * whether an address lies in a configured range. parse_proxy_header takes the bytes received so
 * far and looks at their first bytes to pick the binary form or the text form. It answers
 * need_more until the whole header has arrived, malformed with a reason in error, or ok. On ok,
 * out.size gives how many bytes to skip, and out.named tells whether a client address was filled
 * in. parse_address_range and range_holds work together: the first reads a --trusted-proxy value
 * once, and the second tests each peer address against it.
 */
#include "tools/relay/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace relay {

namespace {

constexpr char v1_start[] = "PROXY ";
constexpr unsigned char v2_signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t v2_fixed = 16;

// data is the start of what (need more) or begins with it (true).
bool starts(std::string_view data, std::string_view what, bool& partial) {
    std::size_t const n = std::min(data.size(), what.size());
    if (data.substr(0, n) != what.substr(0, n)) return false;
    partial = n < what.size();
    return true;
}

std::string address_text(int family, void const* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// A decimal port: 1-5 digits, no leading zero but "0" itself, at most 65535.
bool read_port(std::string_view s, std::uint16_t& out) {
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// An address of the family in canonical text; false when it is none.
bool read_address(std::string_view s, int family, std::string& out) {
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return false;
    std::string const text(s);
    unsigned char bytes[16];
    if (::inet_pton(family, text.c_str(), bytes) != 1) return false;
    out = address_text(family, bytes);
    return true;
}

parse_status fail(std::string& error, char const* reason) {
    error = reason;
    return parse_status::malformed;
}

parse_status parse_v1(std::string_view data, proxy_header& out, std::string& error) {
    // Only the first max_proxy_v1_line bytes are searched for CR LF, so a peer cannot make the
    // search run over everything it sends.
    std::size_t const end = data.substr(0, max_proxy_v1_line).find("\r\n");
    if (end == std::string_view::npos) {
        if (data.size() >= max_proxy_v1_line) return fail(error, "PROXY line longer than 107 bytes");
        if (data.find('\n') != std::string_view::npos) return fail(error, "PROXY line without CR LF");
        return parse_status::need_more;
    }
    if (data.substr(0, end).find('\n') != std::string_view::npos)
        return fail(error, "PROXY line without CR LF");
    // Skips the six bytes of "PROXY ". The words run up to the CR LF, which is not included.
    std::string_view rest = data.substr(6, end - 6);
    std::string_view words[6];
    std::size_t count = 0;
    while (count < 6) {
        std::size_t const space = rest.find(' ');
        words[count++] = rest.substr(0, space);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
        // UNKNOWN may be followed by anything up to the line's end.
        if (count == 1 && words[0] == "UNKNOWN") break;
    }
    out = {};
    out.version = 1;
    out.size = end + 2;
    if (words[0] == "UNKNOWN") return parse_status::ok;
    int family = 0;
    if (words[0] == "TCP4")
        family = AF_INET;
    else if (words[0] == "TCP6")
        family = AF_INET6;
    else
        return fail(error, "PROXY line with an unknown protocol");
    // A good line, "PROXY TCP4 A B 1000 443\r\n", splits into exactly five words. A sixth word, or
    // a trailing blank that leaves an empty sixth word, fails here.
    if (count != 5 || rest.find(' ') != std::string_view::npos)
        return fail(error, "PROXY line not of five words");
    if (!read_address(words[1], family, out.source) || !read_address(words[2], family, out.destination))
        return fail(error, "PROXY line with a bad address");
    if (!read_port(words[3], out.source_port) || !read_port(words[4], out.destination_port))
        return fail(error, "PROXY line with a bad port");
    out.named = true;
    return parse_status::ok;
}

parse_status parse_v2(std::string_view data, proxy_header& out, std::string& error) {
    if (data.size() < v2_fixed) return parse_status::need_more;
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    unsigned const version = byte(12) >> 4, command = byte(12) & 0xF;
    unsigned const family = byte(13) >> 4, transport = byte(13) & 0xF;
    // The two length bytes are big-endian: 0x00 then 0x0C gives 12 bytes after the 16 fixed ones.
    std::size_t const length = static_cast<std::size_t>(byte(14)) << 8 | byte(15);
    if (version != 2) return fail(error, "PROXY v2 header of another version");
    if (command > 1) return fail(error, "PROXY v2 header with an unknown command");
    if (family > 3 || transport > 2) return fail(error, "PROXY v2 header with an unknown family");
    if (length > max_proxy_v2_length) return fail(error, "PROXY v2 header longer than 4096 bytes");
    // Indexed by family; the length must be at least the entry for the family.
    static constexpr std::size_t address_size[] = {0, 12, 36, 216};
    if (length < address_size[family]) return fail(error, "PROXY v2 header shorter than its addresses");
    // The address block is read only once the whole header has arrived. Any bytes past the
    // addresses count in size and are skipped unread.
    if (data.size() < v2_fixed + length) return parse_status::need_more;
    out = {};
    out.version = 2;
    out.size = v2_fixed + length;
    // LOCAL (the proxy's own health check), UNSPEC and UNIX name no client.
    if (command == 0 || family == 0 || family == 3) return parse_status::ok;
    if (transport != 1) return fail(error, "PROXY v2 header of a transport other than TCP");
    unsigned char const* p = reinterpret_cast<unsigned char const*>(data.data()) + v2_fixed;
    int const af = family == 1 ? AF_INET : AF_INET6;
    std::size_t const a = family == 1 ? 4 : 16;
    out.source = address_text(af, p);
    out.destination = address_text(af, p + a);
    // Ports follow both addresses, big-endian. For IPv4 the source port is p[8] and p[9].
    out.source_port = static_cast<std::uint16_t>(p[2 * a] << 8 | p[2 * a + 1]);
    out.destination_port = static_cast<std::uint16_t>(p[2 * a + 2] << 8 | p[2 * a + 3]);
    out.named = true;
    return parse_status::ok;
}

} // namespace

parse_status parse_proxy_header(std::string_view data, proxy_header& out, std::string& error) {
    if (data.empty()) return parse_status::need_more;
    bool partial = false;
    std::string_view const sig(reinterpret_cast<char const*>(v2_signature), sizeof v2_signature);
    // The binary signature is tested first, and a partial match of either form waits for more. For
    // example, "GET " is malformed, while "PRO" needs more.
    if (starts(data, sig, partial)) return partial ? parse_status::need_more : parse_v2(data, out, error);
    if (starts(data, v1_start, partial))
        return partial ? parse_status::need_more : parse_v1(data, out, error);
    return fail(error, "no PROXY header from a trusted proxy");
}

// Needs the whole prefix: shorter data is never taken for a header.
bool looks_like_proxy_header(std::string_view data) {
    std::string_view const v2(reinterpret_cast<char const*>(v2_signature), sizeof v2_signature);
    return data.substr(0, sizeof v1_start - 1) == v1_start || data.substr(0, v2.size()) == v2;
}

std::optional<address_range> parse_address_range(std::string_view text) {
    address_range r;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t const slash = text.find('/');
    std::string const address(text.substr(0, slash));
    if (::inet_pton(AF_INET, address.c_str(), r.bytes) == 1)
        r.v6 = false;
    else if (::inet_pton(AF_INET6, address.c_str(), r.bytes) == 1)
        r.v6 = true;
    else
        return std::nullopt;
    int const width = r.v6 ? 128 : 32;
    // With no slash, the range covers one address: 32 bits for IPv4, 128 for IPv6.
    r.bits = width;
    if (slash != std::string_view::npos) {
        std::string_view const bits = text.substr(slash + 1);
        if (bits.empty() || bits.size() > 3 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // At most three digits, so stoi cannot overflow. A value above the family's width is
        // refused on the next line.
        r.bits = std::stoi(std::string(bits));
        if (r.bits > width) return std::nullopt;
    }
    return r;
}

bool range_holds(address_range const& range, std::string const& address) {
    unsigned char bytes[16] = {};
    bool v6 = false;
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        v6 = false;
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        v6 = true;
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // An IPv4-mapped IPv6 address is compared as the IPv4 address in its last four bytes, so
        // it matches an IPv4 range.
        if (std::memcmp(bytes, mapped, 12) == 0) {
            std::memmove(bytes, bytes + 12, 4);
            v6 = false;
        }
    } else {
        return false;
    }
    if (v6 != range.v6) return false;
    int const whole = range.bits / 8, rest = range.bits % 8;
    if (std::memcmp(bytes, range.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    // With 20 bits there are 2 whole bytes to compare, and the third byte is masked to its top 4
    // bits (0xF0).
    unsigned const mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (bytes[whole] & mask) == (range.bytes[whole] & mask);
}

} // namespace relay
