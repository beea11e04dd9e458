// What one peer address may take of the relay: the accounting on its own,
// then the real relay with a stranger at 127.0.0.2 pressing on each limit
// while a desk and a customer at 127.0.0.1 still get their codes, the words
// a refused call carries, and an office of 100 at 127.0.0.3.
#include "tests/tools/relay/abusive_peer.h"
#include "tests/tools/relay/relay_helpers.h"
#include "tools/relay/address_limits.h"

#include "tests/support/shell.h"

#include <algorithm>
#include <functional>
#include <regex>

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
        // The default budget: a stream of calls, then 200 heads of 16 KB, add at most 1 MiB of log.
        {{"--address-window", "60"},
         [](relay_process& relay, abusive_peer& stranger) {
             auto caller = stranger.caller();
             for (int i = 0; i < 2000; ++i) caller->send_call(std::string(1024, 'b'));
             EXPECT_TRUE(caller->call("last"));
             EXPECT_EQ(stranger.hold_heads(200, "Connection-Target: " + std::string(16000, 't') + "\r\n"),
                       200u);
             EXPECT_LT(relay.log_text().size(), 1024u * 1024u);
         }},
        {{"--address-tunnels", "2"},
         [](relay_process& relay, abusive_peer&) {
             // Each tunnel opened with a new path and left at once keeps its place for the idle time.
             auto const open = [&](std::string const& source, int i) {
                 mux_client leg(relay.port(), false, "", source);
                 leg.send_raw("GET /webaccess/" + source + std::to_string(i) + " HTTP/1.1\r\n\r\n");
                 return leg.read_reply().value_or(reply{});
             };
             EXPECT_EQ(open("127.0.0.2", 1).status + open("127.0.0.2", 2).status, 400);
             EXPECT_EQ(open("127.0.0.2", 3).fields["Refusal"],
                       "Your network address already has 2 HTTP tunnels open to this server, the most it "
                       "allows (everyone who shares the address counts). Please try again in 60 seconds.");
             EXPECT_NE(relay.wait_log({"\"refused\"", "too many tunnels from the address"}), "");
             EXPECT_EQ(open("127.0.0.1", 1).status, 200);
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

// 0 is no limit for every option; the wait a refusal names is when the
// oldest counted event leaves the window (its words are checked whole in
// ACallRefusedByALimitSaysWhichAndWhen); the connections of one address
// stay below the descriptors the relay holds; values that cannot work stop
// the relay at start with the reason.
TEST(RelayLimits, OptionValuesAndTheWaitARefusalNames) {
    auto const t = [t0 = std::chrono::steady_clock::now()](int s) { return t0 + std::chrono::seconds(s); };
    address_limits none({0, 0, 0, 0, 0, std::chrono::seconds(60)});
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(none.admit_connection(static_cast<std::uint64_t>(i), "a"));
        ASSERT_FALSE(none.try_create("a", t(0)));
        none.session_opened("s" + std::to_string(i), "a");
        none.wrong_code("a", t(0));
        ASSERT_FALSE(none.try_code("a", t(0)));
        ASSERT_TRUE(none.admit_log("a", 100000, t(0)));
    }
    address_limits no_window({1, 1, 1, 1, 1, std::chrono::seconds(0)});
    EXPECT_FALSE(no_window.try_create("a", t(0)) || no_window.try_create("b", t(0)));
    no_window.wrong_code("a", t(0));
    EXPECT_FALSE(no_window.try_code("a", t(0)));

    address_limits l({0, 0, 2, 2, 0, std::chrono::seconds(60)});
    EXPECT_FALSE(l.try_create("a", t(0)) || l.try_create("a", t(10)));
    auto const create = l.try_create("a", t(25));
    EXPECT_EQ(create.which, relay::refusal::limit::creates);
    EXPECT_EQ(create.retry_after, std::chrono::seconds(35));
    l.wrong_code("a", t(5));
    l.wrong_code("a", t(20));
    EXPECT_EQ(l.try_code("a", std::chrono::steady_clock::time_point(t(30)) + std::chrono::milliseconds(500))
                  .retry_after,
              std::chrono::seconds(35)); // 34.5 s, rounded up

    struct fit_row {
        std::size_t connections;
        bool given;
        std::size_t descriptors;
        std::size_t after;
        std::string error, lowered;
    } const fits[] = {
        {1000, false, 20000, 1000, "", ""},
        {1000, false, 2064, 1000, "", ""},
        // A default is lowered to half of what is left: the other half stays for the other addresses.
        {1000, false, 1024, 480, "", "lowered from its default 1000 to 480"},
        {1000, false, 256, 96, "", "a hard limit of 2064 keeps the default"},
        {1000, true, 512, 1000, "give at most 448", ""},
        {0, true, 512, 0, "", ""}, // no limit, as asked
        {448, true, 512, 448, "", ""},
    };
    for (auto const& f : fits) {
        relay::address_limit_options o;
        o.connections = f.connections;
        o.connections_given = f.given;
        auto const fit = relay::fit_descriptors(o, f.descriptors);
        EXPECT_EQ(o.connections, f.after) << f.connections << " " << f.descriptors;
        for (auto [said, expected] : {std::pair{fit.refused, f.error}, {fit.lowered, f.lowered}}) {
            EXPECT_EQ(said.empty(), expected.empty()) << said;
            EXPECT_NE(said.find(expected), std::string::npos) << said;
        }
    }

    // The relay itself: what stops it at start, and 0 everywhere working.
    struct start_row {
        std::string command, says;
    } const starts[] = {
        {"--address-wrong-codes -1",
         "bad value -1 for --address-wrong-codes (a whole number from 0 to 100000000; 0 for no limit)"},
        {"--address-connections many", "bad value many for --address-connections"},
        {"--address-window 999999999", "bad value 999999999 for --address-window"},
        {"--address-connections 1000", "--address-connections 1000 is more than the relay can hold"},
        {"--client-ask-limit 0", "bad value 0 for --client-ask-limit (seconds from 0.01 to 86400)"},
        {"--head-timeout 1s", "bad value 1s for --head-timeout (seconds from 1 to 86400)"},
    };
    for (auto const& s : starts) {
        auto const out = test_support::run_command("(ulimit -n 512; exec " TOVAN_RELAY_PATH " " + s.command +
                                                   " --listen 127.0.0.1:0 </dev/null 2>&1)");
        EXPECT_EQ(out.status, 2) << s.command;
        EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 1) << out.out; // no usage
        EXPECT_NE(out.out.find(s.says), std::string::npos) << out.out;
    }
    relay_process relay({"--address-connections", "0", "--address-sessions", "0", "--address-creates", "0",
                         "--address-wrong-codes", "0", "--address-log", "0"});
    rpc_caller desk(relay.port(), "127.0.0.2"), customer(relay.port(), "127.0.0.2");
    std::string const code = desk.create(), wrong = code == "123456789" ? "987654321" : "123456789";
    for (int i = 0; i < 20; ++i) ASSERT_EQ(customer.join(wrong), no_such_code);
    EXPECT_EQ(customer.join(code), 0);
}

// Each limit that refuses a call: error 12 with words that name the limit
// and the seconds to wait, and the log's reason.
TEST(RelayLimits, ACallRefusedByALimitSaysWhichAndWhen) {
    // Returns the refused reply's text.
    auto const third_create = [](rpc_caller& c) {
        c.create();
        c.create();
        EXPECT_EQ(c.create(), "");
        return c.error_text;
    };
    auto const third_wrong_code = [](rpc_caller& c) {
        EXPECT_EQ(c.join("1"), no_such_code);
        EXPECT_EQ(c.join("2"), no_such_code);
        EXPECT_EQ(c.join("3"), unavailable);
        return c.error_text;
    };
    struct row {
        std::vector<std::string> options;
        std::function<std::string(rpc_caller&)> refuse;
        std::string words, reason;
        int window;
    } const rows[] = {
        {{"--address-sessions", "2"},
         third_create,
         "Your network address already has 2 sessions open on this server, the most it allows",
         "too many sessions open",
         60},
        {{"--address-creates", "2", "--address-window", "30"},
         third_create,
         "Your network address has started 2 sessions in the last 30 seconds, the most this server allows",
         "too many sessions made",
         30},
        {{"--address-wrong-codes", "2"},
         third_wrong_code,
         "Your network address has tried 2 session codes that do not exist in the last 60 seconds, the most "
         "this server allows",
         "too many wrong codes",
         60},
    };
    std::regex const wait(
        R"(^(.*) \(everyone who shares the address counts\)\. Please try again in (\d+) seconds\.$)");
    for (auto const& r : rows) {
        SCOPED_TRACE(r.options[0]);
        relay_process relay(r.options);
        rpc_caller caller(relay.port(), "127.0.0.2");
        std::string const text = r.refuse(caller);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, wait)) << text;
        EXPECT_EQ(m[1], r.words);
        int const seconds = std::stoi(m[2]);
        EXPECT_TRUE(seconds >= r.window - 10 && seconds <= r.window) << seconds;
        EXPECT_NE(relay.wait_log({"\"control-call\"", "\"reply\":\"error\"", r.reason}), "");
    }
}

// The log budget holds back what a stranger makes the relay write, never a
// session's own records at the same address.
TEST(RelayLimits, ASessionsOwnRecordsAreNeverHeldBack) {
    relay_process relay({"--address-log", "4000", "--log-field", "64"});
    rpc_caller desk(relay.port(), "127.0.0.2"), customer(relay.port(), "127.0.0.2");
    ASSERT_EQ(customer.join(desk.create()), 0);
    abusive_peer stranger(relay.port());
    auto caller = stranger.caller();
    for (int i = 0; i < 40; ++i) caller->send_call(std::string(200, 'b'));
    std::string marker;
    rulo_packet_push(marker, std::string("stranger-marker"), 13LL);
    EXPECT_TRUE(caller->call(marker));
    customer.c->open(6, "VYNMSG", true, true);
    for (int i = 0; i < 30; ++i) {
        std::string chat;
        rulo_packet_push(chat, std::vector<std::string>{"line " + std::to_string(i)},
                         std::string("chat_live"), 0);
        customer.c->send_secure(6, chat);
    }
    EXPECT_NE(relay.wait_log({"\"chat_live\"", "\"line\":\"line 29\""}), "");
    std::string const log = relay.log_text();
    for (int i = 0; i < 30; ++i)
        EXPECT_NE(log.find("\"line\":\"line " + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_EQ(log.find("stranger-marker"), std::string::npos);
}

// An office behind one address starts its morning with the defaults: 100
// desks hold their connections and make their sessions at once, and 100
// customers at the same address join them; the log keeps every session's
// records, whatever the rest of the office's lines took of its budget.
TEST(RelayLimits, AnOfficeBehindOneAddressStartsAtOnce) {
    relay_process relay;
    std::vector<std::unique_ptr<rpc_caller>> desks, customers;
    std::vector<std::string> codes;
    for (int i = 0; i < 100; ++i) {
        desks.push_back(std::make_unique<rpc_caller>(relay.port(), "127.0.0.3"));
        codes.push_back(desks.back()->create());
        ASSERT_NE(codes.back(), "") << "desk " << i << ": " << desks.back()->error_text;
    }
    for (int i = 0; i < 100; ++i) {
        customers.push_back(std::make_unique<rpc_caller>(relay.port(), "127.0.0.3"));
        ASSERT_EQ(customers.back()->join(codes[static_cast<std::size_t>(i)]), 0)
            << "customer " << i << ": " << customers.back()->error_text;
    }
    std::string const log = relay.log_text();
    EXPECT_EQ(log.find("\"refused\""), std::string::npos);
    std::string const bind = "{\"event\":\"bind\"";
    std::size_t binds = 0;
    for (auto at = log.find(bind); at != std::string::npos; at = log.find(bind, at + 1)) ++binds;
    EXPECT_EQ(binds, 200u);
}
