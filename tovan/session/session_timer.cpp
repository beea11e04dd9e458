#include "tovan/session/session_timer.h"

#include "tovan/look/connection_words.h"

#include <algorithm>

namespace vyn {

void session_timer::tick(session_state& s, std::atomic<int64_t> const& life_sign) {
    ++m_ticks;
    int64_t const now = m_host.now_ms();

    if (s.next_retry_ms != 0 && s.next_retry_ms < now) {
        s.next_retry_ms = 0;
        if (s.in_connection) m_host.handle_command(origin::local, "channel_start_all");
    }

    bool const back = m_last_tick != 0 && now - m_last_tick > away_ms;
    bool const reconnecting = (s.state & 15) == 7;
    if (back || (m_reconnecting && !reconnecting)) m_count_from = now;
    m_last_tick = now;
    m_reconnecting = reconnecting;
    watch(s, std::max(life_sign.load(), m_count_from), now);

    if (m_ticks % 40 == 0) {
        try {
            m_host.rpc_ping();
        } catch (...) {
            // the next period tries again
        }
    }
    // Back from an absence, this end tells the other at once that it lives:
    // the other end's watchdog need not wait for the next period.
    if ((back || m_ticks % 80 == 0) && !s.old_peer && (s.state & 15) >= 6) {
        try {
            m_host.send_ping_call();
        } catch (...) {
        }
    }
}

void session_timer::watch(session_state& s, int64_t last_heard, int64_t now) {
    // While reconnecting (7) the status already says that the link is being
    // made again; silence is news only in a connected session.
    if ((s.state & 15) != 6) return;
    // A stamp made after "now" was read is no silence at all.
    int64_t const silent_s = last_heard >= now ? 0 : (now - last_heard) / 1000;
    bool const up = silent_s <= silence_down_s;
    if (up == s.connection_up) return;
    auto const before = tovan::look::other_end_of(s.state, s.connection_up, false);
    s.connection_up = up;
    // The status tells of the silence for as long as it lasts.
    s.look_dirty = true;
    auto const line = tovan::look::line_for(
        s.is_client, up ? tovan::look::link_event::heard_again : tovan::look::link_event::fell_silent,
        before);
    if (line) m_host.system_message(line->key);
    m_host.connection_callback(up ? "up" : "down");
}

} // namespace vyn
