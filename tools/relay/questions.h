// Whether connections the relay holds are still there. A connection the
// relay holds open is not proof of a person behind it: a computer that died,
// a path that froze or a NAT that forgot its mapping leaves the relay's
// socket open until TCP gives up, minutes later. So where a held connection
// keeps somebody out (a client's place in a session, a place among its
// address's connections) the relay asks it first: a call on its VYNRPC
// channel ("ping_call", which a program answers at once and otherwise
// ignores), and learns within a limit which of them answered.
//
// Owned by relay_server; used on the relay's one I/O thread only. The call
// ids come from here, for every call the relay makes, so an answer is never
// taken for another call's.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace relay {

class connection;

class question_board {
public:
    explicit question_board(asio::io_context& io) : m_io(io) {}

    struct target {
        std::shared_ptr<connection> conn;
        std::uint64_t rpc_channel = 0; // 0: none known; the connection cannot answer
    };
    // The ids of the connections that answered.
    using done_fn = std::function<void(std::set<std::uint64_t> const& answered)>;
    // Asks each target. done runs once every one asked has answered, or one
    // has when first_is_enough, or when limit has passed; on the I/O thread, never
    // from within this call nor from within a connection's reading (what it
    // does may close connections). With nobody to ask it runs at once (posted).
    void ask(std::vector<target> const& whom, bool first_is_enough, std::chrono::milliseconds limit,
             done_fn done);
    // A reply of the connection to a call of the relay.
    void rpc_result(std::uint64_t conn_id, std::string const& call_id);
    // Bytes came from the connection: asked, it is alive, as if it had
    // answered. On a slow link the call waits behind what the connection is
    // receiving while what it sends still arrives; a link that froze or a
    // computer that died sends nothing.
    void heard_from(std::uint64_t conn_id);
    // An id for a call of the relay, never used before.
    std::string next_call_id() { return std::to_string(m_next_call++); }

private:
    using call_set = std::set<std::pair<std::uint64_t, std::string>>; // (connection, call id)
    struct question {
        std::unique_ptr<asio::steady_timer> limit;
        call_set calls; // not yet answered
        std::set<std::uint64_t> answered;
        bool first_is_enough = false;
        done_fn done;
    };
    void answered(std::uint64_t id, question& q, call_set::iterator call);
    void finish(std::uint64_t id);

    asio::io_context& m_io;
    std::map<std::uint64_t, question> m_open;
    std::uint64_t m_next_question = 1;
    std::uint64_t m_next_call = 1000000; // apart from ids an admin gives by hand
};

} // namespace relay
