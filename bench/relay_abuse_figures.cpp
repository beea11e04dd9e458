// relay_abuse_figures: runs the real relay (tovan_relay as a process) against
// a stranger at 127.0.0.2 and prints what an operator would measure: the
// relay's CPU, how much its log grew, and how long a desk and a customer at
// 127.0.0.1 wait meanwhile. Not a test (its figures depend on the machine);
// run by hand, best from a Release build:
//   build-rel/bench/relay_abuse_figures
#include "bench/figures.h"
#include "tests/tools/relay/abusive_peer.h"
#include "tests/tools/relay/relay_helpers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

using namespace relay_test;
using figures::clock_type;
using figures::seconds_since;
using test_support::relay_process;

namespace {

// The relay's CPU time so far, in seconds.
double cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t log_size(relay_process& relay) {
    return relay.log_text().size();
}

// Milliseconds until a desk at 127.0.0.1 has a code; -1 when it has none.
double code_time(relay_process& relay) {
    auto const t = clock_type::now();
    try {
        if (rpc_caller(relay.port(), "127.0.0.1").create().empty()) return -1;
    } catch (std::exception const&) {
        return -1;
    }
    return seconds_since(t) * 1000;
}

void silent_connections(std::vector<std::string> options, char const* title) {
    relay_process relay(options);
    rlimit lim{256, 256};
    ::prlimit(relay.pid(), RLIMIT_NOFILE, &lim, nullptr);
    abusive_peer stranger(relay.port());
    std::size_t const log0 = log_size(relay);
    double const cpu0 = cpu_of(relay.pid());
    auto const t0 = clock_type::now();
    std::size_t const answered = stranger.hold_heads(300, "", 200ms);
    double const first_code = code_time(relay);
    while (seconds_since(t0) < 10) std::this_thread::sleep_for(100ms);
    double const cpu = (cpu_of(relay.pid()) - cpu0) / seconds_since(t0);
    std::size_t const grown = log_size(relay) - log0;
    stranger.drop_heads();
    double const after = code_time(relay);
    std::printf("1. %s: %zu of 300 answered; over 10 s CPU %.1f %% of a core, log +%zu bytes; "
                "a desk's code in %.0f ms; after the 300 closed in %.0f ms\n",
                title, answered, cpu * 100, grown, first_code, after);
}

void log_flood(std::vector<std::string> options, char const* title) {
    relay_process relay(options);
    abusive_peer stranger(relay.port());
    std::size_t const log0 = log_size(relay);
    auto caller = stranger.caller();
    std::string const body(1 << 20, 'x');
    auto const t0 = clock_type::now();
    int calls = 0;
    while (seconds_since(t0) < 5 && caller->call(body, 30s)) ++calls;
    caller.reset();
    std::size_t const answered =
        stranger.hold_heads(200, "Connection-Target: " + std::string(16000, 't') + "\r\n");
    stranger.drop_heads();
    std::this_thread::sleep_for(1s); // the closes logged
    std::printf("2. %s: %d calls of 1 MiB in 5 s, %zu of 200 16 KB heads answered; log +%zu bytes\n", title,
                calls, answered, log_size(relay) - log0);
}

void session_fill(std::vector<std::string> options, char const* title) {
    std::string const state = "/tmp/relay_abuse_figures." + std::to_string(::getpid()) + ".state";
    options.insert(options.end(), {"--state", state});
    relay_process relay(options);
    struct remove_state {
        std::string path;
        ~remove_state() { ::unlink(path.c_str()); }
    } const cleanup{state};
    // A session between a desk and a customer at 127.0.0.1, legs joined.
    rpc_caller desk(relay.port(), "127.0.0.1"), customer(relay.port(), "127.0.0.1");
    std::string const code = desk.create();
    if (code.empty() || customer.join(code) != 0) {
        std::printf("3. %s: no session to measure\n", title);
        return;
    }
    desk.c->open(3, "VYNL2", false, true);
    customer.c->open(3, "VYNL2", false, true);
    relay.wait_log({"\"legs-joined\""});
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread fill([&] {
        // Ten connections make sessions as fast as they are answered, each
        // with a leg open so that no grace ends it.
        try {
            abusive_peer stranger(relay.port());
            std::vector<std::unique_ptr<rpc_caller>> callers;
            for (int i = 0; i < 10; ++i) callers.push_back(stranger.caller());
            std::vector<long long> channel(callers.size(), 3); // the next leg's id on each
            while (!stop)
                for (std::size_t i = 0; i < callers.size(); ++i)
                    if (!callers[i]->create().empty()) {
                        ++made;
                        if (channel[i] < 1000) callers[i]->c->open(channel[i]++, "VYNL2", false, true);
                    }
        } catch (std::exception const& e) {
            std::printf("   the fill ended: %s\n", e.what());
        }
    });
    std::vector<double> trips;
    auto const t0 = clock_type::now();
    while (seconds_since(t0) < 10) {
        auto const t = clock_type::now();
        desk.c->send_frame(3, std::string(64, 'p'));
        auto f = customer.c->next_frame(10s);
        while (f && f->channel != 3) f = customer.c->next_frame(10s);
        if (!f) break;
        customer.c->send_frame(3, f->payload);
        f = desk.c->next_frame(10s);
        while (f && f->channel != 3) f = desk.c->next_frame(10s);
        if (!f) break;
        trips.push_back(seconds_since(t) * 1000);
    }
    stop = true;
    fill.join();
    std::sort(trips.begin(), trips.end());
    double const p50 = trips.empty() ? -1 : trips[trips.size() / 2];
    double const max = trips.empty() ? -1 : trips.back();
    std::printf("3. %s: the stranger made %d sessions in 10 s; the other session's round trips p50 %.2f ms, "
                "max %.2f ms (%zu); a desk's code after the fill in %.0f ms\n",
                title, made.load(), p50, max, trips.size(), code_time(relay));
}

void guessing() {
    relay_process relay;
    rpc_caller desk(relay.port(), "127.0.0.1");
    std::string const code = desk.create();
    abusive_peer stranger(relay.port());
    auto guesser = stranger.caller();
    std::mt19937 random(std::random_device{}());
    std::map<long long, int> answers;
    long long customer = -2;
    auto const t0 = clock_type::now();
    while (seconds_since(t0) < 30) {
        ++answers[guesser->join(std::to_string(100000000 + random() % 900000000))];
        if (customer == -2 && seconds_since(t0) > 10) {
            rpc_caller c(relay.port(), "127.0.0.1");
            c.join("100000000");
            c.join("100000001");
            customer = c.join(code);
        }
    }
    std::printf("5. 30 s of guessing from one address: %d \"no such code\" (error 4), %d refused unanswered "
                "(error 12), %d other; the customer at another address who mistyped twice: %s\n",
                answers[no_such_code], answers[unavailable],
                static_cast<int>(std::accumulate(answers.begin(), answers.end(), 0,
                                                 [](int n, auto const& a) { return n + a.second; })) -
                    answers[no_such_code] - answers[unavailable],
                customer == 0 ? "joined" : ("error " + std::to_string(customer)).c_str());
}

} // namespace

int main() {
    silent_connections({}, "300 silent connections, ulimit -n 256, default limits");
    silent_connections({"--address-connections", "1000"},
                       "the same with no cap per address (descriptors run out)");
    log_flood({}, "default limits");
    log_flood({"--address-connections", "1000"}, "no cap on connections per address");
    session_fill({}, "fill with --state, default limits");
    session_fill({"--address-sessions", "100000", "--address-creates", "100000"},
                 "fill with --state, no limit on sessions per address");
    guessing();
    return 0;
}
