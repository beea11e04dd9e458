/*
 * Chooses and opens a transport to the relay by trying an ordered list of connection methods. init
 * turns the option map into the method list once: it picks up to three hosts, gives each method a
 * priority, applies "force", and puts the stored last success first. get_next calls init, then
 * walks the list from m_next, calling attempt for each method, and on success records the packed
 * method and the settings that worked. Name resolutions and proxy detections are cached per host
 * and per destination for the chooser's lifetime. Refusals are logged and reported once each,
 * keyed by their text.
 */
#include "rulo-rpt/choose/AutoTransport.h"

#include "rulo-rpt/choose/proxy_accounts.h"
#include "rulo-rpt/choose/server_target.h"
#include "rulo-rpt/http/http_proxy_detect.h"
#include "rulo-rpt/http/httpt.h"
#include "rulo-rpt/http/server_refusal.h"
#include "rulo-rpt/net/net_util.h"
#include "rulo-rpt/net/rptSocket.h"
#include "rulo-rpt/net/socket.h"
#include "rulo-rpt/tls/ssl_filter.h"
#include "rulo/errlog.h"
#include "rulo/exception.h"
#include "rulo/lock.h"
#include "rulo/random.h"
#include "rulo/text.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace rulo {
namespace {

char const log_prefix[] = "AutoTransport";

// The function-local static is built on first use, so the logger exists before any call that logs.
fmt_dbg const& log() {
    static fmt_dbg const instance(log_prefix);
    return instance;
}

// rulo::rand as the generator of std::shuffle.
struct rulo_random {
    using result_type = unsigned;
    // std::shuffle needs min and max; they give the range operator() is taken to return.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0x7fffffff; }
    result_type operator()() { return rulo::rand(); }
};

// Joins the ports with commas for the log, e.g. {8080, 21} gives "8080,21".
std::string ports_text(std::vector<unsigned short> const& ports) {
    std::vector<std::string> texts;
    for (unsigned short p : ports) texts.push_back(std::to_string(p));
    return join_tokens(",", texts);
}

// A stored account offered once, then the session host's prompt.
object<httpt_password> make_cached_pwd(std::string const& user, std::string const& password,
                                       object<httpt_password> const& next) {
    return object<httpt_password>(new cached_pwd(user, password, next));
}

// What a stored last-success text may hold: a known name with the arguments
// and ports its attempt reads.
bool well_formed(AutoTransport::cmd const& m) {
    // attempt reads args[0] and ports[0] for these two names.
    if (m.name == "direct" || m.name == "https-direct") return m.args.size() >= 1 && m.ports.size() >= 1;
    // attempt reads args[0] and args[1] and no port.
    if (m.name == "https-proxy") return m.args.size() >= 2;
    // Both read ports[0] in attempt; write_back reads args[2] of "httpt-direct".
    if (m.name == "httpt-proxy" || m.name == "httpt-direct") return m.args.size() >= 3 && m.ports.size() >= 1;
    // Any other name is rejected, so a stored text cannot put an unknown method at the top.
    return false;
}

} // namespace

// Test mode is on when the key "test" is present, even with an empty value.
AutoTransport::AutoTransport(std::map<std::string, std::string> const& options, std::string& last_success)
    : m_last_success(last_success), m_test(options.count("test") != 0), m_options(options) {}

// A null report is allowed; refuse and announce test it before calling.
void AutoTransport::set_report(void (*report)(void*, report_line const&), void* context) {
    m_report = report;
    m_report_context = context;
}

void AutoTransport::set_httpt_password(object<httpt_password> password) {
    m_password = std::move(password);
}

std::string AutoTransport::option(std::string const& key) const {
    auto found = m_options.find(key);
    return found == m_options.end() ? std::string() : found->second;
}

// With no "force" list every method is allowed.
bool AutoTransport::allowed(std::string const& name) const {
    return m_forced.empty() || m_forced.count(name) != 0;
}

// Two cmds that differ only in priority pack to the same string, which place_last_success uses to
// find the stored method's twin.
std::string AutoTransport::pack(cmd const& method) {
    std::string packed;
    rulo_packet_push(packed, method);
    return packed;
}

// m_initialised is set only at the end, so an exception from anything below leaves it false and
// the next call starts over.
void AutoTransport::init() {
    if (m_initialised) return;
    // Unless "noreadopt" has a value, the map goes to import_connect_options before anything below
    // reads it.
    if (option("noreadopt").empty()) import_connect_options(m_options);

    // A port is appended only when "connect" has no colon: "relay" with httpt_port "8080" becomes
    // "relay:8080".
    if (!option("httpt_port").empty() && option("connect").find(':') == std::string::npos) {
        m_options["connect"] += ":" + option("httpt_port");
        log().fmt_verbose("added [:%1%] to destination", option("httpt_port"));
    }
    log().fmt_verbose("destination: [%1%]", option("connect"));
    log().fmt_verbose("original destination: [%1%]", option("original"));

    std::string additional = option("additional");
    save_additional(option("original"), additional);
    // The key is kept if the caller gave it, even when save_additional leaves the text empty.
    if (has("additional") || !additional.empty()) m_options["additional"] = additional;
    if (!additional.empty()) log().fmt_verbose("additional: [%1%]", additional);

    std::string main_host;
    std::vector<unsigned short> ports;
    get_procid(option("connect"), main_host, ports);
    std::vector<unsigned short> direct_ports;
    // Ports 80 and 443 switch on the HTTP and HTTPS tunnels instead of becoming direct ports:
    // ports {80, 443, 5000} set "http" and "https" and leave direct_ports {5000}.
    for (unsigned short port : ports) {
        if (port == 80) {
            m_options["http"] = "1";
            log().fmt_verbose("port 80 requested, adding HTTP to list");
        } else if (port == 443) {
            m_options["https"] = "1";
            log().fmt_verbose("port 443 requested, adding HTTPS to list");
        } else {
            direct_ports.push_back(port);
        }
    }

    std::vector<std::string> hosts{main_host};
    std::vector<std::string> extra, listed;
    get_tokens(&listed, additional, "\n\r;, ");
    for (std::string const& entry : listed) {
        std::string host;
        unsigned short port = 0;
        // Entries that do not parse are refused (reported once each) and never become hosts.
        address_error const error = parse_host_port(entry, 1, host, port);
        if (error == address_error::none)
            extra.push_back(entry);
        else
            refuse("additional server [" + entry + "]: " + address_error_text(error),
                   report_line::additional_server, entry, error);
    }
    // The shuffle varies which additional servers are used; at most two join the main host.
    std::shuffle(extra.begin(), extra.end(), rulo_random());
    for (size_t i = 0; i < extra.size() && hosts.size() < 3; ++i) hosts.push_back(extra[i]);
    for (std::string& host : hosts) set_target(host, option("original"), host);
    log().fmt_verbose("connection list: [%1%]", join_tokens(",", hosts));
    log().fmt_verbose("direct ports: [%1%], HTTP=%2%, HTTPS=%3%", ports_text(direct_ports), option("http"),
                      option("https"));

    unsigned short http_port = 80;
    unsigned short https_port = 443;
    // Without "http"/"https" keys the first direct port carries the tunnels: ports {5000} give
    // both tunnel ports 5000, so "https-direct", which needs 443, is not added.
    if (!direct_ports.empty()) {
        if (!has("http")) http_port = direct_ports[0];
        if (!has("https")) https_port = direct_ports[0];
    }
    log().fmt_verbose("HTTP tunnel port: %1%, HTTPS tunnel port: %2%", http_port, https_port);

    // m_mtu stays 0 when "mtu" is not given.
    if (!option("mtu").empty()) m_mtu = destringify<int>(option("mtu"));

    std::vector<std::string> forced;
    get_tokens(&forced, option("force"), " ,;");
    m_forced.clear();
    // The value is the name's position in "force"; a name listed twice keeps its later position,
    // e.g. "direct,httpt-proxy,direct" gives direct 2 and httpt-proxy 1.
    for (size_t i = 0; i < forced.size(); ++i) m_forced[forced[i]] = int(i);
    if (!m_forced.empty()) {
        std::vector<std::string> entries;
        for (auto const& f : m_forced) entries.push_back(f.first + " (" + std::to_string(f.second) + ")");
        log().fmt_verbose("forcing transports [%1%]", join_tokens(" | ", entries));
    }

    if (!option("retry").empty()) {
        int retries = destringify<int>(option("retry"));
        // Retries default to a 10-second interval; a count of 0 or less, or a negative interval,
        // leaves retrying off.
        int interval = option("retry_interval").empty() ? 10 : destringify<int>(option("retry_interval"));
        if (retries > 0 && interval >= 0) {
            m_retries = retries;
            m_retry_interval = interval;
            log().fmt_verbose("will retry %1% times, interval: %2% secs", retries, interval);
        }
    }

    std::vector<cmd> methods;
    std::string const original = option("original");
    for (size_t h = 0; h < hosts.size(); ++h) {
        std::string const& host = hosts[h];
        // add counts this down through the captured reference: host 2 (999) gives its first two
        // methods 999 and 998, and host 1's third method is also 998, placed before it by the
        // stable sort.
        int priority = 1000 - int(h);
        auto add = [&](std::string name, std::vector<std::string> args,
                       std::vector<unsigned short> method_ports) {
            methods.push_back(cmd{std::move(name), std::move(args), std::move(method_ports), priority--});
        };
        if (!has("nodirect") && allowed("direct"))
            for (unsigned short port : direct_ports) add("direct", {host}, {port});
        if (!has("nooldhttp")) {
            if (allowed("https-proxy"))
                add("https-proxy", {host, host + ":" + std::to_string(https_port)}, {});
            if (allowed("https-direct") && https_port == 443) add("https-direct", {host}, {https_port});
            if (allowed("httpt-proxy"))
                add("httpt-proxy", {host, host + ":" + std::to_string(http_port), original}, {http_port});
            if (allowed("httpt-direct"))
                add("httpt-direct", {host + ":" + std::to_string(http_port), original, host}, {http_port});
        }
    }
    auto by_priority = [](cmd const& a, cmd const& b) { return a.priority > b.priority; };
    if (!m_forced.empty()) {
        std::stable_sort(methods.begin(), methods.end(), by_priority);
        // Sorting by priority first and then stably by place in "force" makes the forced order
        // primary, with host order breaking ties within a name.
        std::stable_sort(methods.begin(), methods.end(), [this](cmd const& a, cmd const& b) {
            return m_forced.at(a.name) < m_forced.at(b.name);
        });
        int priority = 1000;
        // Renumbering from 1000 makes the final priority sort keep the forced order.
        for (cmd& m : methods) m.priority = priority--;
    }
    m_methods = std::move(methods);
    // This runs before the sort because it gives the stored method 9999, above the 1000 init
    // starts at, so the sort moves it to the top.
    place_last_success();
    std::stable_sort(m_methods.begin(), m_methods.end(), by_priority);
    // A rebuilt list is walked from its start.
    m_next = 0;
    m_initialised = true;
    log().fmt_verbose("initialized");
}

void AutoTransport::place_last_success() {
    if (m_last_success.empty()) return;
    log().fmt_verbose("Moving last successful connection attempt to the top");
    cmd last;
    try {
        // Popping consumes the buffer, so a copy is read and what is left must be empty.
        std::string packed = m_last_success;
        rulo_packet_pop(packed, last);
        // Bytes left over, or a method whose attempt would read what it does
        // not hold, are not a method this program stored.
        if (!packed.empty() || !well_formed(last)) throw exception::function("place_last_success");
    } catch (exception const& e) {
        log().fmt_verbose("ignoring a last successful connection that does not read: %1%", e.what());
        return;
    } catch (...) {
        log().fmt_verbose("ignoring a last successful connection that does not read");
        return;
    }
    // The stored text may spell a number longer than this program writes it;
    // the twin in the list is found by the method it reads as.
    std::string const stored = pack(last);
    std::vector<cmd> methods;
    // When "force" excludes it, the stored method is dropped; its twin cannot be in the list
    // either, since init adds only allowed methods.
    if (allowed(last.name)) {
        last.priority = 9999;
        methods.push_back(last);
    }
    // Every twin is removed, so the stored method is not tried twice in one walk.
    for (cmd& m : m_methods)
        if (pack(m) != stored) methods.push_back(std::move(m));
    m_methods = std::move(methods);
}

void AutoTransport::refuse(std::string const& text, report_line::setting_t setting, std::string const& value,
                           address_error reason) {
    // Refusals are keyed by their text: a repeated text returns here, so each is logged and
    // reported once per chooser.
    if (!m_refused.insert(text).second) return;
    log().fmt_verbose("%1%", text);
    if (m_report) m_report(m_report_context, {report_line::refused, {value}, text, setting, reason});
}

AutoTransport::http_proxy_data& AutoTransport::get_http_proxy_data(std::string const& destination) {
    // Entries are never erased and std::map nodes do not move, so a reference returned here stays
    // valid while the chooser lives.
    auto found = m_proxy_data.find(destination);
    if (found != m_proxy_data.end()) return found->second;
    http_proxy_data data;
    // Both accounts start from the options; an account named in a detected proxy address replaces
    // them below.
    data.user = data.https_user = option("http_proxy_user");
    data.password = data.https_password = option("http_proxy_password");
    std::string http = option("http_proxy");
    std::string https = option("http_proxy_ssl");
    // The name of the option that gave the proxy goes to the detection, http_proxy preferred.
    std::string const name = http.empty() ? "http_proxy_ssl" : "http_proxy";
    // Either address fills in for the other: only http_proxy_ssl "p:8080" makes both "p:8080".
    if (https.empty()) https = http;
    if (http.empty()) http = https;
    found_proxy http_found, https_found;
    http_proxy_detect(data.from_system, http_found, https_found, data.pac, destination,
                      http_proxy_setting(http, https), option("http_proxy_pac"), name);
    data.http_proxy = http_found.address;
    data.https_proxy = https_found.address;
    // The account an address names is that proxy's own, before the options' one.
    if (http_found.has_account) {
        data.user = http_found.user;
        data.password = http_found.password;
    }
    if (https_found.has_account) {
        data.https_user = https_found.user;
        data.https_password = https_found.password;
    }
    // Problems the detection found in either address are refused and reported like other settings.
    for (found_proxy const* f : {&http_found, &https_found})
        if (!f->refused.empty())
            refuse(f->refused, report_line::web_proxy, f->refused_setting, f->refused_reason);
    // destination was absent above, so this always inserts.
    return m_proxy_data.emplace(destination, std::move(data)).first->second;
}

void AutoTransport::get_http_proxy_account(std::string& user, std::string& password) {
    user = option("http_proxy_user");
    password = option("http_proxy_password");
}

// Failures are cached as 0 and throw without a new look-up until get_next's retry walk erases
// them.
unsigned int AutoTransport::resolve_address(std::string const& host) {
    auto found = m_resolved.find(host);
    if (found != m_resolved.end()) {
        if (found->second == 0) throw exception::function("resolve_address");
        return found->second;
    }
    log().fmt_verbose("resolving [%1%]", host);
    unsigned int address = 0;
    try {
        // Any exception from the look-up counts as a failure, the same as a 0 address.
        address = get_iaddr(host);
    } catch (...) {
        address = 0;
    }
    m_resolved[host] = address;
    if (address == 0) {
        log().fmt_verbose("cannot resolve [%1%]", host);
        throw exception::function("resolve_address");
    }
    log().fmt_verbose("[%1%] resolved to [%2%]", host, addr_as_string(address));
    return address;
}

tIProcessId AutoTransport::resolve_procid(std::string const& host, unsigned short port) {
    return tIProcessId(resolve_address(host), port);
}

void AutoTransport::announce(cmd const& method, report_line line, std::string* text_out) {
    // The priority is appended to the text, e.g. " (998)", before the log, the report and *text
    // see it.
    line.text += " (" + std::to_string(method.priority) + ")";
    log().fmt_verbose("%1%", line.text);
    if (m_report) m_report(m_report_context, line);
    if (text_out) *text_out = line.text;
}

object<rptTransport> AutoTransport::connect_tcp(tIProcessId const& address, bool tls,
                                                object<rptTransportSink> const& sink, long timeout) {
    object<socket> s(new socket(socket::tcp, address));
    // The MTU is applied before connect.
    set_mtu(*s.get(), m_mtu);
    s->connect(timeout);
    netbuf first;
    // Bytes that arrive with the end of the TLS handshake are kept in first for the sink.
    if (tls) ssl_connect_if_supported(timeout, s, first);
    object<rptSocket> transport(new rptSocket);
    // Plaintext that came with the end of the handshake goes to the sink
    // before anything the poller reads after it: the poller delivers under
    // the framework lock, held here until these bytes are out.
    rulo_lock_guard lock;
    transport->start(sink, s);
    if (!first.empty() && sink) {
        try {
            sink->received(first);
        } catch (...) {
            transport->disconnect(); // a sink that fails on its first bytes fails the attempt
            throw;
        }
    }
    return transport;
}

object<rptTransport> AutoTransport::attempt(cmd const& m, object<rptTransportSink> const& sink, long timeout,
                                            std::string* text) {
    // A host that does not resolve throws here; get_next logs it and goes on to the next method.
    if (m.name == "direct" || m.name == "https-direct") {
        bool tls = m.name == "https-direct";
        tIProcessId address = resolve_procid(m.args.at(0), m.ports.at(0));
        std::string const to = addr_as_string(address);
        announce(m,
                 {tls ? report_line::https : report_line::tcp,
                  {to},
                  std::string(tls ? "HTTPS" : "TCP") + " connection to " + to},
                 text);
        // In test mode the attempt is announced but nothing connects; the empty handle counts as a
        // failure.
        if (m_test) return {};
        return connect_tcp(address, tls, sink, timeout);
    }
    if (m.name == "httpt-proxy") {
        std::string proxy = get_http_proxy_data(m.args.at(0)).http_proxy;
        // Without a detected HTTP proxy the method is skipped without being announced.
        if (proxy.empty()) return {};
        std::string const to = m.args.at(1) + "->" + addr_as_string(m.ports.at(0));
        announce(m,
                 {report_line::http_tunnel_via_proxy,
                  {to, proxy},
                  "HTTP tunnel to " + to + " through web proxy " + proxy},
                 text);
        if (m_test) return {};
        // The second call is served from the cache filled above.
        http_proxy_data const& data = get_http_proxy_data(m.args.at(0));
        object<httpt> tunnel(new httpt(sink, make_cached_pwd(data.user, data.password, m_password), m_mtu));
        tunnel->connect(timeout, m.ports.at(0), proxy, m.args.at(1), m.args.at(2));
        return tunnel;
    }
    if (m.name == "https-proxy") {
        std::string proxy = get_http_proxy_data(m.args.at(0)).https_proxy;
        // Without a detected HTTPS proxy the method is skipped without being announced.
        if (proxy.empty()) return {};
        announce(m,
                 {report_line::https_via_proxy,
                  {m.args.at(1), proxy},
                  "HTTPS connection to " + m.args.at(1) + " through web proxy " + proxy},
                 text);
        if (m_test) return {};
        http_proxy_data const& data = get_http_proxy_data(m.args.at(0));
        object<httpt> tunnel(
            new httpt(sink, make_cached_pwd(data.https_user, data.https_password, m_password), m_mtu));
        tunnel->cconnect(timeout, proxy, m.args.at(1));
        return tunnel;
    }
    if (m.name == "httpt-direct") {
        std::string const to = m.args.at(0) + "->" + std::to_string(m.ports.at(0));
        announce(m, {report_line::http_tunnel, {to}, "HTTP tunnel to " + to}, text);
        if (m_test) return {};
        std::string user, password;
        // Only the options' account is offered here; this method makes no proxy detection in
        // attempt.
        get_http_proxy_account(user, password);
        object<httpt> tunnel(new httpt(sink, make_cached_pwd(user, password, m_password), m_mtu));
        // The empty argument stands where the proxy methods pass a proxy address.
        tunnel->connect(timeout, m.ports.at(0), m.args.at(0), "", m.args.at(1));
        return tunnel;
    }
    // An unknown name yields an empty handle, which get_next treats as a failed method.
    log().fmt_verbose("skipping method [%1%]", m.name);
    return {};
}

void AutoTransport::write_back(cmd const& m, std::map<std::string, std::string>& back) {
    // Writing "force" as the name limits the next session to the method that worked.
    back["force"] = m.name;
    for (char const* key : {"mtu", "wininethtml", "http", "https"})
        if (!option(key).empty()) back[key] = option(key);
    std::string destination;
    // Direct methods have no destination, so they write back only "force" and the keys copied
    // above.
    if (m.name == "https-proxy" || m.name == "httpt-proxy") destination = m.args.at(0);
    // For "httpt-direct" this may run a detection that attempt did not.
    if (m.name == "httpt-direct") destination = m.args.at(2);
    if (destination.empty()) return;
    http_proxy_data const& data = get_http_proxy_data(destination);
    if (!data.user.empty()) back["http_proxy_user"] = data.user;
    if (!data.password.empty()) back["http_proxy_password"] = data.password;
    if (!data.pac.empty()) back["http_proxy_pac"] = data.pac;
    if (!data.http_proxy.empty()) back["http_proxy"] = data.http_proxy;
    // The HTTPS proxy is written only when it differs, since get_http_proxy_data fills a missing
    // one from http_proxy.
    if (!data.https_proxy.empty() && data.https_proxy != data.http_proxy)
        back["http_proxy_ssl"] = data.https_proxy;
}

object<rptTransport> AutoTransport::get_next(object<rptTransportSink> sink, bool single_step, long timeout,
                                             std::string* name, std::string* text,
                                             std::map<std::string, std::string>* back) {
    // init may throw; nothing below has changed yet when it does.
    init();
    log().fmt_verbose("trying to get a transport");
    if (name) name->clear();
    // Cleared first, so last_success is non-empty only after a call that succeeded.
    m_last_success.clear();
    for (;;) {
        while (m_next < m_methods.size()) {
            cmd const m = m_methods[m_next];
            object<rptTransport> result;
            try {
                result = attempt(m, sink, timeout, text);
            } catch (refused_by_server const&) {
                // The server is there and said no: another way to it would hear the same.
                throw;
            } catch (exception const& e) {
                log().fmt_verbose("%1% failed: %2%", m.name, e.what());
            } catch (std::exception const& e) {
                log().fmt_verbose("%1% failed: %2%", m.name, e.what());
            } catch (...) {
                log().fmt_verbose("%1% failed", m.name);
            }
            // m_next moves on before any return, so the next call resumes after this method.
            ++m_next;
            // Test mode never returns a transport: it walks the whole list, then retries or
            // throws.
            if (m_test) continue;
            // A failure to set no-delay is ignored; the transport is still returned.
            if (result && !option("no_delay").empty()) {
                try {
                    result->no_delay();
                } catch (...) {
                }
            }
            if (!result) {
                // With single_step, one failed method ends the call with an empty handle.
                if (single_step) return {};
                continue;
            }
            log().fmt_verbose("success");
            // The packed form leaves out the priority, which place_last_success does not need.
            m_last_success = pack(m);
            if (name) *name = m.name;
            if (back) write_back(m, *back);
            return result;
        }
        // Once retries are spent, m_next stays at the end, so every later call throws here at
        // once.
        if (m_retries <= 0) {
            log().fmt_verbose("no working transport found");
            throw exception(find_transport_e);
        }
        log().fmt_verbose("retries left: %1%", m_retries);
        --m_retries;
        if (m_retry_interval > 0) {
            log().fmt_verbose("sleeping between retries: %1% secs...", m_retry_interval);
            // The int64_t product keeps a large interval in seconds from overflowing int on the
            // way to milliseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(m_retry_interval) * 1000));
        }
        // A network that came up since deserves a fresh look-up.
        for (auto it = m_resolved.begin(); it != m_resolved.end();)
            it = it->second == 0 ? m_resolved.erase(it) : ++it;
        // Each retry walks the whole list again from the top.
        m_next = 0;
    }
}

} // namespace rulo
