// What one peer address may take of the relay: the accounting on its own
// (addresses, sliding windows, the log budget), then the real relay with a
// stranger at 127.0.0.2 pressing on each limit while a desk and a customer
// at 127.0.0.1 still get their codes and sessions.
#include "tests/tools/relay/abusive_peer.h"
#include "tests/tools/relay/relay_helpers.h"
#include "tools/relay/address_limits.h"

#include <gtest/gtest.h>

#include <functional>

using namespace relay_test;
using relay::address_limits;
using test_support::relay_process;

TEST(RelayLimits, AddressesCountByTheirIpAndIpv6ByItsSlash64) {
    struct row {
        char const* peer;
        char const* key;
    } const rows[] = {
        {"10.1.2.3:4567", "10.1.2.3"},
        {"tunnel:10.1.2.3:80", "10.1.2.3"},
        {"2001:db8:1:2:3:4:5:6:443", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9:443", "2001:db8:1:2::/64"},
        {"::ffff:10.1.2.3:443", "10.1.2.3"},
        {"?", "?"},
    };
    for (auto const& r : rows) EXPECT_EQ(address_limits::key_of(r.peer), r.key) << r.peer;
}

TEST(RelayLimits, EachAddressHasItsOwnBudgetsOverASlidingWindow) {
    using namespace std::chrono;
    address_limits limits({2, 2, 3, 2, 100, 60s});
    auto const t0 = steady_clock::now();
    enum op { connect, release, create, end, try_code, wrong, log };
    struct step {
        int second;
        op what;
        char const* address;
        int arg; // connection id, session number or log bytes
        bool expect;
    } const steps[] = {
        {0, connect, "a", 1, true},    {0, connect, "a", 2, true},   {0, connect, "a", 3, false},
        {0, connect, "b", 4, true},    {0, release, "a", 1, true},   {0, connect, "a", 5, true},
        {0, create, "a", 1, true},     {1, create, "a", 2, true},    {2, create, "a", 3, false}, // two open
        {3, end, "a", 1, true},        {3, create, "a", 3, true},    {4, end, "a", 2, true},
        {4, create, "a", 4, false},    {60, create, "a", 4, true}, // the first create left the window
        {0, try_code, "a", 0, true},   {10, wrong, "a", 0, true},    {20, wrong, "a", 0, true},
        {30, try_code, "a", 0, false}, {30, try_code, "b", 0, true}, {69, try_code, "a", 0, false},
        {70, try_code, "a", 0, true},  {0, log, "a", 80, true},      {0, log, "a", 80, true},
        {0, log, "a", 80, false},      {0, log, "b", 80, true},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(testing::Message() << "step at " << s.second << "s, op " << s.what << " arg " << s.arg);
        auto const at = t0 + seconds(s.second);
        std::string const sid = "sid" + std::to_string(s.arg);
        bool got = true;
        switch (s.what) {
        case connect:
            got = limits.admit_connection(static_cast<std::uint64_t>(s.arg), s.address);
            break;
        case release:
            limits.release_connection(static_cast<std::uint64_t>(s.arg));
            break;
        case create:
            got = limits.admit_create(s.address, at);
            if (got) limits.session_opened(sid, s.address);
            break;
        case end:
            limits.session_ended(sid);
            break;
        case try_code:
            got = limits.may_try_code(s.address, at);
            break;
        case wrong:
            limits.wrong_code(s.address, at);
            break;
        case log:
            got = limits.admit_log(s.address, static_cast<std::size_t>(s.arg), at);
            break;
        }
        EXPECT_EQ(got, s.expect);
    }
    // The held log is reported once the window is over, and only then.
    EXPECT_TRUE(limits.sweep(t0 + 59s).empty());
    auto held = limits.sweep(t0 + 60s);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].key, "a");
    EXPECT_EQ(held[0].lines, 1u);
    EXPECT_EQ(held[0].bytes, 80u);
    EXPECT_TRUE(limits.admit_log("a", 80, t0 + 61s));
}

// Each row: the relay's limits, what the stranger at 127.0.0.2 does against
// them; then a desk at 127.0.0.1 must still get a code.
TEST(RelayLimits, OneAddressCannotTakeWhatTheOthersNeed) {
    struct row {
        char const* name;
        std::vector<std::string> options;
        std::function<void(relay_process&, abusive_peer&)> abuse;
    } const rows[] = {
        {"silent connections past the cap are refused, those within it dropped",
         {"--address-connections", "4", "--first-frame-timeout", "1"},
         [](relay_process& relay, abusive_peer& stranger) {
             EXPECT_EQ(stranger.hold_heads(8), 4u);
             EXPECT_EQ(stranger.wait_heads_closed(30s), 8u);
             EXPECT_NE(relay.wait_log({"\"refused\"", "too many connections"}), "");
             EXPECT_NE(relay.wait_log({"\"close\"", "no frame in time"}), "");
         }},
        {"sessions open and made per window",
         {"--address-sessions", "2", "--address-creates", "3"},
         [](relay_process&, abusive_peer& stranger) {
             auto desk = stranger.caller();
             EXPECT_NE(create_code(*desk), "");
             EXPECT_NE(create_code(*desk), "");
             EXPECT_EQ(create_code(*desk), ""); // two open
             std::string close;
             rulo_packet_push(close, 41LL);
             EXPECT_EQ(error_of(desk->call(close).value_or("")), 0);
             EXPECT_NE(create_code(*desk), "");
             EXPECT_EQ(create_code(*desk), ""); // three made in the window
         }},
        {"large fields and bodies are cut, and the address's log is bounded",
         {"--log-field", "64", "--address-log", "16384"},
         [](relay_process& relay, abusive_peer& stranger) {
             EXPECT_EQ(stranger.hold_heads(1, "Connection-Target: " + std::string(15000, 't') + "\r\n"), 1u);
             EXPECT_NE(relay.wait_log({"\"handshake\"", "\"target_length\":15000"}), "");
             auto caller = stranger.caller();
             for (int i = 0; i < 40; ++i) caller->send_call(std::string(100000, 'b'));
             EXPECT_TRUE(caller->call("last").has_value());
             std::string const log = relay.log_text();
             EXPECT_NE(log.find("\"body_length\":100000"), std::string::npos);
             EXPECT_LT(log.size(), 16384u + 8192u);
         }},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        relay_process relay(r.options);
        abusive_peer stranger(relay.port());
        try {
            r.abuse(relay, stranger);
            rpc_caller desk(relay.port(), "127.0.0.1");
            EXPECT_NE(create_code(desk), "");
        } catch (std::exception const& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A guesser learns nothing past its wrong codes of the window, not even of a
// code that waits; a customer elsewhere who mistypes still joins.
TEST(RelayLimits, WrongCodesAreAnsweredAFewTimesPerWindow) {
    relay_process relay({"--address-wrong-codes", "3"});
    rpc_caller desk(relay.port(), "127.0.0.1");
    std::string const code = create_code(desk);
    ASSERT_NE(code, "");
    std::string const wrong = code == "123456789" ? "987654321" : "123456789";
    abusive_peer stranger(relay.port());
    auto guesser = stranger.caller();
    struct row {
        rpc_caller* who;
        std::string code;
        long long answer;
    } const rows[] = {
        {guesser.get(), wrong, no_such_code}, {guesser.get(), wrong, no_such_code},
        {guesser.get(), wrong, no_such_code}, {guesser.get(), wrong, unavailable},
        {guesser.get(), code, unavailable},
    };
    for (auto const& r : rows) EXPECT_EQ(join_by_code(*r.who, r.code), r.answer) << r.code;
    rpc_caller customer(relay.port(), "127.0.0.1");
    EXPECT_EQ(join_by_code(customer, wrong), no_such_code);
    EXPECT_EQ(join_by_code(customer, wrong), no_such_code);
    EXPECT_EQ(join_by_code(customer, code), 0);
}
