#include "tests/tools/relay/abusive_peer.h"

#include "tests/tools/relay/relay_helpers.h"

#include <stdexcept>

namespace relay_test {

rpc_caller::rpc_caller(unsigned short port, std::string const& source)
    : m_c(std::make_unique<mux_client>(port, false, "", source)) {
    m_c->handshake();
    m_c->start_tls();
    std::string keys;
    xstd::packet_push(keys, std::string("connection-keys"), std::string());
    m_c->send_control(keys, true);
    auto f = m_c->next_frame();
    if (!f || f->channel != 0) throw std::runtime_error("no keys answer");
    m_c->open(2, "VYNRPC", true, true);
}

void rpc_caller::send_call(std::string const& body) {
    std::string const text = std::to_string(m_next++) + "\n" + body;
    m_c->send_secure(2, std::to_string(text.size()) + "\n" + text);
}

std::optional<std::string> rpc_caller::call(std::string const& body, std::chrono::milliseconds limit) {
    std::string const prefix = "result " + std::to_string(m_next) + "\n";
    send_call(body);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Whole packets ("<length>\n<payload>") off the front of what came.
        while (true) {
            auto const nl = m_in.find('\n');
            if (nl == std::string::npos) break;
            std::size_t const length = std::stoul(m_in.substr(0, nl));
            if (m_in.size() < nl + 1 + length) break;
            std::string packet = m_in.substr(nl + 1, length);
            m_in.erase(0, nl + 1 + length);
            if (packet.rfind(prefix, 0) == 0) return packet.substr(prefix.size());
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = m_c->next_frame(left);
        if (!f) return std::nullopt;
        if (f->channel == 2) m_in += f->payload;
    }
}

long long error_of(std::string reply) {
    long long status = 0, code = 0;
    rulo_packet_pop(reply, status);
    if (status != 1) return 0;
    rulo_packet_pop(reply, code);
    return code;
}

std::string create_code(rpc_caller& desk) {
    std::string body;
    rulo_packet_push(body, 48LL);
    auto reply = desk.call(body);
    if (!reply || error_of(*reply) != 0) return "";
    long long status = 0;
    rulo_packet_pop(*reply, status);
    std::string inner = pop_blob(*reply), code, sid, key, aux, desk_private;
    xstd::packet_pop(inner, desk_private, aux, key, sid, code);
    return code;
}

long long join_by_code(rpc_caller& customer, std::string const& code) {
    std::string body;
    rulo_packet_push(body, code, std::string(), std::string(), 37LL);
    auto reply = customer.call(body);
    return reply ? error_of(*reply) : -1;
}

abusive_peer::abusive_peer(unsigned short port, std::string source)
    : m_port(port), m_source(std::move(source)) {}

std::size_t abusive_peer::hold_heads(std::size_t n, std::string const& extra_field,
                                     std::chrono::milliseconds reply_limit) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<mux_client>(m_port, false, "", m_source);
        c->send_raw("MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\n" + extra_field + "\r\n");
        auto r = c->read_reply(reply_limit);
        if (r && r->status == 200) ++answered;
        m_held.push_back(std::move(c));
    }
    return answered;
}

std::size_t abusive_peer::wait_heads_closed(std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::size_t closed = 0;
    for (auto& c : m_held) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (c->wait_closed(std::max(left, std::chrono::milliseconds(1)))) ++closed;
    }
    return closed;
}

} // namespace relay_test
