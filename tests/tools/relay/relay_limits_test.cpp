// What one peer address may take of the relay: the accounting on its own,
// then the real relay with a stranger at 127.0.0.2 pressing on each limit
// while a desk and a customer at 127.0.0.1 still get their codes.
#include "tests/tools/relay/abusive_peer.h"
#include "tests/tools/relay/relay_helpers.h"
#include "tools/relay/address_limits.h"

#include <functional>

using namespace relay_test;
using relay::address_limits;
using test_support::relay_process;

TEST(RelayLimits, EachAddressHasItsOwnBudgetsOverASlidingWindow) {
    for (auto [peer, key] : {std::pair{"10.1.2.3:45", "10.1.2.3"},
                             {"tunnel:10.1.2.3:80", "10.1.2.3"},
                             {"2001:db8:1:2:3:4:5:6:443", "2001:db8:1:2::/64"},
                             {"::ffff:10.1.2.3:4", "10.1.2.3"}})
        EXPECT_EQ(address_limits::key_of(peer), key);
    address_limits l({2, 2, 3, 2, 100, std::chrono::seconds(60)});
    auto const t = [t0 = std::chrono::steady_clock::now()](int s) { return t0 + std::chrono::seconds(s); };
    struct step {
        std::function<bool()> does;
        bool expect;
    } const steps[] = {
        {[&] {
             return l.admit_connection(1, "a") && l.admit_connection(2, "a") && !l.admit_connection(3, "a");
         },
         true},
        {[&] { return l.release_connection(1), l.admit_connection(4, "a") && l.admit_connection(5, "b"); },
         true},
        {[&] { return !l.try_create("a", t(0)) && (l.session_opened("s1", "a"), !l.try_create("a", t(1))); },
         true},
        {[&] { return l.session_opened("s2", "a"), !l.try_create("a", t(2)); }, false}, // two open
        {[&] { return l.session_ended("s1"), !l.try_create("a", t(3)); }, true},
        {[&] { return l.session_ended("s2"), !l.try_create("a", t(4)); }, false}, // three in the window
        {[&] { return !l.try_create("a", t(60)); }, true},                        // the first has left it
        {[&] { return l.wrong_code("a", t(10)), l.wrong_code("a", t(20)), !l.try_code("a", t(69)); }, false},
        {[&] { return !l.try_code("b", t(30)) && !l.try_code("a", t(70)); }, true},
        {[&] { return l.admit_log("a", 80, t(0)) && l.admit_log("a", 80, t(0)); }, true},
        {[&] { return l.admit_log("a", 80, t(0)); }, false}, // past 100 bytes
        {[&] { return l.sweep(t(59)).empty() && l.admit_log("b", 80, t(0)); }, true},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(steps[i].does(), steps[i].expect) << "step " << i;
    // The held log is reported once its window is over.
    auto held = l.sweep(t(60));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].key + " " + std::to_string(held[0].lines) + " " + std::to_string(held[0].bytes),
              "a 1 80");
}

// Each row: the relay's limits and what the stranger does against them;
// then a desk at 127.0.0.1 must still get a code.
TEST(RelayLimits, OneAddressCannotTakeWhatTheOthersNeed) {
    struct row {
        std::vector<std::string> options;
        std::function<void(relay_process&, abusive_peer&)> abuse;
    } const rows[] = {
        {{"--address-connections", "4", "--first-frame-timeout", "1"},
         [](relay_process& relay, abusive_peer& stranger) {
             EXPECT_EQ(stranger.hold_heads(8), 4u); // the others refused
             EXPECT_EQ(stranger.wait_heads_closed(30s), 8u);
             EXPECT_NE(relay.wait_log({"\"refused\"", "too many connections"}), "");
             EXPECT_NE(relay.wait_log({"\"close\"", "no frame in time"}), "");
         }},
        {{"--address-sessions", "2", "--address-creates", "3"},
         [](relay_process&, abusive_peer& stranger) {
             auto desk = stranger.caller();
             std::string close;
             rulo_packet_push(close, 41LL);
             EXPECT_NE(desk->create(), "");
             EXPECT_NE(desk->create(), "");
             EXPECT_EQ(desk->create(), ""); // two open
             EXPECT_TRUE(desk->call(close));
             EXPECT_NE(desk->create(), "");
             EXPECT_EQ(desk->create(), ""); // three made in the window
         }},
        {{"--log-field", "64", "--address-log", "16384"},
         [](relay_process& relay, abusive_peer& stranger) {
             EXPECT_EQ(stranger.hold_heads(1, "Connection-Target: " + std::string(15000, 't') + "\r\n"), 1u);
             EXPECT_NE(relay.wait_log({"\"handshake\"", "\"target_length\":15000"}), "");
             auto caller = stranger.caller();
             for (int i = 0; i < 40; ++i) caller->send_call(std::string(100000, 'b'));
             EXPECT_TRUE(caller->call("last"));
             std::string const log = relay.log_text();
             EXPECT_NE(log.find("\"body_length\":100000"), std::string::npos);
             EXPECT_LT(log.size(), 16384u + 8192u);
         }},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.options[0]);
        relay_process relay(r.options);
        abusive_peer stranger(relay.port());
        r.abuse(relay, stranger);
        EXPECT_NE(rpc_caller(relay.port(), "127.0.0.1").create(), "");
    }
}

// Past its wrong codes a guesser learns nothing, not even of a code that
// waits; a customer elsewhere who mistypes twice still joins.
TEST(RelayLimits, WrongCodesAreAnsweredAFewTimesPerWindow) {
    relay_process relay({"--address-wrong-codes", "3"});
    rpc_caller desk(relay.port(), "127.0.0.1"), customer(relay.port(), "127.0.0.1");
    std::string const code = desk.create(), wrong = code == "123456789" ? "987654321" : "123456789";
    abusive_peer stranger(relay.port());
    auto guesser = stranger.caller();
    for (auto [who, tried, answer] : {std::tuple{guesser.get(), wrong, no_such_code},
                                      {guesser.get(), wrong, no_such_code},
                                      {guesser.get(), wrong, no_such_code},
                                      {guesser.get(), wrong, unavailable},
                                      {guesser.get(), code, unavailable},
                                      {&customer, wrong, no_such_code},
                                      {&customer, wrong, no_such_code},
                                      {&customer, code, 0LL}})
        EXPECT_EQ(who->join(tried), answer) << tried;
}
