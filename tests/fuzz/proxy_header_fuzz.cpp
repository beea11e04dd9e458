// The PROXY protocol header a trusted proxy sends, on hostile input.
//
// The first input byte picks what is fuzzed, the rest is the data:
//   0  parse_proxy_header over the data: "need more" on every prefix of what
//      a whole parse reads, as a connection may get it; a header lies inside
//      the data and its bounds, and a named one has addresses that read back.
//   1  parse_address_range, then range_holds of the range's own text: a
//      range holds the address it was written with.
#include "tests/fuzz/fuzz_support.h"
#include "tools/relay/proxy_header.h"

#include <arpa/inet.h>

#include <string>
#include <string_view>

using fuzz::check;
using relay::parse_status;

namespace {

bool is_address(std::string const& text) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

void fuzz_header(std::string_view data) {
    relay::proxy_header whole;
    std::string error;
    parse_status const s = relay::parse_proxy_header(data, whole, error);
    check((s == parse_status::malformed) == !error.empty());
    if (s == parse_status::ok) {
        check(whole.size <= data.size());
        check(whole.version == 1 ? whole.size <= relay::max_proxy_v1_line
                                 : whole.size <= 16 + relay::max_proxy_v2_length);
        check(!whole.named || (is_address(whole.source) && is_address(whole.destination)));
        // Every shorter prefix needs more (or is already known to be no header).
        for (std::size_t n = 0; n < whole.size; ++n) {
            relay::proxy_header part;
            std::string e;
            check(relay::parse_proxy_header(data.substr(0, n), part, e) == parse_status::need_more);
        }
    }
    if (s == parse_status::need_more) check(data.size() < 16 + relay::max_proxy_v2_length);
}

void fuzz_range(std::string_view data) {
    auto const range = relay::parse_address_range(data);
    if (!range) return;
    std::string const text(data.substr(0, data.find('/')));
    check(range->bits >= 0 && range->bits <= (range->v6 ? 128 : 32));
    check(relay::range_holds(*range, text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    data[0] % 2 ? fuzz_range(rest) : fuzz_header(rest);
    return 0;
}
