// A stranger on the relay's network, as the limit tests and the figures run
// play it: from one loopback address (127.0.0.2 by default, so the relay
// sees another address than the tests' own 127.0.0.1) it opens connections
// that send the head and then nothing, makes sessions, guesses codes and
// sends large calls. The same class at 127.0.0.1 is the honest desk or
// customer beside it. Blocking; one thread at a time; every wait has a limit.
#pragma once

#include "tests/tools/relay/mux_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

// Error codes of the control methods' replies the tests look for.
inline constexpr long long no_such_code = 4, unavailable = 12;

// A secure connection with a VYNRPC channel, from a given address.
class rpc_caller {
public:
    rpc_caller(unsigned short port, std::string const& source);
    // Calls the method with the arguments (pushed in the order given);
    // returns the reply body, nullopt when none comes within the limit.
    std::optional<std::string> call(std::string const& body, std::chrono::milliseconds limit = 10s);
    // Sends a call and does not wait for its reply.
    void send_call(std::string const& body);
    mux_client& client() { return *m_c; }

private:
    std::unique_ptr<mux_client> m_c;
    long m_next = 1;
    std::string m_in; // VYNRPC bytes not yet taken as packets
};

// The reply's error code (0 for a reply that is no error).
long long error_of(std::string reply);
// A create (48): the code, or "" when refused.
std::string create_code(rpc_caller& desk);
// A join by the code (method 37): 0 when joined, else the error code; -1 without a reply.
long long join_by_code(rpc_caller& customer, std::string const& code);

class abusive_peer {
public:
    explicit abusive_peer(unsigned short port, std::string source = "127.0.0.2");

    // Opens n connections that send the head and then stay silent; returns
    // how many the relay answered within reply_limit each (the others it
    // refused at once, or has not accepted yet).
    std::size_t hold_heads(std::size_t n, std::string const& extra_field = "",
                           std::chrono::milliseconds reply_limit = 5s);
    // How many of the held connections the relay has closed, waiting up to
    // limit for all of them.
    std::size_t wait_heads_closed(std::chrono::milliseconds limit);
    void drop_heads() { m_held.clear(); }

    // A connection that calls from this address.
    std::unique_ptr<rpc_caller> caller() { return std::make_unique<rpc_caller>(m_port, m_source); }

    std::string const& source() const { return m_source; }

private:
    unsigned short m_port;
    std::string m_source;
    std::vector<std::unique_ptr<mux_client>> m_held;
};

} // namespace relay_test
