/*
 * Client stub for the server's numbered control methods: each operation builds a frame of its
 * arguments with the method number pushed last, then either fires it off without waiting or blocks
 * in sync_call for the reply. check_status reads the trailing status of a reply, and popping turns
 * any parse failure of the values after it into E_PROTOCOL. sync_call copies m_wrapper first, so a
 * concurrent set_wrapper cannot drop the wrapper mid-call. A timed-out or abandoned call has its
 * id removed before no_answer is thrown.
 */
#include "tovan/session/control_rpc.h"

#include "rulo-rpt/mux/rptSRMux.h"
#include "rulo/packet.h"

#include <algorithm>
#include <chrono>

namespace vyn {

namespace {

// The server's method numbers. Each is pushed as an int64 on top of a frame, so these values must
// match the server's exactly.
enum method : int64_t {
    m_message = 13,
    m_cversion = 16,
    m_language = 18,
    m_continue = 21,
    m_graceful_exit = 22,
    m_check_graceful = 23,
    m_notification = 24,
    m_my_configuration = 25,
    m_get_plugins = 29,
    m_login_plaintext = 33,
    m_get_program_link = 35,
    m_i_am_client = 37,
    m_customization = 38,
    m_login_web = 39,
    m_get_translations = 40,
    m_close_session = 41,
    m_network_interfaces = 42,
    m_login_filters = 43,
    m_get_mail_template = 44,
    m_resolve_session = 47,
    m_create_session = 48,
};

void push_method(netbuf& frame, method m) {
    rulo_packet_push(frame, static_cast<int64_t>(m));
}

// A frame for a method that takes no arguments: it holds only the method number.
netbuf frame_of(method m) {
    netbuf frame;
    push_method(frame, m);
    return frame;
}

netbuf one_text(std::string const& text, method m) {
    netbuf frame;
    rulo_packet_push(frame, text);
    push_method(frame, m);
    return frame;
}

// The id form (empty code, id, key) when both are known, else the code form.
void push_session_ref(netbuf& frame, std::string const& code, std::string const& sid,
                      std::string const& key) {
    // Both sid and key must be non-empty for the id form; with either one empty, the code is sent
    // with two empty strings, so the frame always carries three strings.
    if (!sid.empty() && !key.empty())
        rulo_packet_push(frame, std::string(), sid, key);
    else
        rulo_packet_push(frame, code, std::string(), std::string());
}

} // namespace

// Disconnects the transport under the wrapper before dropping the wrapper, and swallows every
// exception so the destructor never throws.
control_rpc::~control_rpc() {
    try {
        if (m_wrapper) {
            rulo::object<rptTransport> transport = m_wrapper->get_rptTransport();
            if (transport) transport->disconnect();
        }
    } catch (...) {
        // Ending a link that already failed has nothing left to report.
    }
    m_wrapper.reset();
}

// Expects the error code first; the text is optional and is read only while bytes remain. The code
// is narrowed to int32 for the exception.
void control_rpc::unpack_and_throw(netbuf& reply) {
    int64_t code = 0;
    rulo_packet_pop(reply, code);
    std::string text;
    if (reply.size() > 0) rulo_packet_pop(reply, text);
    throw exception(static_cast<int32_t>(code), text);
}

namespace {
// A status that cannot be read is E_PROTOCOL. Status 1 rethrows the server's own code and text; a
// garbled error body is E_PROTOCOL. Any other status that is not success is also E_PROTOCOL, so a
// "done" reply (2) to a value call (3) is a protocol error.
void check_status(netbuf& reply, int64_t success) {
    int64_t status = 0;
    try {
        rulo_packet_pop(reply, status);
    } catch (rulo::exception const&) {
        throw control_rpc::exception(control_rpc::E_PROTOCOL, "");
    }
    if (status == success) return;
    if (status == 1) {
        try {
            // The control_rpc::exception thrown here is not a rulo::exception, so it passes the
            // catch below unchanged.
            control_rpc::unpack_and_throw(reply);
        } catch (rulo::exception const&) {
            throw control_rpc::exception(control_rpc::E_PROTOCOL, "");
        }
    }
    throw control_rpc::exception(control_rpc::E_PROTOCOL, "");
}

// A value that does not parse is the server breaking the protocol, which the
// callers word as such, not as a framework failure of the link.
template <class F>
void popping(F&& f) {
    try {
        f();
    } catch (rulo::exception const&) {
        throw control_rpc::exception(control_rpc::E_PROTOCOL, "");
    }
}
} // namespace

// For replies that carry a value; on return, the reply is positioned at that value.
void control_rpc::val_exception(netbuf& reply) {
    check_status(reply, 3);
}

// Takes the reply by value, since nothing after the status is read.
void control_rpc::void_exception(netbuf reply) {
    check_status(reply, 2);
}

netbuf control_rpc::sync_call(netbuf const& frame, long limit_ms, std::function<bool()> const& stop) {
    rulo::object<rulo::rpcWrapper> w = m_wrapper;
    if (!w) throw rulo::exception::function("control_rpc");
    unsigned int id = 0;
    rulo::object<rulo::rpcWrapper::sCall> call = w->async_call(frame, &id);
    bool woken = false, abandoned = false;
    // A positive limit_ms wins; otherwise the call limit in seconds is scaled, e.g. the default 30
    // s gives 30000 ms.
    long const wait_ms = limit_ms > 0 ? limit_ms : m_call_limit_s * 1000;
    // Binds to stop when one was given, else to m_abandoned; used only in the sliced branch, where
    // one of them is set.
    std::function<bool()> const& given_up = stop ? stop : m_abandoned;
    // Slicing happens with an explicit stop, or when no limit was given and an abandoned check is
    // set. A caller-given limit without stop waits in one piece and ignores m_abandoned.
    if (stop || (limit_ms <= 0 && m_abandoned)) {
        // In slices, so that giving the wait up is heard within one.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!woken && !abandoned) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Each slice is at most 100 ms, so a 5000 ms limit makes up to 50 slices, each
            // followed by one check of given_up.
            woken = call->signal.wait_ms(std::min<int64_t>(left.count(), 100));
            if (!woken) abandoned = given_up();
        }
    } else {
        woken = call->signal.wait_ms(wait_ms);
    }
    // The wait is over: collect the reply that came (also one that came just
    // at the limit), or the end of the link; a time-out forgets the call.
    long none = 0;
    try {
        // Even when the wait did not wake, a reply that arrived right at the limit is returned
        // here rather than treated as a time-out.
        return w->async_call_ret(call, &none);
    } catch (rulo::exception const&) {
        // After a wake, a failure means the link ended, and the framework's exception reaches the
        // caller. Without a wake, the failure means a time-out or abandonment.
        if (woken) throw;
    }
    // Forgetting the call id makes a late reply be ignored instead of matched.
    w->remove_cid(id);
    int64_t method = 0;
    // Popping a copy leaves the caller's frame untouched; the top value is the method number,
    // since it was pushed last. If the pop fails, the method stays 0.
    netbuf top = frame;
    try {
        rulo_packet_pop(top, method);
    } catch (rulo::exception const&) {
    }
    throw no_answer(method, abandoned);
}

// The call is never removed or awaited, so errors in the server's answer go unseen.
void control_rpc::async_send(netbuf const& frame) {
    rulo::object<rulo::rpcWrapper> w = m_wrapper;
    if (!w) throw rulo::exception::function("control_rpc");
    w->async_call(frame); // nobody waits for the answer
}

void control_rpc::ping() {
    rulo::object<rulo::rpcWrapper> w = m_wrapper;
    if (!w) throw rulo::exception::function("control_rpc");
    w->ping();
}

void control_rpc::co_message(std::string const& text) {
    async_send(one_text(text, m_message));
}
void control_rpc::co_cversion(std::string const& version) {
    async_send(one_text(version, m_cversion));
}
void control_rpc::co_language(std::string const& language) {
    async_send(one_text(language, m_language));
}
// The sCall is handed back so the caller can later check whether the answer came.
rulo::object<rulo::rpcWrapper::sCall> control_rpc::co_language_marker(std::string const& language) {
    rulo::object<rulo::rpcWrapper> w = m_wrapper;
    if (!w) throw rulo::exception::function("control_rpc");
    return w->async_call(one_text(language, m_language));
}
void control_rpc::co_customization(std::string const& name) {
    async_send(one_text(name, m_customization));
}
void control_rpc::co_graceful_exit() {
    async_send(frame_of(m_graceful_exit));
}
void control_rpc::co_check_graceful() {
    async_send(frame_of(m_check_graceful));
}

void control_rpc::co_continue(std::string const& sid, std::string const& desk_private) {
    netbuf frame;
    // Like every frame here, the arguments sit under the method number.
    rulo_packet_push(frame, desk_private, sid);
    push_method(frame, m_continue);
    void_exception(sync_call(frame));
}

void control_rpc::co_notification(std::string const& text) {
    void_exception(sync_call(one_text(text, m_notification)));
}

void control_rpc::co_my_configuration(unsigned short a, unsigned short tunnel_port, bool use_http,
                                      bool use_https, unsigned short const* extra) {
    netbuf frame;
    // The optional port goes in deepest and only when non-null, so the frame holds four or five
    // values before the method.
    if (extra) rulo_packet_push(frame, *extra);
    rulo_packet_push(frame, a, tunnel_port, use_http, use_https);
    push_method(frame, m_my_configuration);
    void_exception(sync_call(frame));
}

std::vector<std::map<std::string, std::string>>
control_rpc::co_get_plugins(long limit_ms, std::function<bool()> const& stop) {
    // A zero or negative limit_ms falls back to the GUI limit. stop is forwarded, so sync_call
    // waits in slices when it is given.
    netbuf reply = sync_call(frame_of(m_get_plugins), limit_ms > 0 ? limit_ms : m_gui_limit_ms, stop);
    val_exception(reply);
    std::vector<std::map<std::string, std::string>> plugins;
    popping([&] { rulo_packet_pop(reply, plugins); });
    return plugins;
}

void control_rpc::co_login_plaintext(std::string const& user, std::string const& password) {
    netbuf frame;
    rulo_packet_push(frame, user, password);
    push_method(frame, m_login_plaintext);
    void_exception(sync_call(frame));
}

std::string control_rpc::co_get_program_link(std::map<std::string, std::string> const& params) {
    netbuf frame;
    // A leading true precedes the parameter map in the frame.
    rulo_packet_push(frame, true, params);
    push_method(frame, m_get_program_link);
    netbuf reply = sync_call(frame);
    val_exception(reply);
    std::string link;
    popping([&] { rulo_packet_pop(reply, link); });
    return link;
}

// Static, so tests can compare its bytes without a wrapper.
netbuf control_rpc::frame_i_am_client(std::string const& code, std::string const& sid,
                                      std::string const& key) {
    netbuf frame;
    push_session_ref(frame, code, sid, key);
    push_method(frame, m_i_am_client);
    return frame;
}

void control_rpc::co_i_am_client(std::string const& code, std::string const& sid, std::string const& key) {
    void_exception(sync_call(frame_i_am_client(code, sid, key)));
}

void control_rpc::co_login_web(std::string const& token) {
    void_exception(sync_call(one_text(token, m_login_web)));
}

rulo::object<rulo::rpcWrapper::sCall>
control_rpc::co_get_translations_start(std::string const& a1, std::string const& a2, std::string const& a3,
                                       std::string const& a4, std::string const& a5, std::string const& a6,
                                       std::string const& a7) {
    netbuf frame;
    // Pushed in reverse, so a1 lies directly under the method number.
    rulo_packet_push(frame, a7, a6, a5, a4, a3, a2, a1);
    push_method(frame, m_get_translations);
    rulo::object<rulo::rpcWrapper> w = m_wrapper;
    if (!w) throw rulo::exception::function("control_rpc");
    return w->async_call(frame);
}

netbuf control_rpc::co_get_translations_end(rulo::object<rulo::rpcWrapper::sCall> call, long limit_s) {
    rulo::object<rulo::rpcWrapper> w = m_wrapper;
    if (!w) throw rulo::exception::function("control_rpc");
    long limit = limit_s;
    // A positive limit_s is passed by pointer; otherwise nullptr is passed, which the header
    // describes as waiting without a limit.
    netbuf reply = w->async_call_ret(call, limit_s > 0 ? &limit : nullptr);
    val_exception(reply);
    netbuf package;
    // The payload is returned as a nested netbuf, still unparsed.
    popping([&] { rulo_packet_pop(reply, package); });
    return package;
}

void control_rpc::co_close_session(long limit_ms) {
    // A zero or negative limit_ms falls back to the GUI limit.
    void_exception(sync_call(frame_of(m_close_session), limit_ms > 0 ? limit_ms : m_gui_limit_ms));
}

void control_rpc::co_network_interfaces(std::vector<std::string> const& addresses) {
    netbuf frame;
    rulo_packet_push(frame, addresses);
    push_method(frame, m_network_interfaces);
    async_send(frame);
}

void control_rpc::co_login_filters(std::vector<std::string> const& hardware) {
    netbuf frame;
    rulo_packet_push(frame, hardware);
    push_method(frame, m_login_filters);
    async_send(frame);
}

// Always uses the GUI limit, with no stop.
void control_rpc::co_get_mail_template(std::string& first, std::string& second, std::string& third) {
    netbuf reply = sync_call(frame_of(m_get_mail_template), m_gui_limit_ms);
    val_exception(reply);
    popping([&] {
        netbuf values;
        rulo_packet_pop(reply, values);
        std::string a, b, c;
        // The values come off last-first. The outputs are assigned only after all three pops
        // succeed, so a malformed reply leaves first, second and third unchanged.
        rulo_packet_pop(values, c);
        rulo_packet_pop(values, b);
        rulo_packet_pop(values, a);
        first = a;
        second = b;
        third = c;
    });
}

// sid and key are both inputs, choosing the id form when both are set, and outputs, overwritten
// from the reply. The redirect is returned.
std::string control_rpc::co_resolve_session(std::string const& code, std::string& sid, std::string& key) {
    netbuf frame;
    push_session_ref(frame, code, sid, key);
    push_method(frame, m_resolve_session);
    netbuf reply = sync_call(frame);
    val_exception(reply);
    std::string redirect;
    popping([&] {
        netbuf values;
        rulo_packet_pop(reply, values);
        std::string r, k, s;
        // Pop order is redirect, key, sid. As with the other readers, the out-parameters change
        // only once the whole nested value has parsed.
        rulo_packet_pop(values, r);
        rulo_packet_pop(values, k);
        rulo_packet_pop(values, s);
        redirect = r;
        key = k;
        sid = s;
    });
    return redirect;
}

void control_rpc::co_create_session(std::string& code, std::string& sid, std::string& key, std::string& aux,
                                    std::string& desk_private) {
    netbuf reply = sync_call(frame_of(m_create_session));
    val_exception(reply);
    popping([&] {
        netbuf values;
        rulo_packet_pop(reply, values);
        std::string v[5];
        // Popping from index 4 down to 0 puts the deepest value in code. The five out-parameters
        // are written only after every pop succeeds.
        for (int i = 4; i >= 0; --i) rulo_packet_pop(values, v[i]);
        code = v[0];
        sid = v[1];
        key = v[2];
        aux = v[3];
        desk_private = v[4];
    });
}

// Dereferences mux without a check, so the caller must pass a non-null one.
rulo::object<control_rpc> get_control_rpc(rulo::object<rulo::rptSRMux> mux) {
    rulo::object<control_rpc> rpc(new control_rpc);
    rpc->set_wrapper(mux->get_rpc_wrapper());
    return rpc;
}

} // namespace vyn
