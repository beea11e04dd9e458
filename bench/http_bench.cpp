// HTTP head parsing and writing: a proxy's 407 reply parsed as it arrives in
// one read and as it would arrive one byte per read (the parser must stay
// linear), and a CONNECT request with its proxy answer written out.
#include "rulo-rpt/http/xstd-http.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Shaped like the reply squid sends to an unauthenticated CONNECT.
std::string const reply_407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Server: squid/5.7\r\n"
    "Mime-Version: 1.0\r\n"
    "Date: Wed, 09 Dec 2026 08:40:46 GMT\r\n"
    "Content-Type: text/html;charset=utf-8\r\n"
    "Content-Length: 3520\r\n"
    "X-Squid-Error: ERR_CACHE_ACCESS_DENIED 0\r\n"
    "Vary: Accept-Language\r\n"
    "Content-Language: en\r\n"
    "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"0MpZZwAAAACQ3SAAAAAAAG2i3Q0AAAAA\", "
    "qop=\"auth\", stale=false\r\n"
    "Proxy-Authenticate: NTLM\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void parse(benchmark::State& state, int step) {
    for (auto _ : state) {
        xstd::http reply;
        reply.is_request = false;
        netbuf rest;
        for (size_t at = 0; at < reply_407.size(); at += step)
            if (reply.push(netbuf::from_string(reply_407.substr(at, step)), rest)) break;
        benchmark::DoNotOptimize(reply.status);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reply_407.size()));
}

void BM_parse_reply_whole(benchmark::State& state) {
    parse(state, int(reply_407.size()));
}
BENCHMARK(BM_parse_reply_whole);

void BM_parse_reply_bytewise(benchmark::State& state) {
    parse(state, 1);
}
BENCHMARK(BM_parse_reply_bytewise);

void BM_write_connect(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        xstd::http request = xstd::get_http_request("CONNECT", "relay.example.net:443", 1, 1);
        request.set_field("Host", "relay.example.net:443");
        request.set_field("Proxy-Connection", "keep-alive");
        request.set_field("Proxy-Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
        netbuf out;
        request.pop(out);
        bytes += size_t(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_write_connect);

} // namespace
