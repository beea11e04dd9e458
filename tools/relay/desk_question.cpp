// Whether a session's desk is still there while its client's join is on the
// way (before the two met).
//
// A desk that ends its session, or leaves it gracefully, says so. One whose
// computer died or whose path froze says nothing, and a customer who typed
// its code would wait for it for the whole leg grace, ten minutes, in a
// window that says a connection is being made. So while a client waits for a
// desk that has not met it, the relay watches the desk: one whose connection
// and leg have ended is awaited back for desk_return_wait (a desk whose link
// broke for a moment reconnects well within it and meets its client); one
// still connected but silent for desk_ask_silence is asked as a client's
// place is asked (questions.h), and one that does not answer within the ask
// limit is closed and counts as gone since it was last heard from. After the
// wait the client is told that the desk left (desk_left), and the session
// ends. Once the two have met, the desk's absence is the leg grace's to judge.
#include "tools/relay/connection.h"
#include "tools/relay/event_log.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/sessions.h"

#include <algorithm>

namespace relay {

void session_registry::desk_met(std::uint64_t conn_id) {
    end_role role{};
    if (session* s = bound(conn_id, &role); s && role == end_role::desk) {
        s->met = true;
        s->desk_gone_since.reset();
    }
}

bool session_registry::desk_gone_at_join(session& s, std::chrono::steady_clock::time_point now) {
    endpoint const& desk = s.ends[static_cast<int>(end_role::desk)];
    // A client that came waits on, also while it reconnects: it drops its
    // connection as the desk's leg ends, and learns why when it is back.
    bool const waiting = !s.met && desk.came && s.leaving_desk == 0 &&
                         (s.ends[static_cast<int>(end_role::client)].came || s.joiner_id != 0);
    if (!waiting) {
        s.desk_gone_since.reset();
        return false;
    }
    // A closed connection may outlive its close for a moment; bound, it is there.
    auto const c = desk.conn.lock();
    bool const connected = c && m_bindings.count(desk.conn_id) != 0;
    if (connected || live_leg(desk.current)) {
        // While it is asked, the answer decides whether it is there.
        if (s.desk_question_open) return false;
        s.desk_gone_since.reset();
        // Only its leg is there: its connection is on its way back.
        if (!connected || now - c->last_input() < desk_ask_silence) return false;
        s.desk_question_open = true;
        event_log::line(m_server.log(), "desk-asked")
            .num("conn", static_cast<std::int64_t>(c->id()))
            .str("sid", s.sid);
        m_server.questions().ask({{c, desk.rpc_channel}}, true, switches.client_ask_limit,
                                 [this, sid = s.sid](std::set<std::uint64_t> const& answered) {
                                     desk_asked(sid, !answered.empty());
                                 });
        return false;
    }
    if (!s.desk_gone_since) {
        s.desk_gone_since = now;
        event_log::line(m_server.log(), "desk-gone").str("sid", s.sid);
    }
    return now - *s.desk_gone_since >=
           std::min<std::chrono::milliseconds>(desk_return_wait, switches.leg_grace);
}

void session_registry::desk_asked(std::string const& sid, bool answered) {
    session* s = by_sid(sid);
    if (!s) return;
    s->desk_question_open = false;
    if (answered || s->met) return;
    endpoint& desk = s->ends[static_cast<int>(end_role::desk)];
    std::vector<std::shared_ptr<connection>> silent;
    for (auto c : {desk.conn.lock(), live_leg(desk.current)})
        if (c && std::find(silent.begin(), silent.end(), c) == silent.end()) silent.push_back(c);
    event_log::line(m_server.log(), "desk-silent")
        .str("sid", sid)
        .num("closed", static_cast<std::int64_t>(silent.size()));
    // Gone since it was last heard from; a desk that comes back in the rest
    // of the wait still meets its client.
    auto last = std::chrono::steady_clock::now();
    for (auto const& c : silent) last = std::min(last, c->last_input());
    s->desk_gone_since = last;
    for (auto const& c : silent) c->close("no answer");
}

} // namespace relay
