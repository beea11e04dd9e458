// Whether a session's client is still there when somebody joins by its code.
//
// A connection the relay holds open is not proof of a person behind it: a
// computer that died or a path that froze leaves the relay's socket open
// until TCP gives up, minutes later. Refusing every join by the code until
// then would keep the customer who starts the program again out. So a join
// that finds the place held asks the holders, with a call on their VYNRPC
// channel ("ping_call", which a client answers at once and otherwise
// ignores; questions.h), and answers the join when it knows: an answer within
// the ask limit keeps the place (the join is refused), silence frees it (the
// holders are closed, so the desk's leg ends and it meets the newcomer). Any
// bytes from a holder count as an answer: on a slow link the question waits
// behind what the holder is downloading, while what it sends still arrives; a
// link that froze or a computer that died sends nothing. The limit outlasts a
// mobile hand-over's stall.
#include "tools/relay/connection.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/sessions.h"

#include <asio/post.hpp>

#include <algorithm>

namespace relay {

std::vector<std::shared_ptr<connection>> session_registry::client_holders(session const& s,
                                                                          std::uint64_t except) const {
    std::vector<std::shared_ptr<connection>> out;
    auto const add = [&](std::shared_ptr<connection> c) {
        if (c && c->id() != except && std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(std::move(c));
    };
    endpoint const& client = s.ends[static_cast<int>(end_role::client)];
    if (client.conn_id != except) {
        add(client.conn.lock());
        add(live_leg(client.current));
    }
    if (s.joiner_id != except) add(s.joiner.lock());
    return out;
}

bool session_registry::client_awaited(session const& s) const {
    return s.client_awaited_until && s.ends[static_cast<int>(end_role::client)].conn_id == 0 &&
           std::chrono::steady_clock::now() < *s.client_awaited_until;
}

bool session_registry::client_to_ask(connection& c, session const& s) const {
    // A join that heard the answer is refused (admit_joiner), not asked for again.
    return !s.answered_joins.count(c.id()) && !client_holders(s, c.id()).empty();
}

void session_registry::ask_client(session& s, connection& joining, std::function<void()> then) {
    auto [it, fresh] = m_questions.try_emplace(s.sid);
    client_question& q = it->second;
    q.then.push_back(std::move(then));
    q.joins.push_back(joining.id());
    if (!fresh) return; // asked already: this join hears the same answer
    endpoint const& client = s.ends[static_cast<int>(end_role::client)];
    std::vector<question_board::target> whom;
    for (auto const& c : client_holders(s, 0)) {
        // A connection without a known VYNRPC channel cannot answer: it counts as silent.
        std::uint64_t const channel = c->id() == client.conn_id ? client.rpc_channel
                                      : c->id() == s.joiner_id  ? s.joiner_channel
                                                                : 0;
        whom.push_back({c, channel});
    }
    event_log::line(m_server.log(), "client-asked")
        .str("sid", s.sid)
        .num("calls", static_cast<std::int64_t>(std::count_if(
                          whom.begin(), whom.end(), [](auto const& t) { return t.rpc_channel != 0; })));
    m_server.questions().ask(whom, true, switches.client_ask_limit,
                             [this, sid = s.sid](std::set<std::uint64_t> const& answered) {
                                 client_asked(sid, !answered.empty());
                             });
}

void session_registry::client_asked(std::string const& sid, bool answered) {
    auto it = m_questions.find(sid);
    if (it == m_questions.end()) return; // answered already
    client_question q = std::move(it->second);
    m_questions.erase(it);
    if (session* s = by_sid(sid)) {
        if (answered) {
            s->answered_joins.insert(q.joins.begin(), q.joins.end());
        } else {
            // Its place is free: the former client, should it come back by
            // its sid after the newcomer took over, finds no session.
            auto const silent = client_holders(*s, 0);
            endpoint& client = s->ends[static_cast<int>(end_role::client)];
            if (auto b = m_bindings.find(client.conn_id);
                b != m_bindings.end() && b->second.sid == sid && b->second.role == end_role::client)
                m_bindings.erase(b);
            client.conn.reset();
            client.current = leg{};
            s->joiner.reset();
            s->holder_displaced = !silent.empty();
            event_log::line(m_server.log(), "client-silent")
                .str("sid", sid)
                .num("closed", static_cast<std::int64_t>(silent.size()));
            for (auto const& c : silent) c->close("no answer");
        }
    }
    event_log::line(m_server.log(), "client-answer").str("sid", sid).flag("answered", answered);
    for (auto& f : q.then) f();
}

} // namespace relay
