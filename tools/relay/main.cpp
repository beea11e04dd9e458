// tovan_relay: the relay server the program connects to, for tests, benchmarks
// and trying the program on one machine. See PROTOCOL.md for what it speaks.
#include "tools/relay/option_value.h"
#include "tools/relay/relay_server.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <sys/resource.h>
#include <vector>

namespace {

// One MiB: the mark for the allocator settings set after the options are read.
constexpr int large_buffer = 1024 * 1024;

// Printed by --help together with the control, address and test usages, in that order.
char const usage[] = R"(usage: tovan_relay [options]
  --listen ADDR:PORT     address to listen on (default 127.0.0.1:0; port 0 picks one)
  --cert FILE --key FILE certificate and key in PEM; made (self-signed RSA-2048)
                         when missing (default $HOME/.tovan_relay/relay-{cert,key}.pem)
  --files DIR            files served on the PLUGINS channel
  --catalogue FILE       plugin records answered by method 29 (key=value paragraphs)
  --translations DIR     plugin translations DIR/<name>.ini answered by method 40
  --log FILE             append one JSON line per event
  --admin PORT           admin commands on 127.0.0.1:PORT (0 picks one) instead of stdin
  --grid-id ID --grid-name NAME --cp-protocol P
                         values of the Connection-Data map
  --head-timeout SECONDS a client without its whole head by then is dropped (default 60)
  --tunnel-get-budget BYTES
                         Content-Length of every HTTP tunnel GET answer (default 1048576)
  --tunnel-idle SECONDS  an HTTP tunnel without legs ends after this (default 30)
  --first-frame-timeout SECONDS
                         a client with its head but no whole frame by then is dropped (default 20)
  --accept-pause MS      accepting pauses this long when descriptors run out (default 250)
  --log-field BYTES      logged texts are cut to this, with their whole length noted (default 512)
  --max-unfinished BYTES input one connection may hold for frames and packets not
                         yet complete and leg bytes not yet delivered; more closes
                         it (default 25165824, at least 17825792)
  --max-unfinished-total BYTES
                         the same for all connections together; more closes the
                         connection holding the most (default 50331648)
  --trusted-proxy ADDRESS[/BITS]
                         a reverse proxy or load balancer in front of the relay (repeatable;
                         IPv4 or IPv6, e.g. 127.0.0.9 or 2001:db8::/64). Its connections must
                         start with a PROXY protocol header, version 1 (text) or 2 (binary),
                         and count (connections, sessions, codes, log) for the client address
                         the header names; a v2 LOCAL or an UNKNOWN one counts for the proxy.
                         From any other peer such a header is refused (400 Bad Request) and
                         the address in it is never used. Without the option every client
                         behind one proxy or NAT shares that one address's limits.
At an address's connection cap a newcomer waits while the address's connections
silent longest are asked whether they are still there (one call each, 4 s): those
that do not answer are closed and the newcomer takes the place; when all answer it
is refused. A refused newcomer's head is answered "503 Service Unavailable" with
Retry-After and a Refusal field naming the limit, and the refusal is logged
("refused" with its reason).
The first line on stdout is "listening ADDR:PORT". Admin commands, one a line:
  list | drop CONN | pong CONN DATA | channel-error CONN CHANNEL TEXT |
  channel-closed CONN CHANNEL | rpc-ping CONN CHANNEL | rpc-call CONN CHANNEL ID BODY |
  message CONN CHANNEL NAME ARG... | reply-field NAME [VALUE] | tunnel-server-field [VALUE] |
  sessions | break-legs SID | hold-legs SID on|off | server-call SID desk|client|both TEXT |
  server-map SID desk|client|both KEY=VALUE... | server-map-file SID desk|client|both KEY=FILE... |
  copy-leg SID desk|client [FILE] |
  require-login [USER PASSWORD [TOKEN]] | refuse-create on|off | redirect [TARGET] |
  never-answer METHOD | answer METHOD | refuse-legs on|off | close-breaks-legs on|off |
  join-leg SID desk|client listen|connect PORT |
  catalogue [FILE] | download-fault TICKET FAULT [ARG]
Session switches:
)";

// Switches that make the relay answer in a set way or fail on purpose.
char const test_usage[] = R"(For tests: these switches make the relay fail or answer in a set way on purpose,
to try the program against it. A relay that people use runs without them.
  --download-fault 'TICKET FAULT [ARG]'
                         corrupt|short|long|error TEXT|break BYTES|rate BYTES_PER_S|none
  --pair-unbound         join session legs (VYNL2) two by two in order of arrival
  --reply-field 'NAME: VALUE'
                         an extra field of the handshake reply (repeatable)
  --key-cs-der           key_cs in Connection-Data as DER instead of PEM
  --echo-greeting TEXT   sent on every ECHO channel right after it is opened
  --tunnel-server-field VALUE
                         "Server" field of the HTTP tunnel answers (default none)
)";

// A mistake on the command line gets one line: the usage is --help's.
[[noreturn]] void bad(std::string const& text) {
    // Exit code 2 tells a bad command line apart from a failure while running, which returns 1.
    std::cerr << "tovan_relay: " << text << "\n";
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    relay::options opts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and advances i past it, so the loop resumes at the
        // next option. A trailing option such as a lone "--log" ends the run with "--log needs a
        // value".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad(a + " needs a value");
            return argv[++i];
        };
        // A whole number for this option, or the one line that says what it takes.
        auto number = [&](std::string const& v, long long least, long long most, char const* what) {
            try {
                return relay::whole_value(a, v, least, most, what);
            } catch (std::invalid_argument const& e) {
                bad(e.what());
            }
        };
        if (a == "--listen") {
            std::string v = value();
            // The last colon splits the value, so an IPv6 address keeps its own colons:
            // "[::1]:8000" gives "[::1]" and port 8000.
            auto colon = v.rfind(':');
            if (colon == std::string::npos) bad("--listen takes ADDR:PORT");
            opts.listen_address = v.substr(0, colon);
            // Brackets are stripped only when both are there and something lies between them:
            // "[::1]" becomes "::1", while "[]" is kept as it is.
            if (opts.listen_address.size() > 2 && opts.listen_address.front() == '[' &&
                opts.listen_address.back() == ']')
                opts.listen_address = opts.listen_address.substr(1, opts.listen_address.size() - 2);
            opts.listen_port = static_cast<unsigned short>(number(v.substr(colon + 1), 0, 65535, "a port"));
        } else if (a == "--cert") {
            opts.cert_path = value();
        } else if (a == "--key") {
            opts.key_path = value();
        } else if (a == "--files") {
            opts.files_dir = value();
        } else if (a == "--catalogue") {
            opts.catalogue_path = value();
        } else if (a == "--translations") {
            opts.translations_dir = value();
        } else if (a == "--download-fault") {
            std::string const v = value();
            // The ticket is everything before the first blank and the fault everything after it. A
            // value with no blank, or one that starts with a blank, is refused.
            auto const blank = v.find(' ');
            if (blank == std::string::npos || blank == 0) bad("--download-fault takes 'TICKET FAULT [ARG]'");
            try {
                auto f = relay::parse_download_fault(v.substr(blank + 1));
                // A "none" fault is checked but not stored, so it leaves the ticket without a
                // fault.
                if (f.what != relay::download_fault::none) opts.download_faults[v.substr(0, blank)] = f;
            } catch (std::invalid_argument const& e) {
                bad(e.what());
            }
        } else if (a == "--pair-unbound") {
            opts.pair_unbound = true;
        } else if (a == "--log") {
            opts.log_path = value();
        } else if (a == "--admin") {
            opts.admin_port = static_cast<int>(number(value(), 0, 65535, "a port"));
        } else if (a == "--grid-id") {
            opts.grid_id = value();
        } else if (a == "--grid-name") {
            opts.grid_name = value();
        } else if (a == "--cp-protocol") {
            opts.cp_protocol = value();
        } else if (a == "--reply-field") {
            std::string v = value();
            auto colon = v.find(':');
            // "X-Test:  yes" gives the name "X-Test" and the value "yes", with leading blanks
            // dropped. A value with no colon, or one that starts with a colon, is refused.
            if (colon == std::string::npos || colon == 0) bad("--reply-field takes 'NAME: VALUE'");
            std::string field = v.substr(colon + 1);
            while (!field.empty() && field.front() == ' ') field.erase(0, 1);
            opts.reply_fields.emplace_back(v.substr(0, colon), field);
        } else if (a == "--head-timeout") {
            opts.head_time_limit = std::chrono::seconds(number(value(), 1, 86400, "seconds"));
        } else if (a == "--key-cs-der") {
            opts.key_cs_der = true;
        } else if (a == "--echo-greeting") {
            opts.echo_greeting = value();
        } else if (a == "--tunnel-get-budget") {
            // The top of the range is the largest value of a signed 32-bit number.
            opts.tunnel_get_budget = static_cast<std::size_t>(number(value(), 1, 0x7FFFFFFF, "bytes"));
        } else if (a == "--tunnel-idle") {
            opts.tunnel_idle = std::chrono::seconds(number(value(), 1, 86400, "seconds"));
        } else if (a == "--tunnel-server-field") {
            opts.tunnel_server_field = value();
        } else if (a == "--first-frame-timeout") {
            opts.first_frame_limit = std::chrono::seconds(number(value(), 1, 86400000, "seconds"));
        } else if (a == "--accept-pause") {
            opts.accept_pause = std::chrono::milliseconds(number(value(), 1, 86400000, "milliseconds"));
        } else if (a == "--log-field") {
            // Between 1 byte and 16 MiB; this becomes the event log's field limit.
            opts.log_field = static_cast<std::size_t>(number(value(), 1, 1 << 24, "bytes"));
        } else if (relay::is_address_option(a)) {
            try {
                relay::parse_address_option(a, value(), opts.limits);
            } catch (std::invalid_argument const& e) {
                bad(e.what());
            }
        } else if (a == "--max-unfinished" || a == "--max-unfinished-total") {
            // At least one largest RPC packet, with room for its frames, must fit.
            constexpr long long least = static_cast<long long>(relay::max_rpc_payload) + 1024 * 1024;
            (a == "--max-unfinished" ? opts.max_unfinished : opts.max_unfinished_total) =
                static_cast<std::size_t>(number(value(), least, 1LL << 40, "bytes"));
        } else if (a == "--trusted-proxy") {
            std::string const v = value();
            auto range = relay::parse_address_range(v);
            // A value such as "2001:db8::/64" becomes a range. An unreadable address, or more bits
            // than the family has, ends the run.
            if (!range) bad("--trusted-proxy takes ADDRESS[/BITS], not " + v);
            opts.trusted_proxies.push_back(*range);
        } else if (a == "--help" || a == "-h") {
            // Help goes to stdout and returns 0 at once, so options after it are never read.
            std::cout << usage << relay::control_options_usage << relay::address_options_usage << test_usage
                      << relay::control_test_options_usage;
            return 0;
        } else {
            bool known = false;
            try {
                // The value lambda is handed over, so the control parser takes a following
                // argument only for options that need one. A false result means the name is
                // unknown to every parser.
                known = relay::parse_control_option(a, value, opts.control);
            } catch (std::invalid_argument const& e) {
                bad(e.what());
            }
            if (!known) bad("unknown option " + a + " (tovan_relay --help lists them)");
        }
    }
    // Writing to a peer that has gone then fails with an error instead of raising a signal that
    // would end the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Large buffers (packets being gathered, bounded by --max-unfinished) are
    // mapped each on their own, so what a closed connection held goes back
    // to the system at once instead of staying in the heap. The buffers of
    // ordinary frames (a frame, its TLS records) stay below the mark and in
    // the heap, whose top is kept up to twice the mark: mapped, or given
    // back and taken again, each would cost its pages' faults at every frame.
    mallopt(M_MMAP_THRESHOLD, large_buffer);
    // The heap keeps up to two MiB free at its top before giving memory back.
    mallopt(M_TRIM_THRESHOLD, 2 * large_buffer);
    // What the relay changed of what it was told, or was told that keeps
    // people out: said at start, where whoever started it looks.
    std::vector<std::string> notices;
    // Many clients at once each take a descriptor: the relay takes all it
    // may, and one address's connections must fit in them.
    rlimit lim{};
    // If the limit cannot be read, nothing is raised or fitted, and the address limits stand as
    // they were given.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        if (lim.rlim_cur < lim.rlim_max) {
            rlimit raised = lim;
            // The soft limit is raised to the hard one. If that fails, the old limit is kept and
            // the fitting below uses it.
            raised.rlim_cur = lim.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        }
        // An unlimited or very large limit counts as 2^30 descriptors, so the value fits a size_t
        // and the arithmetic stays bounded.
        std::size_t const held = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 30)
                                     ? std::size_t(1) << 30
                                     : static_cast<std::size_t>(lim.rlim_cur);
        auto const fit = relay::fit_descriptors(opts.limits, held);
        // Limits that cannot fit in the descriptors stop the relay before it listens. Limits that
        // were lowered to fit only add a notice.
        if (!fit.refused.empty()) bad(fit.refused);
        if (!fit.lowered.empty()) notices.push_back(fit.lowered);
    }
    if (opts.control.refuse_create)
        notices.push_back("--refuse-create is on, a switch for tests: every desk is refused its session");
    if (opts.control.refuse_legs)
        notices.push_back("--refuse-legs is on, a switch for tests: no session's two ends are joined");
    // Notices are written to stderr first, so they are shown even if the server fails to start.
    for (auto const& n : notices) std::cerr << "tovan_relay: " << n << "\n";
    try {
        // A concurrency hint of one, matching the single I/O thread that the event log relies on.
        asio::io_context io(1);
        relay::relay_server server(io, opts);
        server.start();
        // The same notices are also written to the event log as "notice" lines, once the server
        // has started.
        for (auto const& n : notices) relay::event_log::line(server.log(), "notice").str("text", n);
        // Runs every handler on this thread, and returns only when no work is left.
        io.run();
    } catch (std::exception const& e) {
        std::cerr << "tovan_relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
