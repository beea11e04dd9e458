/*
 * Keeps track of open questions. ask sends "ping_call" on each target's VYNRPC channel, records
 * each (connection, call id) pair it sent, and starts a timer. rpc_result and heard_from strike
 * pairs off through answered, which posts finish once every pair is gone or, with first_is_enough,
 * after the first answer. finish removes the question, cancels its timer and passes the answering
 * ids to done.
 */
#include "tools/relay/questions.h"

#include "tools/relay/connection.h"

#include <asio/post.hpp>

namespace relay {

void question_board::ask(std::vector<target> const& whom, bool first_is_enough,
                         std::chrono::milliseconds limit, done_fn done) {
    std::uint64_t const id = m_next_question++;
    question& q = m_open[id];
    q.first_is_enough = first_is_enough;
    q.done = std::move(done);
    for (auto const& t : whom) {
        std::string const call = next_call_id();
        if (t.conn && t.rpc_channel != 0 && t.conn->send_rpc(t.rpc_channel, call + "\nping_call"))
            q.calls.emplace(t.conn->id(), call);
    }
    q.limit = std::make_unique<asio::steady_timer>(m_io);
    // When no call was sent, a zero expiry makes the timer fire on a later turn of the loop, so
    // done still runs posted and never inside ask.
    q.limit->expires_after(q.calls.empty() ? std::chrono::milliseconds(0) : limit);
    q.limit->async_wait([this, id](asio::error_code const& ec) {
        if (!ec) finish(id);
    });
}

void question_board::rpc_result(std::uint64_t conn_id, std::string const& call_id) {
    for (auto& [id, q] : m_open) {
        auto const call = q.calls.find({conn_id, call_id});
        if (call == q.calls.end()) continue;
        answered(id, q, call);
        return;
    }
}

void question_board::heard_from(std::uint64_t conn_id) {
    // Called for every read: nothing to do in the common case of no question.
    for (auto& [id, q] : m_open) {
        // (conn_id, "") sorts before every pair of that connection, so lower_bound finds this
        // connection's call in the question, if it has one.
        auto const call = q.calls.lower_bound({conn_id, std::string()});
        if (call != q.calls.end() && call->first == conn_id) answered(id, q, call);
    }
}

void question_board::answered(std::uint64_t id, question& q, call_set::iterator call) {
    q.answered.insert(call->first);
    q.calls.erase(call);
    // Not from inside the connection's reading: what follows may close connections.
    if (q.calls.empty() || q.first_is_enough) asio::post(m_io, [this, id] { finish(id); });
}

void question_board::finish(std::uint64_t id) {
    auto it = m_open.find(id);
    // A question can reach here twice: posted by answered and also by its timer, or posted after
    // more than one answer.
    if (it == m_open.end()) return; // finished already
    question q = std::move(it->second);
    m_open.erase(it);
    q.limit->cancel();
    q.done(q.answered);
}

} // namespace relay
