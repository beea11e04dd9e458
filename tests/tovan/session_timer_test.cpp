// The session steps of the GUI tick, on a clock moved by hand.
#include "tovan/session/session_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct fake_timer_host : vyn::timer_host {
    int64_t clock = 100000;
    bool rpc_fails = false;
    std::vector<std::string> calls;
    int64_t now_ms() override { return clock; }
    void handle_command(vyn::origin, std::string text) override { calls.push_back(text); }
    void system_message(std::string const& key) override { calls.push_back("system " + key); }
    void connection_callback(std::string const& what) override { calls.push_back("callback " + what); }
    void rpc_ping() override {
        calls.push_back("rpc_ping");
        if (rpc_fails) throw std::runtime_error("link down");
    }
    void send_ping_call() override { calls.push_back("ping_call"); }
};

TEST(SessionTimer, RetryWatchdogAndPings) {
    fake_timer_host host;
    vyn::session_timer timer(host);
    vyn::session_state s;
    std::atomic<int64_t> life{host.clock};

    // The retry fires one tick after its time, never at it; dropped when the
    // connection is no longer wanted.
    struct {
        int64_t due;
        bool wanted;
        bool fires;
    } const retries[] = {{100000, true, false}, {99999, true, true}, {99999, false, false}};
    for (auto const& r : retries) {
        host.calls.clear();
        s.next_retry_ms = r.due;
        s.in_connection = r.wanted;
        timer.tick(s, life);
        EXPECT_EQ(host.calls == std::vector<std::string>{"channel_start_all"}, r.fires) << r.due;
        EXPECT_EQ(s.next_retry_ms, r.due < host.clock ? 0 : r.due);
    }

    // Watchdog: see SessionTimer.WatchdogSaysDownOnceAndCountsOnlyWhileThisEndRuns.
    s = vyn::session_state();
    s.state = 6;
    s.connection_up = true;

    // Pings on the process-wide tick count; a failing RPC ping is swallowed.
    host.rpc_fails = true;
    int rpc = 0, pings = 0;
    for (int i = 0; i < 160; ++i) {
        host.calls.clear();
        life = host.clock;
        timer.tick(s, life);
        for (auto const& c : host.calls) {
            rpc += c == "rpc_ping";
            pings += c == "ping_call";
        }
    }
    EXPECT_EQ(rpc, 4);
    EXPECT_EQ(pings, 2);
    s.old_peer = true;
    for (int i = 0; i < 80; ++i) {
        host.calls.clear();
        timer.tick(s, life);
        for (auto const& c : host.calls) pings += c == "ping_call";
    }
    EXPECT_EQ(pings, 2);
}

// Silence of the other end, in a connected session, as the ticks (every
// 250 ms) see it: "down" once after more than 40 s, whatever follows, and
// "up" at the first tick after a packet; the status is refreshed at each
// change. A gap between ticks (this end stopped or asleep) is no silence of
// the other end, and the watchdog never writes the life sign: a packet that
// arrives as this end wakes is heard at once. A reconnecting session (7) is
// not watched: its status already says so.
TEST(SessionTimer, WatchdogSaysDownOnceAndCountsOnlyWhileThisEndRuns) {
    using calls = std::vector<std::string>;
    calls const down = {"system CONNECTION_DOWN", "callback down"},
                up = {"system CONNECTION_UP", "callback up"};
    struct step {
        char const* what;
        int64_t ticks_for_ms; // ticks every 250 ms for this long (0: one tick now)
        int64_t gap_ms;       // then the clock jumps this far before the next tick (this end away)
        int64_t packet_at_ms; // a packet stamped this long before the step's last tick (-1: none)
        int64_t state;
        calls said; // all the step's calls but pings
        bool connection_up;
    };
    step const steps[] = {
        {"40.75 s of silence", 40750, 0, -1, 6, {}, true},
        {"41 s", 250, 0, -1, 6, down, false},
        {"ten minutes more: said once", 600000, 0, -1, 6, {}, false},
        {"a packet", 250, 0, 100, 6, up, true},
        {"40 s", 40000, 0, -1, 6, {}, true},
        {"stopped for 5 min, a packet as it wakes", 0, 300000, 0, 6, {"ping_call"}, true},
        {"stopped for 5 min, nothing as it wakes", 0, 300000, -1, 6, {"ping_call"}, true},
        {"40.75 s after waking", 40750, 0, -1, 6, {}, true},
        {"41 s after waking", 250, 0, -1, 6, down, false},
        {"down while reconnecting: not watched", 60000, 0, -1, 7, {}, false},
        {"stopped while reconnecting", 0, 60000, -1, 7, {"ping_call"}, false},
        {"back: the peer's answer is stamped", 250, 0, 0, 6, up, true},
        {"silent while reconnecting", 60000, 0, -1, 7, {}, true},
        {"back, the return told: 40.75 s of silence since", 41000, 0, -1, 6, {}, true},
    };
    fake_timer_host host;
    vyn::session_timer timer(host);
    vyn::session_state s;
    std::atomic<int64_t> life{host.clock};
    s.connection_up = true;
    for (auto const& st : steps) {
        s.state = st.state;
        s.look_dirty = false;
        bool const was_up = s.connection_up;
        host.calls.clear();
        // The periods' pings are another test's; the one a wake sends is this one's.
        auto tick = [&](bool periodic) {
            timer.tick(s, life);
            std::erase_if(host.calls, [&](std::string const& c) {
                return c == "rpc_ping" || (periodic && c == "ping_call");
            });
        };
        for (int64_t t = 0; t < st.ticks_for_ms; t += 250) {
            host.clock += 250;
            if (st.packet_at_ms >= 0 && t + 250 >= st.ticks_for_ms) life = host.clock - st.packet_at_ms;
            tick(true);
        }
        if (st.ticks_for_ms == 0) {
            host.clock += st.gap_ms;
            if (st.packet_at_ms >= 0) life = host.clock - st.packet_at_ms;
            tick(false);
        }
        EXPECT_EQ(host.calls, st.said) << st.what;
        EXPECT_EQ(s.connection_up, st.connection_up) << st.what;
        EXPECT_EQ(s.look_dirty, was_up != st.connection_up) << st.what;
        EXPECT_LE(life.load(), host.clock) << st.what << ": the life sign is the reader's alone";
    }
}

} // namespace
