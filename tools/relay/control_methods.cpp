#include "tools/relay/control_methods.h"

#include "tools/relay/codec.h"
#include "tools/relay/connection.h"
#include "tools/relay/plugin_services.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/sessions.h"

#include "rulo/url.h"

#include <functional>
#include <vector>

namespace relay {

namespace {

// Error codes the program knows.
constexpr long long e_protocol = 1, e_error = 2, e_not_existing = 4, e_already = 7, e_password = 8,
                    e_unavailable = 12, e_must_login = 14, e_no_session = 16;

std::string reply_value(std::string value_packet) {
    rulo_packet_push(value_packet, 3LL);
    return value_packet;
}

// A reply whose value is a buffer holding a packet of texts, pushed in the order given.
template <class... T>
std::string reply_buffer(T const&... texts) {
    std::string inner;
    rulo_packet_push(inner, texts...);
    std::string v;
    rulo_packet_push(v, blob{inner});
    return reply_value(v);
}

char const* method_name(long long m) {
    switch (m) {
    case 13:
        return "message";
    case 16:
        return "cversion";
    case 18:
        return "language";
    case 21:
        return "continue";
    case 22:
        return "graceful_exit";
    case 23:
        return "check_graceful";
    case 24:
        return "notification";
    case 25:
        return "my_configuration";
    case 29:
        return "get_plugins";
    case 33:
        return "login_plaintext";
    case 35:
        return "get_program_link";
    case 37:
        return "i_am_client";
    case 38:
        return "customization";
    case 39:
        return "login_web";
    case 40:
        return "get_translations";
    case 41:
        return "close_session";
    case 42:
        return "network_interfaces";
    case 43:
        return "login_filters";
    case 44:
        return "get_mail_template";
    case 47:
        return "resolve_session";
    case 48:
        return "create_session";
    default:
        return "unknown";
    }
}

struct outcome {
    std::string reply;
    std::function<void()> after; // runs once the reply is on its way
    std::string ask_client = {}; // non-empty: no reply yet, this session's client is asked first
    bool durable = false;        // the reply waits until the state file holds the change
    std::string reason = {};     // why a limit refused the call, for the log
};

// A call refused by a limit of the caller's address: code 12 (the code a
// program knows for a service it cannot have now), with the words that say
// which limit and how long to wait.
outcome refused(refusal const& r) {
    return {reply_error(e_unavailable, refusal_words(r)), {}, {}, false, refusal_reason(r.which)};
}

outcome run_method(session_registry& reg, address_limits& limits, options const& opts, connection& c,
                   std::uint64_t channel, long long method, std::string& b) {
    control_switches const& sw = reg.switches;
    switch (method) {
    case 13:
    case 16:
    case 18:
    case 24:
    case 38: {
        std::string text;
        rulo_packet_pop(b, text);
        // A desk names its client's version once the two have met.
        if (method == 16) return {reply_done(), [&reg, id = c.id()] { reg.desk_met(id); }};
        return {reply_done(), {}};
    }
    case 22:
        // Nobody comes back to a desk that left before its client came.
        return {reply_done(), [&reg, id = c.id()] { reg.graceful_exit(id); }};
    case 23:
    case 25:
    case 42:
    case 43:
        // Arguments, if any, are taken as they come: nothing here depends on them.
        return {reply_done(), {}};
    case 33: {
        std::string user, password;
        xstd::packet_pop(b, password, user);
        if (sw.require_login && (user != sw.user || password != sw.password))
            return {reply_error(e_password), {}};
        reg.set_logged_in(c.id());
        return {reply_done(), {}};
    }
    case 35: {
        // The program link: "link:" and the asked parameters, form-encoded.
        std::map<std::string, std::string> params;
        bool flag = false;
        rulo_packet_pop(b, flag, params);
        std::string v;
        rulo_packet_push(v, "link:" + rulo::cgi_get_param(params));
        return {reply_value(v), {}};
    }
    case 39: {
        std::string token;
        rulo_packet_pop(b, token);
        if (sw.require_login && (sw.token.empty() || token != sw.token)) return {reply_error(e_password), {}};
        reg.set_logged_in(c.id());
        return {reply_done(), {}};
    }
    case 48: {
        if (sw.require_login && !reg.logged_in(c.id())) return {reply_error(e_must_login), {}};
        if (sw.refuse_create) return {reply_error(e_unavailable), {}};
        // One address may not fill the table that every desk shares.
        if (auto r = limits.try_create(c.address(), std::chrono::steady_clock::now())) return refused(r);
        auto* s = reg.create();
        if (!s)
            return {
                reply_error(e_unavailable, "This server holds " + std::to_string(max_sessions) +
                                               " sessions, the most it can. Please try again in 60 seconds."),
                {},
                {},
                false,
                "the relay's session table is full"};
        limits.session_opened(s->sid, c.address());
        reg.bind(c, channel, *s, end_role::desk, method);
        // A desk told its code finds the session again after a restart.
        return {reply_buffer(s->code, s->sid, s->key, s->aux, s->desk_private), {}, {}, true};
    }
    case 21: {
        std::string sid, desk_private;
        xstd::packet_pop(b, sid, desk_private);
        auto* s = reg.by_sid(sid);
        if (!s || s->desk_private != desk_private) return {reply_error(e_no_session), {}};
        reg.bind(c, channel, *s, end_role::desk, method);
        return {reply_done(), {}};
    }
    case 37:
    case 47: {
        std::string code, sid, key;
        xstd::packet_pop(b, key, sid, code);
        bool const sid_form = !sid.empty() && !key.empty();
        // Codes are few enough to guess: past its wrong codes of the window an
        // address learns nothing of any code, waiting or not.
        auto const now = std::chrono::steady_clock::now();
        if (!sid_form)
            if (auto r = limits.try_code(c.address(), now)) return refused(r);
        auto* s = sid_form ? reg.by_sid(sid) : reg.by_code(code);
        if (!s && !sid_form) limits.wrong_code(c.address(), now);
        if (s && sid_form && s->key != key) s = nullptr;
        if (method == 47 && !sw.redirect.empty())
            return {reply_buffer(s ? s->sid : "", s ? s->key : "", sw.redirect), {}};
        // A client back by its sid learns why the session is no longer its own, when the relay knows.
        if (!s)
            return {reply_error(sid_form ? e_no_session : e_not_existing,
                                sid_form ? reg.gone_reason(sid, key) : ""),
                    {}};
        // A client's own reconnects come by the session id; the code is for joining.
        // A holder that may have died is asked first; the call is answered afresh then.
        if (!sid_form && reg.client_to_ask(c, *s)) return {{}, {}, s->sid};
        if (!sid_form && !reg.admit_joiner(c, *s, channel))
            return {reply_error(e_already, "the session already has a client"), {}};
        if (method == 47) return {reply_buffer(s->sid, s->key, std::string()), {}};
        bool const first_client = !s->client_joined;
        reg.bind(c, channel, *s, end_role::client, method);
        // A client's first coming is kept, so that a relay started again refuses a newcomer by the code.
        return {reply_done(), {}, {}, first_client};
    }
    case 41: {
        auto* s = reg.bound(c.id());
        if (!s) return {reply_error(e_no_session), {}};
        std::string sid = s->sid;
        return {reply_done(), [&reg, sid] {
                    if (auto* s2 = reg.by_sid(sid)) {
                        // The close call came: a desk that gave its graceful
                        // exit is closing the session, not leaving its client.
                        s2->leaving_desk = 0;
                        for (int r = 0; r < 2; ++r)
                            reg.server_call(*s2, static_cast<end_role>(r), "close_connection");
                        if (reg.switches.close_breaks_legs) reg.break_legs(*s2);
                        reg.end(sid);
                    }
                }};
    }
    case 29:
        return {reply_value(catalogue_value(opts.catalogue_path.empty()
                                                ? std::vector<plugin_record>{}
                                                : catalogue_records(opts.catalogue_path, opts.files_dir))),
                {}};
    case 40: {
        std::string product, product2, name, tversion, cached, platform, compression;
        xstd::packet_pop(b, product, product2, name, tversion, cached, platform, compression);
        translations_answer const a = translations_for(opts.translations_dir, name, cached);
        c.event("translations")
            .str("name", name)
            .str("tversion", tversion)
            .str("cached", cached)
            .str("platform", platform)
            .str("answer", a.identifier);
        std::string v;
        rulo_packet_push(v, blob{a.bytes});
        return {reply_value(v), {}};
    }
    case 44: {
        auto const& t = reg.switches.mail_template;
        // Pushed in order: the desk reads subject, unused text and body.
        return {reply_buffer(t[0], t[1], t[2]), {}};
    }
    default:
        return {reply_error(e_error), {}};
    }
}

} // namespace

std::string reply_done() {
    std::string r;
    rulo_packet_push(r, 2LL);
    return r;
}

std::string reply_error(long long code, std::string const& text) {
    std::string r;
    if (!text.empty()) rulo_packet_push(r, text);
    rulo_packet_push(r, code, 1LL);
    return r;
}

void answer_control_call(relay_server& server, connection& c, std::uint64_t channel,
                         std::string const& call_id, std::string_view body) {
    std::string b(body);
    long long method = 0;
    try {
        rulo_packet_pop(b, method);
    } catch (std::exception const&) {
        // Not a method call: the one empty reply every call is owed.
        c.send_rpc(channel, "result " + call_id + "\n");
        return;
    }
    auto& reg = server.sessions();
    std::string const args = b; // the method pops its arguments from b
    auto log = [&](char const* status, std::string const& reason = "") {
        auto line = c.event("control-call");
        line.num("conn", static_cast<std::int64_t>(c.id()))
            .str("id", call_id)
            .num("method", method)
            .str("name", method_name(method))
            .str("reply", status);
        if (!reason.empty()) line.str("reason", reason);
        // Methods that take one text say which.
        if (method == 13 || method == 16 || method == 18 || method == 24 || method == 38) {
            std::string copy = args, text;
            try {
                rulo_packet_pop(copy, text);
                line.str("text", text);
            } catch (std::exception const&) {
            }
        }
        // The address lists, joined by ",".
        if (method == 42 || method == 43) {
            std::string copy = args, joined;
            std::vector<std::string> list;
            try {
                rulo_packet_pop(copy, list);
                for (auto const& item : list) joined += (joined.empty() ? "" : ",") + item;
                line.str("text", joined);
            } catch (...) {
            }
        }
    };
    if (reg.switches.never_answer.count(method)) return log("none");
    if (auto failing = reg.switches.fail_methods.find(method); failing != reg.switches.fail_methods.end()) {
        log("error");
        c.send_rpc(channel, "result " + call_id + "\n" + reply_error(failing->second));
        return;
    }
    outcome o;
    try {
        o = run_method(reg, server.limits(), server.opts(), c, channel, method, b);
    } catch (std::exception const&) {
        o = {reply_error(e_protocol), {}};
    }
    if (!o.ask_client.empty()) {
        if (auto* s = reg.by_sid(o.ask_client))
            reg.ask_client(*s, c,
                           [&server, weak = c.weak_from_this(), channel, call_id, body = std::string(body)] {
                               if (auto conn = weak.lock())
                                   answer_control_call(server, *conn, channel, call_id, body);
                           });
        return;
    }
    std::string reply = o.reply;
    long long status = 0;
    {
        std::string copy = reply;
        rulo_packet_pop(copy, status);
    }
    log(status == 2 ? "done" : status == 3 ? "value" : "error", o.reason);
    std::string message = "result " + call_id + "\n" + reply;
    if (o.durable && reg.keeps_state()) {
        reg.when_saved([weak = c.weak_from_this(), channel, message = std::move(message), after = o.after] {
            if (auto conn = weak.lock()) conn->send_rpc(channel, message);
            if (after) after();
        });
        return;
    }
    c.send_rpc(channel, message);
    if (o.after) o.after();
}

} // namespace relay
