// A relay behind a reverse proxy: the PROXY protocol header on its own, then
// the real relay with connections from the proxy's address 127.0.0.9 that
// start with a header, and the address cap, where the relay asks before it
// refuses and a refusal says why.
#include "tests/tools/relay/abusive_peer.h"
#include "tests/tools/relay/relay_helpers.h"
#include "tools/relay/proxy_header.h"

#include <thread>

using namespace relay_test;
using relay::parse_status;
using test_support::relay_process;

namespace {

std::string v2(char command, char family, std::string const& rest) {
    return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + command + family + rest;
}

// What a proxy sends for client i at 10.9.0.(i + 1), port 40000 + i, to
// 127.0.0.1:443: a v1 line for even i, v2 bytes for odd i.
std::string header_for(std::size_t i) {
    auto const port = static_cast<unsigned short>(40000 + i);
    if (i % 2 == 0)
        return "PROXY TCP4 10.9.0." + std::to_string(i + 1) + " 127.0.0.1 " + std::to_string(port) +
               " 443\r\n";
    return v2('\x21', '\x11',
              std::string("\0\x0C\x0A\x09\0", 5) + static_cast<char>(i + 1) + std::string("\x7F\0\0\x01", 4) +
                  static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF) + "\x01\xBB");
}

} // namespace

// Vectors written from the PROXY protocol's published description (its
// examples and the longest lines it names), every prefix of them, and broken ones.
TEST(RelayProxy, HeaderVectors) {
    auto constexpr ok = parse_status::ok, bad = parse_status::malformed;
    std::string const ones(16, '\xFF'), all_f = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                        inet_zeros = std::string("\0\x0C", 2) + std::string(12, '\0');
    struct row {
        char const* what;
        std::string bytes;
        parse_status status;
        std::string source = ""; // "address port", "" when no client is named
        std::size_t size = 0;
    } const rows[] = {
        {"v1 TCP4", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nMUXV2", ok, "192.168.0.1 56324", 47},
        {"v1 longest TCP4", "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", ok,
         "255.255.255.255 65535", 56},
        {"v1 longest TCP6", "PROXY TCP6 " + all_f + " " + all_f + " 65535 65535\r\n", ok, all_f + " 65535",
         104},
        {"v1 TCP6 canonical", "PROXY TCP6 2001:DB8:0:0::1 2001:db8::2 4242 443\r\n", ok, "2001:db8::1 4242",
         49},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ok, "", 15},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN " + all_f + " " + all_f + " 65535 65535\r\n", ok, "",
         107},
        {"v2 PROXY INET",
         v2('\x21', '\x11', std::string("\0\x0C\xC0\0\x02\x01\xC6\x33\x64\x02\xDC\x04\x01\xBB", 14)), ok,
         "192.0.2.1 56324", 28},
        {"v2 PROXY INET6 with a TLV",
         v2('\x21', '\x21',
            std::string("\0\x29\x20\x01\x0d\xb8", 6) + std::string(11, '\0') + "\x07" + ones +
                std::string("\x10\x92\x01\xBB\x04\0\x02xy", 9)),
         ok, "2001:db8::7 4242", 57},
        {"v2 LOCAL", v2('\x20', '\x00', std::string("\0\0", 2)), ok, "", 16},
        {"v2 LOCAL with addresses", v2('\x20', '\x11', std::string("\0\x0C", 2) + std::string(12, '\x01')),
         ok, "", 28},
        {"v2 UNSPEC", v2('\x21', '\x00', std::string("\0\0", 2)), ok, "", 16},
        {"v2 UNIX", v2('\x21', '\x31', std::string("\0\xD8", 2) + std::string(216, '\0')), ok, "", 232},
        {"no header", "MUXV2 / HTTP/1.0\r\n\r\n", bad},
        {"TLS first", "\x16\x03\x01", bad},
        {"v1 lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", bad},
        {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", bad},
        {"v1 TCP5", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", bad},
        {"v1 v6 address as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", bad},
        {"v1 port too large", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", bad},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n", bad},
        {"v1 NUL after an address", std::string("PROXY TCP4 1.2.3.4\0x 5.6.7.8 1 2\r\n", 34), bad},
        {"v1 LF inside the line", "PROXY UNKNOWN \n\r\n", bad},
        {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", bad},
        {"v1 a word short", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", bad},
        {"v1 a word more", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", bad},
        {"v1 oversize", "PROXY UNKNOWN " + std::string(100, 'x'), bad},
        {"v2 version 1", v2('\x11', '\x11', inet_zeros), bad},
        {"v2 command 2", v2('\x22', '\x11', inet_zeros), bad},
        {"v2 family 4", v2('\x21', '\x41', inet_zeros), bad},
        {"v2 INET shorter than its addresses",
         v2('\x21', '\x11', std::string("\0\x0B", 2) + std::string(11, '\0')), bad},
        {"v2 INET over UDP", v2('\x21', '\x12', inet_zeros), bad},
        {"v2 oversize", v2('\x21', '\x11', std::string("\x10\x01", 2)), bad},
    };
    for (auto const& r : rows) {
        relay::proxy_header h;
        std::string error;
        EXPECT_EQ(relay::parse_proxy_header(r.bytes, h, error), r.status) << r.what << ": " << error;
        if (r.status != parse_status::ok) continue;
        EXPECT_EQ(h.named ? h.source + " " + std::to_string(h.source_port) : "", r.source) << r.what;
        EXPECT_EQ(h.size, r.size) << r.what;
        // Every prefix of a header needs more: a connection may get it a byte at a time.
        for (std::size_t n = 0; n < r.size; ++n)
            EXPECT_EQ(relay::parse_proxy_header(r.bytes.substr(0, n), h, error), parse_status::need_more)
                << r.what << " cut at " << n;
    }
}

// A range holds its own addresses and no others; a v4 range holds the
// v4-mapped v6 form, a v6 range never a v4 address. A null address: the range
// itself is refused.
TEST(RelayProxy, TrustedRanges) {
    struct row {
        std::string range;
        char const* address;
        bool holds;
    } const rows[] = {
        {"127.0.0.9", "127.0.0.9", true},
        {"127.0.0.9", "127.0.0.8", false},
        {"10.0.0.0/8", "10.200.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.0.2.128/25", "192.0.2.200", true},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"2001:db8::/32", "2001:db8:5::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::/0", "10.0.0.1", false},
        {"", nullptr, false},
        {"10.0.0.0/33", nullptr, false},
        {"::/129", nullptr, false},
        {"10.0.0.0/", nullptr, false},
        {"10.0.0.0/a", nullptr, false},
        {"example.org", nullptr, false},
        {"10.0.0.0/-1", nullptr, false},
        {std::string("10.0.0.1\0", 9), nullptr, false},
    };
    for (auto const& r : rows) {
        auto range = relay::parse_address_range(r.range);
        if (!r.address) {
            EXPECT_FALSE(range) << r.range;
            continue;
        }
        ASSERT_TRUE(range) << r.range;
        EXPECT_EQ(relay::range_holds(*range, r.address), r.holds) << r.range << " " << r.address;
    }
}

// Many people behind one proxy: each counts for the address its header
// names, so limits far below their number hold them all; the relay logs
// both addresses. A PROXY header from a peer it does not trust is refused.
TEST(RelayProxy, ATrustedProxyNamesTheAddressEachConnectionCountsFor) {
    relay_process relay({"--trusted-proxy", "127.0.0.9", "--trusted-proxy", "2001:db8::/64",
                         "--address-connections", "2", "--address-creates", "1"});
    std::size_t const people = 24;
    std::vector<std::unique_ptr<rpc_caller>> desks;
    for (std::size_t i = 0; i < people; ++i)
        desks.push_back(std::make_unique<rpc_caller>(relay.port(), "127.0.0.9", header_for(i)));
    for (auto& d : desks) EXPECT_NE(d->create(), "");
    EXPECT_NE(relay.wait_log({"\"accept\"", "\"peer\":\"10.9.0.24:40023\"", "\"proxy\":\"127.0.0.9:"}), "");

    std::string const head = "MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\n\r\n";
    struct row {
        char const *why, *source;
        std::string bytes;
        int status;
        std::vector<std::string> log; // {} when the log is not looked at
    } const heads[] = {
        {"a tunnel leg through the proxy counts for the address named too",
         "127.0.0.9",
         header_for(people) + "GET /webaccess/0a0b HTTP/1.1\r\nHost: relay\r\n\r\n",
         200,
         {"\"tunnel-open\"", "\"peer\":\"10.9.0.25:40024\""}},
        {"straight to the relay, not through the proxy, the header is a bad head",
         "127.0.0.1",
         "PROXY TCP4 10.9.0.1 127.0.0.1 1 443\r\n" + head,
         400,
         {"\"bad-head\"", "\"reason\":\"PROXY header from an untrusted peer\""}},
        {"from the proxy, a connection without its header is not taken for the proxy's",
         "127.0.0.9",
         head,
         400,
         {"\"bad-head\"", "no PROXY header from a trusted proxy"}},
    };
    for (auto const& h : heads) {
        mux_client c(relay.port(), false, "", h.source);
        c.send_raw(h.bytes);
        auto r = c.read_reply();
        ASSERT_TRUE(r) << h.why;
        EXPECT_EQ(r->status, h.status) << h.why;
        EXPECT_TRUE(h.log.empty() || relay.wait_log(h.log) != "") << h.why;
    }
    // The proxy's own connection (a v2 LOCAL) counts for the proxy.
    EXPECT_NE(rpc_caller(relay.port(), "127.0.0.9", v2('\x20', '\x00', std::string("\0\0", 2))).create(), "");
    EXPECT_NE(relay.wait_log({"\"accept\"", "\"peer\":\"127.0.0.9:", "\"proxy\":\"127.0.0.9:"}), "");
}

// At its cap an address's connections that stay silent lose their place to
// a newcomer within a few seconds; one that answers keeps its place; a
// newcomer for whom nothing frees is told which limit and when to try again.
TEST(RelayProxy, AtTheCapTheSilentAreAskedAndTheRefusedAreTold) {
    relay_process relay({"--address-connections", "2"});
    {
        // Two that cannot be asked and are not silent for long yet: the newcomer is refused, in words.
        abusive_peer stranger(relay.port());
        EXPECT_EQ(stranger.hold_heads(2), 2u);
        // A tunnel leg is answered the same way.
        for (char const* bytes : {"MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\n\r\n",
                                  "GET /webaccess/00 HTTP/1.1\r\nHost: relay\r\n\r\n"}) {
            mux_client newcomer(relay.port(), false, "", "127.0.0.2");
            newcomer.send_raw(bytes);
            auto r = newcomer.read_reply();
            ASSERT_TRUE(r) << bytes;
            EXPECT_EQ(r->status, 503);
            EXPECT_EQ(r->fields["Retry-After"], "30");
            EXPECT_EQ(
                r->fields["Refusal"],
                "Your network address already has 2 connections open to this server, the most it allows "
                "(everyone who shares the address counts). Please try again in 30 seconds.");
            EXPECT_EQ(r->fields["Connection"], "close");
            EXPECT_TRUE(newcomer.wait_closed());
        }
        EXPECT_NE(relay.wait_log({"\"refused\"", "too many connections from the address", "\"retry\":30"}),
                  "");
    }
    rpc_caller answering(relay.port(), "127.0.0.2"), silent(relay.port(), "127.0.0.2");
    std::atomic<bool> admitted{false};
    std::thread answers([&] { answering.answer_questions([&] { return admitted.load(); }); });
    // The newcomer comes again until a place frees: the first tries come
    // before the two have been silent long enough to be asked.
    auto const start = std::chrono::steady_clock::now();
    std::unique_ptr<rpc_caller> newcomer;
    while (!newcomer && std::chrono::steady_clock::now() - start < 30s) {
        try {
            newcomer = std::make_unique<rpc_caller>(relay.port(), "127.0.0.2");
        } catch (std::exception const&) {
            std::this_thread::sleep_for(100ms); // the pace of a client trying again
        }
    }
    admitted = true;
    answers.join();
    ASSERT_TRUE(newcomer);
    EXPECT_NE(newcomer->create(), "");
    EXPECT_TRUE(silent.c->wait_closed());
    EXPECT_NE(answering.create(), ""); // kept its place
    EXPECT_NE(relay.wait_log({"\"close\"", "no answer at the address's connection cap"}), "");
    EXPECT_NE(relay.wait_log({"\"address-answer\"", "\"answered\":1", "\"closed\":1"}), "");
}
