// relay_proxy_figures: runs the real relay (tovan_relay as a process) with
// many honest people at one address and prints what an operator would
// measure. Not a test (its figures depend on the machine); run by hand, best
// from a Release build, the second part as root (it needs a network
// namespace of its own and nft):
//   release/bench/relay_proxy_figures            (1: behind a proxy)
//   unshare --net release/bench/relay_proxy_figures nat   (2: a NAT forgets)
#include "bench/figures.h"
#include "tests/tools/relay/abusive_peer.h"
#include "tests/tools/relay/relay_helpers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace relay_test;
using figures::clock_type;
using figures::seconds_since;
using test_support::relay_process;

namespace {

// 80 desks, all at once, then 80 customers joining them, each connection
// from 127.0.0.9 as through one reverse proxy there, which puts a PROXY line
// naming its client in front when `headers`.
void behind_a_proxy(std::vector<std::string> options, bool headers, char const* title) {
    relay_process relay(options);
    auto const header = [headers](std::size_t i) {
        return headers ? "PROXY TCP4 10.8." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                             " 127.0.0.1 " + std::to_string(50000 + i) + " 443\r\n"
                       : std::string();
    };
    std::size_t const n = 80;
    std::vector<std::unique_ptr<rpc_caller>> desks(n), customers(n);
    std::vector<std::string> codes(n);
    std::atomic<int> refused_at_connect{0};
    auto const t0 = clock_type::now();
    figures::all_at_once(n, [&](std::size_t i) {
        try {
            desks[i] = std::make_unique<rpc_caller>(relay.port(), "127.0.0.9", header(i));
            codes[i] = desks[i]->create();
        } catch (std::exception const&) {
            ++refused_at_connect;
        }
    });
    double const desks_time = seconds_since(t0);
    std::size_t const with_code =
        std::count_if(codes.begin(), codes.end(), [](auto& c) { return !c.empty(); });
    std::atomic<int> joined{0}, customers_refused{0};
    auto const t1 = clock_type::now();
    figures::all_at_once(n, [&](std::size_t i) {
        try {
            customers[i] = std::make_unique<rpc_caller>(relay.port(), "127.0.0.9", header(n + i));
            if (!codes[i].empty() && customers[i]->join(codes[i]) == 0) ++joined;
        } catch (std::exception const&) {
            ++customers_refused;
        }
    });
    std::printf("1. %s: %zu of %zu desks got a code (%d refused at connect) in %.2f s; "
                "%d of %zu customers joined (%d refused at connect) in %.2f s\n",
                title, with_code, n, refused_at_connect.load(), desks_time, joined.load(), with_code,
                customers_refused.load(), seconds_since(t1));
}

// 40 desks at 127.0.0.3 hold their sessions; nft then drops every packet of
// their connections, as a NAT that forgot its mappings, and they come back
// on new connections from the same address, trying again as the relay's
// answer says.
void nat_forgets(std::size_t desks, std::vector<std::string> options) {
    std::system("ip link set lo up");
    relay_process relay(options);
    std::vector<std::unique_ptr<rpc_caller>> old;
    for (std::size_t i = 0; i < desks; ++i) {
        old.push_back(std::make_unique<rpc_caller>(relay.port(), "127.0.0.3"));
        old.back()->create();
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> answering;
    for (auto& d : old)
        answering.emplace_back([&stop, &d] { d->answer_questions([&] { return stop.load(); }); });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the desks idle a while, as they do
    std::string ports;
    for (auto& d : old) ports += (ports.empty() ? "" : ", ") + std::to_string(d->c->local_port());
    std::string const nft = "nft add table inet nat_forgets && nft add chain inet nat_forgets in "
                            "'{ type filter hook input priority 0; }' && nft add rule inet nat_forgets in "
                            "tcp sport '{ " +
                            ports + " }' drop && nft add rule inet nat_forgets in tcp dport '{ " + ports +
                            " }' drop";
    if (std::system(nft.c_str()) != 0) {
        std::printf("2. nft failed; run as root in unshare --net\n");
        stop = true;
        for (auto& t : answering) t.join();
        return;
    }
    auto const t0 = clock_type::now();
    std::vector<double> back(desks, -1);
    std::vector<std::unique_ptr<mux_client>> held(desks); // a desk back holds its new connection
    std::atomic<int> refusals{0};
    figures::all_at_once(desks, [&](std::size_t i) {
        while (seconds_since(t0) < 180) {
            auto probe = std::make_unique<mux_client>(relay.port(), false, "", "127.0.0.3");
            probe->send_raw("MUXV2 / HTTP/1.0\r\nConnection-Data: 1\r\n\r\n");
            auto r = probe->read_reply(30s);
            if (r && r->status == 200) {
                back[i] = seconds_since(t0);
                held[i] = std::move(probe);
                return;
            }
            ++refusals;
            int const wait =
                r && r->fields.count("Retry-After") ? std::atoi(r->fields["Retry-After"].c_str()) : 1;
            std::this_thread::sleep_for(std::chrono::seconds(std::max(wait, 1)));
        }
    });
    stop = true;
    for (auto& t : answering) t.join();
    std::sort(back.begin(), back.end());
    std::size_t const within5 =
        std::count_if(back.begin(), back.end(), [](double s) { return s >= 0 && s <= 5; });
    std::printf("2. a NAT forgets %zu desks' connections: %zu back within 5 s, the last at %.2f s; "
                "%d refusals on the way; median %.2f s\n",
                desks, within5, back.back(), refusals.load(), back[back.size() / 2]);
    std::system("nft delete table inet nat_forgets");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "nat") {
        nat_forgets(40, {"--address-connections", "64"});
        return 0;
    }
    behind_a_proxy({}, false, "80 desks, 80 customers, one proxy address, no --trusted-proxy");
    behind_a_proxy({"--trusted-proxy", "127.0.0.9"}, true,
                   "80 desks, 80 customers, one proxy address with PROXY headers, --trusted-proxy 127.0.0.9");
    return 0;
}
