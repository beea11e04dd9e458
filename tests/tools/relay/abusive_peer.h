// A stranger on the relay's network, as the limit tests and the figures run
// play it: from 127.0.0.2, so the relay tells it from the tests' 127.0.0.1,
// it holds silent connections, makes sessions, guesses codes and sends large
// calls. rpc_caller at 127.0.0.1 is the honest desk or customer beside it.
// Blocking; one thread per object; every wait has a limit.
#pragma once

#include "tests/tools/relay/mux_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

inline constexpr long long no_such_code = 4, unavailable = 12;

// A secure connection from `source` (after a PROXY header when given) with VYNRPC on channel 2.
class rpc_caller {
public:
    rpc_caller(unsigned short port, std::string const& source, std::string const& proxy_header = "");
    void send_call(std::string const& body);
    // The reply body; nullopt when none comes within the limit.
    std::optional<std::string> call(std::string const& body, std::chrono::milliseconds limit = 10s);
    // A create (48): the code, "" when refused.
    std::string create();
    // A join by the code (37): 0 when joined, else the error code, -1 without a reply.
    long long join(std::string const& code);
    // Answers the relay's questions ("ping_call") as a program does, until
    // stop() holds (looked at every 100 ms) or the connection ends; returns
    // how many it answered.
    std::size_t answer_questions(std::function<bool()> const& stop);

    std::unique_ptr<mux_client> c;
    std::string error_text; // the text of the last error reply to create or join, "" without one

private:
    long m_next = 1;
    std::string m_in; // VYNRPC bytes not yet taken as packets
};

class abusive_peer {
public:
    explicit abusive_peer(unsigned short port) : m_port(port) {}
    // n connections that send the head (with extra_field), then nothing;
    // returns how many the relay answered within reply_limit each.
    std::size_t hold_heads(std::size_t n, std::string const& extra_field = "",
                           std::chrono::milliseconds reply_limit = 5s);
    // How many of them the relay has closed, waiting up to limit for all.
    std::size_t wait_heads_closed(std::chrono::milliseconds limit);
    void drop_heads() { m_held.clear(); }
    std::unique_ptr<rpc_caller> caller() { return std::make_unique<rpc_caller>(m_port, "127.0.0.2"); }

private:
    unsigned short m_port;
    std::vector<std::unique_ptr<mux_client>> m_held;
};

} // namespace relay_test
