// The session steps of the GUI tick (every 250 ms): the deferred retry of a
// failed attempt, the watchdog on the remote end's silence, the control
// link's keep-alive (every 40 ticks) and the "ping_call" to the remote end
// (every 80 ticks). The chat display and the look refreshes are the
// dialog's own.
//
// Threads: the GUI thread ticks; the life sign is stamped by the session
// reader on a poller thread, so it is an atomic here.
#pragma once

#include "tovan/session/dispatcher.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vyn {

class timer_host {
public:
    virtual ~timer_host() = default;
    virtual int64_t now_ms() = 0;
    virtual void handle_command(origin from, std::string text) = 0;
    // A translated system line in the chat, not sent to the peer.
    virtual void system_message(std::string const& key) = 0;
    // "up" or "down" to the plugins that listen on the connection.
    virtual void connection_callback(std::string const& what) = 0;
    // Pings the control link / sends "ping_call" on the session channel;
    // may throw (swallowed).
    virtual void rpc_ping() = 0;
    virtual void send_ping_call() = 0;
};

// The watchdog: a connected session (state 6) whose other end has sent
// nothing for more than 40 s is "down" (said once, and the status says it
// for as long as it lasts), and "up" again at the first tick after a packet.
// Silence counts only while this end ticks: after a gap of more than
// away_ms between two ticks (this process was stopped, or its machine
// slept) it counts from the tick that ended the gap, since what this end
// did not hear while it was away says nothing of the link, and it sends
// "ping_call" at once so that the other end hears it is back. It counts
// also from the first tick after reconnecting (7): the dispatcher told the
// return, and what went unheard while the link was broken is no silence of
// the new link. The life sign is only read here; the reader alone writes it.
class session_timer {
public:
    static constexpr int64_t silence_down_s = 40;
    static constexpr int64_t away_ms = 5000;

    explicit session_timer(timer_host& host) : m_host(host) {}
    // One tick's session steps, in order.
    void tick(session_state& s, std::atomic<int64_t> const& life_sign);
    uint64_t ticks() const { return m_ticks; }

private:
    void watch(session_state& s, int64_t last_heard, int64_t now);

    timer_host& m_host;
    uint64_t m_ticks = 0;
    int64_t m_last_tick = 0;     // 0: none yet
    int64_t m_count_from = 0;    // silence counts from this tick at the earliest
    bool m_reconnecting = false; // the last tick found the session reconnecting (7)
};

} // namespace vyn
