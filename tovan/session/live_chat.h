// The chat lines this end reports to the server's record of the session
// ("chat_live"), kept until the server has read them. Each line gets a number
// in the session's stream; a batch carries its first number and the stream
// name below its lines, so the server logs a line sent twice only once.
//
// A line sent on a connection is read for sure only once a call made after
// it on the same connection has been answered (the server reads one
// connection in order): the sender makes that call (the barrier) and reports
// its answer with acknowledged(). A new connection gets every line not yet
// acknowledged again: a connection that froze or closed loses none.
//
// Pure values; the GUI thread owns it (the session's tick).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vyn {

class live_chat_reports {
public:
    struct batch {
        int64_t first = 0; // the number of the first line
        std::vector<std::string> lines;
    };

    // A new stream (a session), named so that no other session's stream is
    // taken for it.
    explicit live_chat_reports(std::string stream = {}) : m_stream(std::move(stream)) {}
    std::string const& stream() const { return m_stream; }

    // Lines shown, in order, to be reported.
    void add(std::vector<std::string> const& lines);
    // What goes out now on the connection known by link: everything kept
    // when the kept lines went out on another one, else the lines not sent
    // yet. Marks them sent on link; no lines when there is nothing to send.
    batch to_send(uintptr_t link);
    // The last number sent on the current link (0 before any).
    int64_t last_sent() const { return m_sent_upto; }
    // The server has read every line up to this number: they go.
    void acknowledged(int64_t upto);
    std::size_t kept() const { return m_kept.size(); }

private:
    std::string m_stream;
    std::deque<std::pair<int64_t, std::string>> m_kept; // numbered, oldest first
    int64_t m_next = 1;
    uintptr_t m_link = 0;    // where the kept lines went out (0: nowhere yet)
    int64_t m_sent_upto = 0; // the last number sent there
};

} // namespace vyn
