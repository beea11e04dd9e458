// A relay's refusal by one of its limits, as any of its answers carries it:
// the handshake's reply on a direct connection, or the answer to an HTTP
// tunnel's request.
#pragma once

#include "rulo-rpt/http/xstd-http.h"
#include "rulo/exception.h"

#include <cstddef>
#include <optional>
#include <string>

namespace rulo {

// The server turned the connection away by one of its limits: its answer
// was 503 with a "Refusal" field, one line of words that say which limit
// and how long to wait, and a "Retry-After" in seconds. Not a failure of the
// way there: no other way to the same server is tried, and the words are
// the person's to read. Thrown by rptMux::start_and_wait through rptSRMux,
// and by the HTTP tunnel's connect through the transport chooser; callers
// tell it by its type.
class refused_by_server : public exception {
public:
    refused_by_server(std::string words, long retry_after_s);
    std::string words;  // printable, at most max_words bytes
    long retry_after_s; // 0 when the server gave none
    static constexpr std::size_t max_words = 512;
};

// The refusal an answer carries: 503 with its words; none for any other answer.
std::optional<refused_by_server> refusal_of(xstd::http const& answer);

} // namespace rulo
