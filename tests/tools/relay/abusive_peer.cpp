#include "tests/tools/relay/abusive_peer.h"

#include "tests/tools/relay/relay_helpers.h"

namespace relay_test {

namespace {

// What follows the status of an error reply: the code, then the text when given.
std::string error_text_of(std::string rest) {
    long long code = 0;
    std::string text;
    // A reply that lacks the code or the text gives an empty string instead of failing; the code
    // is popped only to reach the text behind it.
    if (!rest.empty()) rulo_packet_pop(rest, code);
    if (!rest.empty()) rulo_packet_pop(rest, text);
    return text;
}

} // namespace

rpc_caller::rpc_caller(unsigned short port, std::string const& source, std::string const& proxy_header)
    : c(secure_client(port, source, proxy_header)) {
    // The open packet goes through send_secure, which encrypts with channel 1's session, so
    // secure_client must already have left that TLS session running.
    c->open(2, "VYNRPC", true, true);
}

void rpc_caller::send_call(std::string const& body) {
    // Each call carries the next sequence number. For example, body "ping" as call 1 becomes
    // "1\nping", which is sent as "6\n1\nping" on channel 2.
    std::string const text = std::to_string(m_next++) + "\n" + body;
    c->send_secure(2, std::to_string(text.size()) + "\n" + text);
}

std::optional<std::string> rpc_caller::call(std::string const& body, std::chrono::milliseconds limit) {
    // The prefix is built before send_call increments m_next, so it carries this call's number.
    std::string const prefix = "result " + std::to_string(m_next) + "\n";
    send_call(body);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Packets are "<length>\n<payload>".
        for (auto nl = m_in.find('\n'); nl != std::string::npos; nl = m_in.find('\n')) {
            // Each packet starts with a decimal length line; a packet that is still incomplete
            // waits for more frames.
            std::size_t const length = std::stoul(m_in.substr(0, nl));
            if (m_in.size() < nl + 1 + length) break;
            std::string packet = m_in.substr(nl + 1, length);
            m_in.erase(0, nl + 1 + length);
            // Packets for other numbers are consumed and dropped, and so are the relay's own
            // questions.
            if (packet.rfind(prefix, 0) == 0) return packet.substr(prefix.size());
        }
        // The wait shrinks to what is left of the deadline; fill turns a negative rest into a zero
        // poll timeout.
        auto f = c->next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!f) return std::nullopt;
        // Frames on other channels are dropped.
        if (f->channel == 2) m_in += f->payload;
    }
}

std::string rpc_caller::create() {
    std::string body, inner, code, sid, key, aux, desk_private;
    long long status = 0;
    rulo_packet_push(body, 48LL);
    auto reply = call(body).value_or("");
    error_text.clear();
    // Status 1 is an error reply, and its text is kept. Only status 3 carries the blob with the
    // code; any other status, or no reply at all, gives "".
    if (!reply.empty()) rulo_packet_pop(reply, status);
    if (status == 1) error_text = error_text_of(reply);
    if (status != 3) return "";
    inner = pop_blob(reply);
    // The blob's fields are popped in this order, and only code is returned.
    xstd::packet_pop(inner, desk_private, aux, key, sid, code);
    return code;
}

long long rpc_caller::join(std::string const& code) {
    std::string body;
    rulo_packet_push(body, code, std::string(), std::string(), 37LL);
    auto reply = call(body);
    if (!reply) return -1;
    long long status = 0, error = 0;
    rulo_packet_pop(*reply, status);
    // error_text is reset on each reply, so a success clears an earlier failure's text.
    // error_text_of works on a copy, so the code still leads *reply in the next line.
    error_text = status == 1 ? error_text_of(*reply) : "";
    // error stays 0 unless the status is 1, so any status other than 1 counts as joined.
    if (status == 1) rulo_packet_pop(*reply, error);
    return error;
}

std::size_t rpc_caller::answer_questions(std::function<bool()> const& stop) {
    std::size_t answered = 0;
    while (!stop() && !c->closed()) {
        for (auto nl = m_in.find('\n'); nl != std::string::npos; nl = m_in.find('\n')) {
            std::size_t const length = std::stoul(m_in.substr(0, nl));
            if (m_in.size() < nl + 1 + length) break;
            std::string const packet = m_in.substr(nl + 1, length);
            m_in.erase(0, nl + 1 + length);
            auto const end = packet.find('\n');
            // Only a body that is exactly ping_call after the sequence line gets answered, with an
            // empty result carrying the same number. Anything else is dropped.
            if (end == std::string::npos || packet.substr(end + 1) != "ping_call") continue;
            std::string const text = "result " + packet.substr(0, end) + "\n";
            c->send_secure(2, std::to_string(text.size()) + "\n" + text);
            ++answered;
        }
        // The 100 ms wait bounds how late a change in stop() is noticed.
        if (auto f = c->next_frame(100ms); f && f->channel == 2) m_in += f->payload;
    }
    return answered;
}

std::size_t abusive_peer::hold_heads(std::size_t n, std::string const& extra_field,
                                     std::chrono::milliseconds reply_limit) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        m_held.push_back(std::make_unique<mux_client>(m_port, false, "", "127.0.0.2"));
        m_held.back()->send_raw("MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\n" + extra_field + "\r\n");
        auto r = m_held.back()->read_reply(reply_limit);
        // Only a 200 reply counts. A timeout or any other status adds nothing, and the loop still
        // opens the next connection.
        answered += r && r->status == 200;
    }
    return answered;
}

std::size_t abusive_peer::wait_heads_closed(std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::size_t closed = 0;
    // All waits share one deadline, and each gets at least 1 ms. If the first wait uses up the
    // whole limit, each later connection still gets one 1 ms read, so a close already queued there
    // is counted.
    for (auto& c : m_held)
        closed += c->wait_closed(
            std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now())));
    return closed;
}

} // namespace relay_test
